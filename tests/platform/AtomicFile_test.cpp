// Whole-file replacement and the one-value-per-line escaping.
#include "platform/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Reads in binary mode and copies the whole stream buffer, so embedded NUL, CR LF and high bytes
// come back exactly as written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits. A
// failed stat is recorded as a test failure, and the zeroed struct then gives mode 0.
mode_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Every entry of the folder but the ones named.
std::vector<std::string> otherEntries(const fs::path& dir, const std::vector<std::string>& known) {
  // Names are compared exactly, so any temporary file left beside the target shows up here.
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
  }
  return others;
}

TEST(AtomicFileTest, ReplacesTheContentWhole) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state";
  // A long first content followed by a short one shows that the file is replaced, not overwritten
  // in place: an overwrite would leave "short" followed by the rest of the first text.
  WriteFileAtomically(file, "a long first content\nwith two lines\n");
  WriteFileAtomically(file, "short");
  EXPECT_EQ(readFile(file), "short");
  WriteFileAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  // The s suffix keeps the embedded NUL. Without it the literal would end after "bytes".
  WriteFileAtomically(file, "bytes\0\r\n\xff"s);
  EXPECT_EQ(readFile(file), "bytes\0\r\n\xff"s);
  // Only "state" remains after four writes, so none of them left a temporary file behind.
  EXPECT_TRUE(otherEntries(dir.path(), {"state"}).empty());
}

TEST(AtomicFileTest, HonoursTheModeWhateverTheUmask) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state";
  // A umask of 077 would strip the group and other bits from a created file, yet each requested
  // mode must come out exactly, for example 0644 rather than 0600.
  const mode_t saved = ::umask(077);
  for (mode_t mode : {0600, 0644, 0666, 0640}) {
    WriteFileAtomically(file, "x", mode);
    EXPECT_EQ(permissions(file), mode) << std::oct << mode;
  }
  ::umask(saved);
  // With the umask restored and no mode given, the file gets 0600.
  WriteFileAtomically(file, "x");
  EXPECT_EQ(permissions(file), 0600u);
}

TEST(AtomicFileTest, FailureThrowsTheCauseAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  // "occupied" is a non-empty folder, so the temporary beside it can be created but renaming it
  // onto "occupied" fails with EISDIR.
  fs::create_directories(dir.path() / "occupied" / "inside");
  std::ofstream(dir.path() / "plain") << "plain";
  struct Case {
    std::string path;
    int err;
  };
  // The cases are a missing parent (ENOENT), a parent that is a plain file (ENOTDIR) and a target
  // that is a folder (EISDIR). The error code and the target path must both appear in the
  // exception.
  const Case cases[] = {
      {(dir.path() / "missing" / "state").string(), ENOENT},
      {(dir.path() / "plain" / "state").string(), ENOTDIR},
      {(dir.path() / "occupied").string(), EISDIR},  // fails at the rename
  };
  for (const auto& c : cases) {
    try {
      WriteFileAtomically(c.path, "data");
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.path << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
  // The plain file that served as a bogus parent is left unchanged.
  EXPECT_EQ(readFile(dir.path() / "plain"), "plain");
  // No temporary remains, not even after the rename failure, where one had already been written.
  EXPECT_TRUE(otherEntries(dir.path(), {"occupied", "plain"}).empty());
  if (::geteuid() != 0) {  // root writes into a closed folder anyway
    fs::create_directory(dir.path() / "closed");
    // With read and execute only, the folder can be entered but nothing can be created in it, so
    // the write fails before any rename.
    fs::permissions(dir.path() / "closed", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(WriteFileAtomically(dir.path() / "closed" / "state", "data"), std::system_error);
    // Write permission is restored so the folder can be checked for leftovers and removed with the
    // temporary directory.
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir.path() / "closed"));
  }
}

TEST(AtomicFileTest, ReaderNeverSeesAPartialFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state";
  // The two contents differ in size and byte, so a torn read shows up as a value equal to neither.
  const std::string big(64 * 1024, 'B');
  const std::string small = "small\n";
  WriteFileAtomically(file, small);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(file);
      if (seen != big && seen != small) ADD_FAILURE() << "partial content of " << seen.size() << " bytes";
      ++reads;
    }
  });
  // The writes go on until the reader has looked often among them, however
  // the threads are scheduled (bounded only against a hang).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // At least 300 writes run. After that, writing continues until the reader has made 100 reads or
  // 30 seconds pass, so a reader starved early on still gets its turn.
  for (int i = 0; i < 300 || (reads < 100 && std::chrono::steady_clock::now() < giveUp); ++i)
    WriteFileAtomically(file, i % 2 == 0 ? big : small);
  // Set only after the last write, and the reader is joined before the checks, so no read outlives
  // the loop.
  done = true;
  reader.join();
  // Fails if the deadline, not the reader, ended the loop.
  EXPECT_GE(reads.load(), 100);
  EXPECT_TRUE(otherEntries(dir.path(), {"state"}).empty());
}

TEST(AtomicFileTest, LineFieldEscaping) {
  struct Case {
    std::string value, escaped;
  };
  // Only '%' and control bytes become %XX with upper-case hex. Backslashes and bytes of 0x80 and
  // above pass through unchanged, so "%25" escapes to "%2525" and still round-trips.
  const Case cases[] = {
      {"", ""},
      {"plain C:\\path\\name", "plain C:\\path\\name"},  // backslashes stay
      {"50%", "50%25"},
      {"a\tb\r\nc", "a%09b%0D%0Ac"},
      {"nul\0end"s, "nul%00end"},
      {"%25", "%2525"},
      {"\xe9t\xe9", "\xe9t\xe9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLineField(c.value), c.escaped) << c.value;
    // Each case is checked in both directions, so escaping and unescaping must be exact inverses.
    EXPECT_EQ(UnescapeLineField(c.escaped), c.value) << c.escaped;
  }
}

TEST(AtomicFileTest, UnescapingTakesLowerCaseHexAndLeavesStrayPercents) {
  struct Case {
    std::string text, value;
  };
  // A '%' not followed by two hex digits stays literal. In "%%41" the first '%' sees "%4" and is
  // kept, then "%41" becomes "A". Lower-case digits such as "%0a" are decoded even though escaping
  // writes upper case.
  const Case cases[] = {
      {"%0a%0d%2f", "\n\r/"}, {"100%", "100%"}, {"%4", "%4"},   {"%zz1", "%zz1"},
      {"%%41", "%A"},         {"a%2", "a%2"},   {"%41%", "A%"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeLineField(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qp
