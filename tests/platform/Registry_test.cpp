// The registry hive file: names without regard to case, typed values, the
// atomic locked write path between processes, the owner-only file mode and
// the "insufficient rights" paths.
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <chrono>
#include <thread>

#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace qp::platform;

namespace {

// Key path used by most tests; its parts are separated by backslashes.
constexpr const char* kKey = "SOFTWARE\\TARVEL\\QEL";

class RegistryTest : public ::testing::Test {
 protected:
  // Creates or opens a key in the local machine hive with full access. EXPECT rather than ASSERT
  // records a failure and still returns the handle.
  RegKey createKey(const std::string& path = kKey) {
    RegKey key;
    EXPECT_EQ(RegKey::create(Hive::LocalMachine, path, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    return key;
  }
  // Each test gets a fresh machine root from the fixture.
  qp::test::TempMachineRoot root;
};

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  // The path has a leading backslash and mixed case; the spelling stored first is the one kept.
  RegKey key = createKey("\\SOFTWARE\\Tarvel\\QEL");
  ASSERT_EQ(key.setDword("ISP Log To File", 1), ERROR_SUCCESS);
  // This write differs from the first only in case, so it replaces that value's data with 0 while
  // the name keeps its first spelling.
  ASSERT_EQ(key.setDword("ISP Log to file", 0), ERROR_SUCCESS);
  ASSERT_EQ(key.setString("Data Path", "/srv/a"), ERROR_SUCCESS);

  RegKey other;
  bool created = true;
  // A trailing backslash and other letter case still find the existing key, so created comes back
  // false. path() reports the stored spelling with no leading or trailing separator.
  ASSERT_EQ(RegKey::create(Hive::LocalMachine, "software\\TARVEL\\qel\\", KEY_ALL_ACCESS, other, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(other.path(), "SOFTWARE\\Tarvel\\QEL");
  std::string text;
  ASSERT_EQ(other.queryString("Data PATH", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "/srv/a");

  std::vector<RegValue> values;
  // Values enumerate in the order they were first written: the two DWORD writes count as one
  // value, then Data Path.
  ASSERT_EQ(other.enumValues(values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "ISP Log To File");
  EXPECT_EQ(values[0].type, REG_DWORD);
  EXPECT_EQ(values[0].number, 0u);
  EXPECT_EQ(values[1].name, "Data Path");
}

// One row per stored type. It gives what queryString and queryDword each return for that type and
// the text expected afterwards.
struct TypedCase {
  const char* label;
  std::uint32_t storedType;
  std::string text;
  std::uint32_t number;
  long stringResult;
  std::string expectedText;
  long dwordResult;
};

class RegistryTypes : public RegistryTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(RegistryTypes, QueriesHonourTheStoredType) {
  const TypedCase& c = GetParam();
  RegKey key = createKey();
  // DWORDs go through setDword; every other type is passed to setString along with its type.
  if (c.storedType == REG_DWORD) ASSERT_EQ(key.setDword("V", c.number), ERROR_SUCCESS);
  else ASSERT_EQ(key.setString("V", c.text, c.storedType), ERROR_SUCCESS);

  // Pre-filled so a failed query is visible: the dword row expects "untouched" to remain.
  std::string text = "untouched";
  EXPECT_EQ(key.queryString("v", text), c.stringResult);
  EXPECT_EQ(text, c.expectedText);
  std::uint32_t number = 12345;
  EXPECT_EQ(key.queryDword("v", number), c.dwordResult);
  // The number is compared only when the DWORD query succeeds.
  if (c.dwordResult == ERROR_SUCCESS) {
    EXPECT_EQ(number, c.number);
  }
}

// Makes gtest print a case by its label.
void PrintTo(const TypedCase& c, std::ostream* out) { *out << c.label; }

// The controls row shows that tabs, CRLF, percent signs and backslashes come back unchanged. The
// embedded-NUL row stores five bytes but reads back only "ab", the part before the NUL. 0xFFFFFFFF
// covers the full 32-bit range. A string query of a DWORD and a DWORD query of a string both give
// ERROR_UNSUPPORTED_TYPE.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryTypes,
    ::testing::Values(
        TypedCase{"plain", REG_SZ, "hello", 0, ERROR_SUCCESS, "hello", ERROR_UNSUPPORTED_TYPE},
        TypedCase{"expand", REG_EXPAND_SZ, "%ROOT%/x", 0, ERROR_SUCCESS, "%ROOT%/x", ERROR_UNSUPPORTED_TYPE},
        TypedCase{"controls", REG_SZ, "a\tb\r\nc%41\\d", 0, ERROR_SUCCESS, "a\tb\r\nc%41\\d",
                  ERROR_UNSUPPORTED_TYPE},
        TypedCase{"embedded nul", REG_SZ, std::string("ab\0cd", 5), 0, ERROR_SUCCESS, "ab",
                  ERROR_UNSUPPORTED_TYPE},
        TypedCase{"empty", REG_SZ, "", 0, ERROR_SUCCESS, "", ERROR_UNSUPPORTED_TYPE},
        TypedCase{"dword", REG_DWORD, "", 0xFFFFFFFFu, ERROR_UNSUPPORTED_TYPE, "untouched", ERROR_SUCCESS}),
    [](const auto& info) {
      // Test names may not contain spaces, so "embedded nul" becomes "embedded_nul".
      std::string n = info.param.label;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  RegKey key;
  // Opening a missing key fails and leaves the handle closed.
  EXPECT_EQ(RegKey::open(Hive::LocalMachine, kKey, KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.isOpen());
  key = createKey();
  RegValue v;
  EXPECT_EQ(key.queryValue("Nothing", v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.deleteValue("Nothing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, KeysNestAndOnlyLeavesAreDeleted) {
  // Creating a deep path also creates each missing parent.
  createKey("A\\B\\C");
  RegKey a;
  ASSERT_EQ(RegKey::open(Hive::LocalMachine, "a", KEY_READ, a), ERROR_SUCCESS);
  std::vector<std::string> subKeys;
  ASSERT_EQ(a.enumSubKeys(subKeys), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, std::vector<std::string>{"B"});
  // A key that still has a subkey is refused with access denied. Once the leaf is deleted, the
  // parent can go, and deleteKey matches names without regard to case as well.
  EXPECT_EQ(RegKey::deleteKey(Hive::LocalMachine, "A\\B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegKey::deleteKey(Hive::LocalMachine, "a\\b\\c"), ERROR_SUCCESS);
  EXPECT_EQ(RegKey::deleteKey(Hive::LocalMachine, "A\\B"), ERROR_SUCCESS);
  RegKey gone;
  EXPECT_EQ(RegKey::open(Hive::LocalMachine, "A\\B", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AHandleToADeletedKeyReportsIt) {
  RegKey key = createKey("X\\Y");
  ASSERT_EQ(RegKey::deleteKey(Hive::LocalMachine, "X\\Y"), ERROR_SUCCESS);
  // The handle outlives its key, and a write through it reports the deletion instead of recreating
  // the key.
  EXPECT_EQ(key.setDword("n", 1), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, HivesAreSeparateFiles) {
  // Under LocalMachine and ClassesRoot the same path names two separate keys; the value set in one
  // is absent from the other.
  RegKey lm = createKey(".dbf");
  ASSERT_EQ(lm.setString("Content Type", "machine"), ERROR_SUCCESS);
  RegKey cr;
  ASSERT_EQ(RegKey::create(Hive::ClassesRoot, ".dbf", KEY_ALL_ACCESS, cr), ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(cr.queryString("Content Type", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HiveFileIsOwnerOnlyAndReplacedWhole) {
  RegKey key = createKey();
  ASSERT_EQ(key.setString("Password", "fernvault"), ERROR_SUCCESS);
  struct stat before {};
  ASSERT_EQ(::stat(hiveFile(Hive::LocalMachine).c_str(), &before), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner alone.
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  ASSERT_EQ(key.setString("Password", "other"), ERROR_SUCCESS);
  struct stat after {};
  ASSERT_EQ(::stat(hiveFile(Hive::LocalMachine).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // A write never edits the file in place: a new file is renamed over it.
  EXPECT_NE(before.st_ino, after.st_ino);
  // No temporary file with ".tmp." in its name is left beside the hive after a write.
  for (const auto& entry : fs::directory_iterator(hiveFile(Hive::LocalMachine).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST_F(RegistryTest, ReadersNeverSeeAHalfWrittenHive) {
  RegKey key = createKey();
  // The 20 base values written first mean every complete snapshot has at least 20 values.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(key.setDword("base" + std::to_string(i), i), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  // The reader counts an error, or a listing with fewer than 20 values, as a failure: either means
  // it saw the hive part-way through a write.
  std::thread reader([&] {
    RegKey r;
    RegKey::open(Hive::LocalMachine, kKey, KEY_READ, r);
    while (!done) {
      std::vector<RegValue> values;
      if (r.enumValues(values) != ERROR_SUCCESS || values.size() < 20) ++failures;
      ++reads;
    }
  });
  // The writes go on until the reader has looked often among them, however
  // the threads are scheduled (bounded only against a hang).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Writes at least 200 times, then keeps going until the reader has made 50 reads or 30 seconds
  // have passed.
  for (int i = 0; i < 200 || (reads < 50 && std::chrono::steady_clock::now() < giveUp); ++i) {
    const int n = i % 400;  // past 400 the values are written again
    // The strings grow from 100 to 499 bytes, so each new value enlarges the hive.
    if (key.setString("grow" + std::to_string(n), std::string(100 + n, 'x')) != ERROR_SUCCESS) {
      ADD_FAILURE() << "write " << i << " failed";
      break;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a reader that barely ran and so proved nothing.
  EXPECT_GE(reads.load(), 50);
}

// Two processes each write their own values at the same time; the lock
// around read-change-rename keeps every one of them.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  // The key exists before the fork, so both children only open it.
  createKey();
  constexpr int kPerProcess = 150;
  std::vector<pid_t> children;
  for (char prefix : {'A', 'B'}) {
    // Each child opens its own handle and exits with 1 if the open or any write failed. _exit
    // skips the child's copy of the parent's exit handlers.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RegKey key;
      int bad = RegKey::open(Hive::LocalMachine, kKey, KEY_ALL_ACCESS, key) != ERROR_SUCCESS;
      for (int i = 0; i < kPerProcess; ++i)
        if (key.setDword(std::string(1, prefix) + std::to_string(i), static_cast<std::uint32_t>(i)) !=
            ERROR_SUCCESS)
          ++bad;
      ::_exit(bad ? 1 : 0);
    }
    children.push_back(pid);
  }
  // Both children must exit normally with status 0.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegKey key;
  ASSERT_EQ(RegKey::open(Hive::LocalMachine, kKey, KEY_READ, key), ERROR_SUCCESS);
  std::vector<RegValue> values;
  ASSERT_EQ(key.enumValues(values), ERROR_SUCCESS);
  std::set<std::string> names;
  for (const auto& v : values) names.insert(v.name);
  // 300 distinct names mean that no write from either process was lost to the other's rename.
  EXPECT_EQ(names.size(), 2u * kPerProcess);
  for (int i = 0; i < kPerProcess; ++i) {
    std::uint32_t n = 0;
    // The lower-case "a" finds the values written as "A".
    EXPECT_EQ(key.queryDword("a" + std::to_string(i), n), ERROR_SUCCESS);
    EXPECT_EQ(n, static_cast<std::uint32_t>(i));
    EXPECT_TRUE(names.count("B" + std::to_string(i)));
  }
}

// The same check within one process: four threads with separate handles write 160 distinct names
// in all.
TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  createKey();
  constexpr int kThreads = 4, kPerThread = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      RegKey key;
      if (RegKey::open(Hive::LocalMachine, kKey, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) ++failures;
      for (int i = 0; i < kPerThread; ++i)
        if (key.setString("T" + std::to_string(t) + "." + std::to_string(i), "x") != ERROR_SUCCESS) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  RegKey key;
  ASSERT_EQ(RegKey::open(Hive::LocalMachine, kKey, KEY_READ, key), ERROR_SUCCESS);
  std::vector<RegValue> values;
  ASSERT_EQ(key.enumValues(values), ERROR_SUCCESS);
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kPerThread));
}

// Permission bits for the hive file and its folder, with the expected result of an open for read
// and an open for write.
struct RightsCase {
  const char* label;
  mode_t fileMode;
  mode_t dirMode;
  long openForRead;
  long openForWrite;
};

class RegistryRights : public RegistryTest, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(RegistryRights, OwnerBitsDecideWhatTheProcessMayDo) {
  const RightsCase& c = GetParam();
  RegKey key = createKey();
  ASSERT_EQ(key.setString("Data Path", "/srv"), ERROR_SUCCESS);
  fs::path file = hiveFile(Hive::LocalMachine);
  ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
  ASSERT_EQ(::chmod(file.parent_path().c_str(), c.dirMode), 0);

  RegKey reader, writer;
  EXPECT_EQ(RegKey::open(Hive::LocalMachine, kKey, KEY_READ, reader), c.openForRead);
  // create on an existing key opens it for write. A read-only folder is enough to refuse this,
  // since a write renames a new file into that folder.
  EXPECT_EQ(RegKey::create(Hive::LocalMachine, kKey, KEY_ALL_ACCESS, writer), c.openForWrite);
  if (c.openForRead == ERROR_SUCCESS) {
    std::string text;
    EXPECT_EQ(reader.queryString("Data Path", text), ERROR_SUCCESS);
    // A handle opened with KEY_READ is refused writes even when the file allows them.
    EXPECT_EQ(reader.setString("Data Path", "/elsewhere"), ERROR_ACCESS_DENIED);  // read-only handle
  }
  // An earlier write handle is refused too once the rights are gone.
  long expectedWrite = c.openForWrite;
  // A handle that was opened for write before the chmod gets the same result as a new write open.
  EXPECT_EQ(key.setString("Data Path", "/other"), expectedWrite);
  ::chmod(file.parent_path().c_str(), 0700);
  ::chmod(file.c_str(), 0600);
}

// Makes gtest print a case by its label.
void PrintTo(const RightsCase& c, std::ostream* out) { *out << c.label; }

INSTANTIATE_TEST_SUITE_P(Cases, RegistryRights,
                         ::testing::Values(RightsCase{"full", 0600, 0700, ERROR_SUCCESS, ERROR_SUCCESS},
                                           RightsCase{"read_only_file", 0400, 0700, ERROR_SUCCESS,
                                                      ERROR_ACCESS_DENIED},
                                           RightsCase{"no_rights", 0000, 0700, ERROR_ACCESS_DENIED,
                                                      ERROR_ACCESS_DENIED},
                                           RightsCase{"read_only_folder", 0600, 0500, ERROR_SUCCESS,
                                                      ERROR_ACCESS_DENIED}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
