// The profile-file layer: reading as the Windows profile functions read,
// writing that keeps every untouched line, name resolution in the Windows
// directory, and writers that lose nothing to each other.
#include "platform/ProfileFile.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/MachineRoot.h"
#include "tests/support/TestEnv.h"

namespace qp::platform {
namespace {

using qp::test::readFile;
using qp::test::writeFile;

// Each test has its own machine root, so windowsDirectory() differs per test. file_ is a bare name
// resolved inside it.
class ProfileFileTest : public ::testing::Test {
 protected:
  qp::test::TempMachineRoot root_;
  std::string file_ = "TEST.INI";
  std::filesystem::path path() const { return windowsDirectory() / file_; }
  std::string get(const char* section, const char* key, const char* def = "",
                  unsigned size = 256) {
    // The buffer is pre-filled with 'x' and cut to the returned count n, so only bytes the call
    // reports count.
    std::string buffer(size, 'x');
    const unsigned n =
        GetPrivateProfileStringA(section, key, def, buffer.data(), size, file_.c_str());
    return buffer.substr(0, n);
  }
};

// Contains a line before any section, padded and case-variant section names, quoted values, a key
// without '=', a commented-out key, and a repeated key and section.
const char* const kHandWritten =
    "; modems of the front office\n"
    "stray=before any section\n"
    "[Index]\n"
    "US Robotics = #\n"
    "\n"
    "[ us robotics ]\n"
    "  InitCmd =   ATZ^M   \n"
    "Quoted=\"  padded  \"\n"
    "Single='x'\n"
    "Lonely\"=1\n"
    "NoEquals\n"
    "; DialCmd=ATDP\n"
    "initcmd=second spelling loses\n"
    "[US ROBOTICS]\n"
    "DialCmd=duplicate section loses\n";

TEST_F(ProfileFileTest, ReadsAsTheProfileFunctionsDo) {
  writeFile(path(), kHandWritten);
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    std::string expected;
  } cases[] = {
      {"index", "US ROBOTICS", "", "#"},
      {"US Robotics", "initcmd", "", "ATZ^M"},   // names in any case, value trimmed
      {"  US Robotics ", " InitCmd ", "", "ATZ^M"},
      {"US Robotics", "Quoted", "", "  padded  "},  // a pair of quotes is removed
      {"US Robotics", "Single", "", "x"},
      {"US Robotics", "Lonely\"", "", "1"},
      {"US Robotics", "NoEquals", "d", ""},       // a key without a value reads empty
      {"US Robotics", "DialCmd", "ATD  ", "ATD"},  // commented out: the default, trimmed
      {"Index", "stray", "none", "none"},          // lines before any section belong to none
      {"Missing", "InitCmd", nullptr, ""},
  };
  // Names match without regard to case after trimming, and the first occurrence wins: "initcmd"
  // and the second "[US ROBOTICS]" lose. A null default reads as empty.
  for (const auto& c : cases)
    EXPECT_EQ(get(c.section, c.key, c.def), c.expected) << c.section << "/" << c.key;
}

TEST_F(ProfileFileTest, ListsAndCutsToTheBuffer) {
  writeFile(path(), kHandWritten);
  using namespace std::string_literals;
  // Listing keeps every section spelling as written, duplicates included, each ending in a NUL,
  // while lookup takes only the first.
  EXPECT_EQ(get(nullptr, nullptr), "Index\0us robotics\0US ROBOTICS\0"s);
  // Key listing covers only the first matching section, so DialCmd from the repeated section is
  // absent, but the repeated initcmd key is kept.
  EXPECT_EQ(get("US Robotics", nullptr), "InitCmd\0Quoted\0Single\0Lonely\"\0NoEquals\0initcmd\0"s);
  // The list "US Robotics\0\0" in 6 bytes is cut to size - 2 = 4 characters.
  EXPECT_EQ(get("Index", nullptr, "", 6), "US R");  // cut to size - 2 characters
  // A single value keeps size - 1 characters: 4 gives "ATZ" and 1 gives nothing.
  EXPECT_EQ(get("US Robotics", "InitCmd", "", 4), "ATZ");
  EXPECT_EQ(get("US Robotics", "InitCmd", "", 1), "");
  // Returns the key as spelled in the file, not as asked.
  EXPECT_EQ(readProfileKeyNames("index", file_), std::vector<std::string>{"US Robotics"});
}

TEST_F(ProfileFileTest, IntegersAsGetPrivateProfileIntReadsThem) {
  // Leading spaces and a sign are accepted, and parsing stops at the first non-digit. "- 5" gives
  // 0, quotes are removed, and empty text gives the default 99. 4294967297 is 2^32 + 1, which
  // comes back as 1.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"2400", 2400}, {"  -17", -17}, {"+8", 8},  {"42abc", 42}, {"abc", 0},
      {"- 5", 0},     {"\"12\"", 12}, {"", 99},   {"4294967297", 1},
  };
  for (const auto& c : cases) {
    // Each write replaces N. It is read back as "s"/"n" to show that matching ignores case.
    ASSERT_TRUE(WritePrivateProfileStringA("S", "N", c.text, file_.c_str()));
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("s", "n", 99, file_.c_str())), c.expected)
        << c.text;
  }
  EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("S", "Missing", -3, file_.c_str())), -3);
}

TEST_F(ProfileFileTest, WritesKeepEveryOtherLineAndTheFirstSpelling) {
  writeFile(path(), "; keep me\r\n[Index]\r\nAlpha=#\r\n\r\n[Alpha]\r\nDialCmd=ATD\r\n");
  // The existing spelling "DialCmd" and the CR LF endings are kept. A new key goes after the last
  // key of its section, before the blank line, and a new section is appended after a blank line.
  ASSERT_TRUE(WritePrivateProfileStringA("ALPHA", "dialcmd", "ATDT", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("index", "Beta", "#", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Beta", "InitCmd", "ATZ", file_.c_str()));
  EXPECT_EQ(readFile(path()),
            "; keep me\r\n[Index]\r\nAlpha=#\r\nBeta=#\r\n\r\n[Alpha]\r\nDialCmd=ATDT\r\n"
            "\r\n[Beta]\r\nInitCmd=ATZ\r\n");

  // A null key deletes the whole section along with the blank line before it. Deleting an absent
  // key or section still succeeds.
  ASSERT_TRUE(WritePrivateProfileStringA("Alpha", nullptr, nullptr, file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Index", "alpha", nullptr, file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Index", "Nobody", nullptr, file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Nowhere", nullptr, nullptr, file_.c_str()));
  EXPECT_EQ(readFile(path()), "; keep me\r\n[Index]\r\nBeta=#\r\n\r\n[Beta]\r\nInitCmd=ATZ\r\n");
}

TEST_F(ProfileFileTest, WritingThenDeletingAKeyLeavesAnEmptySection) {
  ASSERT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(WritePrivateProfileStringA("Index", "None", "None", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Index", "None", nullptr, file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Defaults", "_Entries", "0", file_.c_str()));
  // Deleting the only key leaves its section header and blank line. A new file is written with
  // plain "\n" endings and mode 0644.
  EXPECT_EQ(readFile(path()), "[Index]\n\n[Defaults]\n_Entries=0\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(windowsDirectory()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ProfileFileTest, RefusesWhatCannotBeOneLine) {
  // Refused are a null or empty section, ']' in a section, '=' in a key, an empty key, a key
  // starting with '[' or ';', and a line break anywhere. Each sets EINVAL and creates no file.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {nullptr, "K", "v"}, {"", "K", "v"},       {"A]B", "K", "v"}, {"S", "K=1", "v"},
      {"S", "", "v"},      {"S", "[K]", "v"},    {"S", ";K", "v"},  {"S", "K", "v\nK2=x"},
      {"S\n[T", "K", "v"}, {"S", "K\r", "v"},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, file_.c_str()))
        << (c.key ? c.key : "(null)");
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  // A missing folder fails with ENOENT.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "K", "v", "no-such-folder/x.ini"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProfileFileTest, NamesResolveInTheWindowsDirectoryWithoutRegardToCase) {
  writeFile(windowsDirectory() / "qkmodem.ini", "[Index]\nGeneric=#\n");
  // The upper-case name matches the existing lower-case file. The write goes into that file, and
  // no second file is created.
  const auto resolved = resolveProfilePath("QKMODEM.INI");
  EXPECT_EQ(resolved, windowsDirectory() / "qkmodem.ini");
  ASSERT_TRUE(WritePrivateProfileStringA("Index", "Other", "#", "QKMODEM.INI"));
  EXPECT_EQ(readFile(windowsDirectory() / "qkmodem.ini"), "[Index]\nGeneric=#\nOther=#\n");
  EXPECT_FALSE(std::filesystem::exists(windowsDirectory() / "QKMODEM.INI"));

  qp::test::TempDir elsewhere;
  const std::string absolute = (elsewhere.path() / "Own.ini").string();
  EXPECT_EQ(resolveProfilePath(absolute), elsewhere.path() / "Own.ini");
  // Backslashes become path separators under the Windows directory, while an absolute path is used
  // as given.
  EXPECT_EQ(resolveProfilePath("sub\\Deep.ini"), windowsDirectory() / "sub" / "Deep.ini");
  ASSERT_TRUE(WritePrivateProfileStringA("S", "K", "v", absolute.c_str()));
  EXPECT_EQ(readProfileString("s", "k", "", absolute), "v");
}

TEST_F(ProfileFileTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 15;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
        EXPECT_TRUE(WritePrivateProfileStringA("Shared", key.c_str(), "v", file_.c_str()));
      }
    });
  for (auto& w : writers) w.join();
  // 6 threads × 15 distinct keys = 90. A write lost between concurrent writers would leave fewer.
  EXPECT_EQ(readProfileKeyNames("Shared", file_).size(), static_cast<size_t>(kThreads * kKeys));
}

}  // namespace
}  // namespace qp::platform
