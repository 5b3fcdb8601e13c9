// Durability: a writer killed with SIGKILL at any moment leaves a table
// that opens, with every record it flushed intact and its tags in step;
// an index found stale or damaged is rebuilt from the table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

const FIELD4INFO kFields[] = {{"ID", 'N', 10, 0},  {"VER", 'N', 6, 0}, {"NAME", 'C', 24, 0},
                              {"BODY", 'M', 10, 0}, {nullptr, 0, 0, 0}};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0},
                          {"NAME", "UPPER(NAME)", nullptr, 0},
                          {"CHANGED", "ID", "VER>0 .AND. .NOT. DELETED()", 0},
                          {nullptr, nullptr, nullptr, 0}};

std::string nameOf(long id, long ver) { return "n" + std::to_string(id) + "v" + std::to_string(ver); }

// A memo whose size and bytes depend on id and version (some empty, some
// spanning many blocks).
std::string bodyOf(long id, long ver) {
  if ((id + ver) % 7 == 0) return {};
  std::string s;
  const size_t len = static_cast<size_t>((id * 131 + ver * 977) % 3000);
  for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((id + ver + i) % 256));
  return s;
}

void setRecord(DATA4* d, long id, long ver) {
  f4assignLong(d4field(d, "ID"), id);
  f4assignLong(d4field(d, "VER"), ver);
  f4assign(d4field(d, "NAME"), nameOf(id, ver).c_str());
  const std::string body = bodyOf(id, ver);
  f4memoAssignN(d4field(d, "BODY"), body.data(), static_cast<unsigned>(body.size()));
}

// The writer: appends records and rewrites earlier ones, flushing each
// change and then reporting it ("A id" / "U id ver") on fd.
[[noreturn]] void runWriter(const std::string& path, long firstId, int fd) {
  CodeHandle c = newCode(8);
  DATA4* d = d4open(c.get(), path.c_str());
  if (!d) ::_exit(1);
  d4tagSelect(d, d4tag(d, "ID"));
  std::map<long, long> versions;
  for (long id = firstId;; ++id) {
    d4appendStart(d, 0);
    setRecord(d, id, 0);
    if (d4append(d) != r4success || d4flush(d) != r4success) ::_exit(2);
    std::string line = "A " + std::to_string(id) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) ::_exit(3);
    if (id % 2 == 0) {
      const long target = firstId + (id - firstId) / 2;
      if (d4seek(d, std::to_string(target).c_str()) != r4success) ::_exit(4);
      const long ver = ++versions[target];
      setRecord(d, target, ver);
      if (d4flush(d) != r4success) ::_exit(5);
      line = "U " + std::to_string(target) + " " + std::to_string(ver) + "\n";
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(3);
    }
  }
}

class CrashTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "MESSAGES.DBF").string(); }
  TempDir dir_;
};

TEST_F(CrashTest, KilledWriterLeavesEveryFlushedRecordIntact) {
  {
    CodeHandle c = newCode();
    ASSERT_NE(d4create(c.get(), path().c_str(), kFields, kTags), nullptr);
  }
  long lastAppended = 0;
  std::map<long, long> reportedVersion;
  for (int round = 0; round < 6; ++round) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const long firstId = lastAppended + 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      runWriter(path(), firstId, p[1]);
    }
    ::close(p[1]);
    // Let it make some progress (more each round), then kill it a little
    // later, at a moment of its work that differs from round to round.
    const size_t wanted = 4 + 3 * static_cast<size_t>(round);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string buf;
    while (static_cast<size_t>(std::count(buf.begin(), buf.end(), 'A')) < wanted &&
           std::chrono::steady_clock::now() < deadline) {
      char chunk[256];
      ssize_t n = ::read(p[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1700 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char chunk[256];
    for (ssize_t n; (n = ::read(p[0], chunk, sizeof chunk)) > 0;) buf.append(chunk, static_cast<size_t>(n));
    ::close(p[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
    // Only complete lines were reported after a flush.
    size_t pos = 0;
    for (size_t nl; (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      long a = 0, b = 0;
      const std::string line = buf.substr(pos, nl - pos);
      if (std::sscanf(line.c_str(), "A %ld", &a) == 1) lastAppended = std::max(lastAppended, a);
      else if (std::sscanf(line.c_str(), "U %ld %ld", &a, &b) == 2) reportedVersion[a] = b;
    }

    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    ASSERT_NE(d, nullptr) << "round " << round;
    const long count = d4recCountDo(d);
    ASSERT_GE(count, lastAppended);
    // Every record is whole: name and memo agree with its version, and no
    // flushed version was lost.
    long changed = 0;
    for (long r = 1; r <= count; ++r) {
      ASSERT_EQ(d4go(d, r), r4success);
      const long id = f4long(d4field(d, "ID"));
      const long ver = f4long(d4field(d, "VER"));
      ASSERT_EQ(id, r) << "round " << round;
      EXPECT_EQ(trimmed(f4str(d4field(d, "NAME"))), nameOf(id, ver));
      FIELD4* body = d4field(d, "BODY");
      ASSERT_EQ(std::string(f4memoStr(body), f4memoLen(body)), bodyOf(id, ver)) << "record " << r;
      auto it = reportedVersion.find(id);
      if (it != reportedVersion.end()) {
        EXPECT_GE(ver, it->second) << "record " << r;
      }
      if (ver > 0) ++changed;
      // The next round starts from what is stored.
      if (ver > 0) reportedVersion[id] = std::max(reportedVersion[id], ver);
    }
    lastAppended = count;
    // Each tag holds every record it should, in order.
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
    long expect = 0;
    for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) EXPECT_EQ(f4long(d4field(d, "ID")), ++expect);
    EXPECT_EQ(expect, count);
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "NAME")), r4success);
    for (long r = 1; r <= count; r += 17) {
      ASSERT_EQ(d4go(d, r), r4success);
      const std::string key = nameOf(r, f4long(d4field(d, "VER")));
      std::string upper = key;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ASSERT_EQ(d4seek(d, upper.c_str()), r4success) << key;
      EXPECT_EQ(d4recNo(d), r);
    }
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "CHANGED")), r4success);
    long inFiltered = 0;
    for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) ++inFiltered;
    EXPECT_EQ(inFiltered, changed);
  }
  EXPECT_GT(lastAppended, 20) << "the writer made progress";
}

// Records wider than a memory page rewritten in place in a tight loop: a
// writer killed at any moment leaves each record wholly old or wholly new.
TEST_F(CrashTest, KilledInPlaceRewriteLeavesNoMixedRecord) {
  std::vector<FIELD4INFO> fields;
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("F" + std::to_string(i));
  for (const std::string& n : names) fields.push_back({n.c_str(), 'C', 250, 0});
  fields.push_back({nullptr, 0, 0, 0});
  constexpr int kRecords = 5;
  {
    CodeHandle c = newCode();
    DATA4* d = d4create(c.get(), path().c_str(), fields.data(), nullptr);
    ASSERT_NE(d, nullptr);
    for (int r = 0; r < kRecords; ++r) {
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      for (const std::string& n : names) f4assign(d4field(d, n.c_str()), std::string(250, 'a').c_str());
      ASSERT_EQ(d4append(d), r4success);
    }
    ASSERT_EQ(d4close(d), r4success);
  }
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      CodeHandle c = newCode();
      DATA4* d = d4open(c.get(), path().c_str());
      if (!d) ::_exit(1);
      for (long i = 0;; ++i) {
        d4go(d, 1 + i % kRecords);
        const std::string v(250, static_cast<char>('a' + (i / kRecords + round) % 26));
        for (const std::string& n : names) f4assign(d4field(d, n.c_str()), v.c_str());
        if (d4go(d, 1 + (i + 1) % kRecords) != r4success) ::_exit(2);  // writes the record
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    ASSERT_NE(d, nullptr);
    for (long r = 1; r <= kRecords; ++r) {
      ASSERT_EQ(d4go(d, r), r4success);
      const std::string first = f4str(d4field(d, names[0].c_str()));
      for (const std::string& n : names)
        ASSERT_EQ(std::string(f4str(d4field(d, n.c_str()))), first) << "record " << r << " round " << round;
    }
  }
}

// Makes a table of n records with the tags above and returns its path.
void makeTable(const std::string& path, long n) {
  CodeHandle c = newCode();
  DATA4* d = d4create(c.get(), path.c_str(), kFields, kTags);
  ASSERT_NE(d, nullptr);
  for (long id = 1; id <= n; ++id) {
    ASSERT_EQ(d4appendStart(d, 0), r4success);
    setRecord(d, id, id % 3);
    ASSERT_EQ(d4append(d), r4success);
  }
  ASSERT_EQ(d4close(d), r4success);
}

void expectTagsWhole(const std::string& path, long n) {
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path.c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
  long seen = 0;
  for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) EXPECT_EQ(f4long(d4field(d, "ID")), ++seen);
  EXPECT_EQ(seen, n);
  ASSERT_EQ(d4seek(d, std::to_string(n / 2).c_str()), r4success);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "CHANGED")), r4success);
  long changed = 0;
  for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) ++changed;
  EXPECT_EQ(changed, n - n / 3);
}

void patchFile(const std::string& path, off_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct DamageCase {
  const char* what;
  off_t at;  // offset in the index file
  std::string bytes;
};

class IndexDamageTest : public CrashTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(IndexDamageTest, IndexIsRebuiltFromTheTable) {
  constexpr long kRecords = 2500;  // several pages and levels
  makeTable(path(), kRecords);
  const std::string index = (dir_.path() / "MESSAGES.QIX").string();
  patchFile(index, GetParam().at, GetParam().bytes);
  expectTagsWhole(path(), kRecords);
}

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(
    Damage, IndexDamageTest,
    ::testing::Values(DamageCase{"change flag left up", 12, std::string("\1\0\0\0", 4)},
                      DamageCase{"stale record count", 24, std::string("\5\0\0\0", 4)},
                      DamageCase{"other table generation", 16, std::string(8, '\7')},
                      DamageCase{"garbage node page", 4096 * 3, std::string(4096, '\x5a')},
                      DamageCase{"zeroed entries", 2 * 4096 + 24, std::string(200, '\0')},
                      DamageCase{"one wrong key byte", 2 * 4096 + 24 + 12 * 7 + 3, std::string(1, '\x55')}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// After a power loss the index may miss writes that left no trace in its
// structure; the first user of a table whose index was not synced after
// its last change rebuilds it.
TEST_F(CrashTest, UnsyncedIndexIsRebuiltByItsFirstUser) {
  constexpr long kRecords = 600;
  makeTable(path(), kRecords);
  const std::string index = (dir_.path() / "MESSAGES.QIX").string();
  // A writer that changed a tag and died before its changes were synced
  // leaves the synced flag down; a lost page write leaves a wrong key in
  // the first leaf of the ID tag.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    if (!d || d4go(d, 1) != r4success) ::_exit(1);
    f4assign(d4field(d, "NAME"), nameOf(1, 7).c_str());
    ::_exit(d4go(d, 2) == r4success ? 0 : 2);  // writes record 1, never closes
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  patchFile(index, 2 * 4096 + 24, std::string(8, '\xff'));
  {
    CodeHandle first = newCode();
    DATA4* d = d4open(first.get(), path().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d4damage(d), damage4recovered) << d4damageText(d);
  }
  expectTagsWhole(path(), kRecords);
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
  EXPECT_EQ(d4seek(d, "1"), r4success);
}

TEST_F(CrashTest, MissingIndexLeavesTheTableReadable) {
  makeTable(path(), 10);
  ::unlink((dir_.path() / "MESSAGES.QIX").c_str());
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4tag(d, "ID"), nullptr);
  EXPECT_EQ(d4recCountDo(d), 10);
}

}  // namespace
}  // namespace qp::test
