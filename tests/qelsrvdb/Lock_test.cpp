// Record locks, exclusive opening and concurrent writers, between threads
// of this process and between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

const FIELD4INFO kCounterFields[] = {{"NAME", 'C', 12, 0}, {"ID", 'N', 10, 0}, {nullptr, 0, 0, 0}};
const TAG4INFO kCounterTags[] = {{"CSIX", "NAME", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CodeHandle c = newCode();
    DATA4* d = d4create(c.get(), path().c_str(), kCounterFields, kCounterTags);
    ASSERT_NE(d, nullptr);
    for (const char* name : {"Messages", "Direc"}) {
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      f4assign(d4field(d, "NAME"), name);
      f4assignInt(d4field(d, "ID"), 0);
      ASSERT_EQ(d4append(d), r4success);
    }
    ASSERT_EQ(d4close(d), r4success);
  }
  std::string path() const { return (dir_.path() / "CS_IDS.DBF").string(); }
  TempDir dir_;
};

// The identifier counters' cycle: open, seek, lock, update, flush, close.
// Returns the new value, 0 when the record was locked by another user.
long nextId(const std::string& path, const char* counter) {
  CodeHandle c(code4initP());
  code4memStartBlock(c.get(), 80);
  DATA4* d = d4open(c.get(), path.c_str());
  if (!d) return -1;
  d4tagSelect(d, d4tag(d, "CSIX"));
  if (d4seek(d, counter) != r4success) return -1;
  if (d4lock(d, d4recNo(d)) != r4success) return 0;
  FIELD4* id = d4field(d, "ID");
  long v = f4int(id) + 1;
  f4assignLong(id, v);
  if (d4flush(d) != r4success) return -1;
  d4unlock(d);
  d4close(d);
  return v;
}

// Runs body in a child process; returns its exit status.
template <class F>
pid_t forkChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = body();
    ::_exit(rc);
  }
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(LockTest, RecordLockHoldsAgainstOtherHandlesOfThisProcess) {
  CodeHandle a = newCode(1), b = newCode(1);
  DATA4* da = d4open(a.get(), path().c_str());
  DATA4* db = d4open(b.get(), path().c_str());
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(d4lock(da, 1), r4success);
  EXPECT_EQ(d4lock(da, 1), r4success) << "the holder locks again";
  EXPECT_EQ(d4lock(db, 1), r4locked);
  EXPECT_EQ(d4lock(db, 2), r4success) << "other records stay free";

  // A waiting handle with several attempts gets the lock once it is freed.
  // Its attempts (a minute of them) only bound a hang: it takes the lock
  // as soon as the holder lets go, however late that thread runs.
  code4lockAttemptsSingle(b.get(), 60000 / LOCK4RETRY_MILLISECONDS);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d4unlock(da);
  });
  EXPECT_EQ(d4lock(db, 1), r4success);
  release.join();
  EXPECT_EQ(d4lock(da, 1), r4locked);
  // Closing the table releases its locks.
  ASSERT_EQ(d4close(db), r4success);
  EXPECT_EQ(d4lock(da, 1), r4success);
}

TEST_F(LockTest, RecordLockHoldsAgainstOtherProcessesAndDiesWithThem) {
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  const std::string p = path();
  pid_t child = forkChild([&] {
    CodeHandle c = newCode(1);
    DATA4* d = d4open(c.get(), p.c_str());
    if (!d || d4lock(d, 2) != r4success) return 1;
    char x = 'r';
    if (::write(ready[1], &x, 1) != 1) return 2;
    ::read(quit[0], &x, 1);  // hold the lock until told or killed
    return 0;
  });
  char x = 0;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  CodeHandle c = newCode(2);
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4lock(d, 2), r4locked);
  EXPECT_EQ(d4lock(d, 1), r4success);
  EXPECT_EQ(nextId(path(), "Direc"), 0) << "a locked counter yields 0";
  ::kill(child, SIGKILL);
  waitChild(child);
  EXPECT_EQ(d4lock(d, 2), r4success) << "the lock ends with its process";
  for (int fd : {ready[0], ready[1], quit[0], quit[1]}) ::close(fd);
}

TEST_F(LockTest, CountersHandOutDistinctValuesAcrossThreadsAndProcesses) {
  constexpr int kThreads = 4, kProcesses = 2, kEach = 25;
  const std::string p = path();
  // Each worker takes kEach values, retrying refused locks, and reports
  // them through a pipe.
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  auto worker = [p, &pipeFd] {
    for (int got = 0; got < kEach;) {
      long v = nextId(p, "Messages");
      if (v < 0) return 1;
      if (v == 0) continue;
      if (::write(pipeFd[1], &v, sizeof v) != sizeof v) return 2;
      ++got;
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) children.push_back(forkChild(worker));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { failures += worker(); });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) EXPECT_EQ(waitChild(pid), 0);
  ::close(pipeFd[1]);
  EXPECT_EQ(failures.load(), 0);
  std::set<long> values;
  long v = 0;
  while (::read(pipeFd[0], &v, sizeof v) == sizeof v) values.insert(v);
  ::close(pipeFd[0]);
  const long total = (kThreads + kProcesses) * kEach;
  EXPECT_EQ(static_cast<long>(values.size()), total);
  EXPECT_EQ(*values.rbegin(), total);
  EXPECT_EQ(nextId(path(), "Messages"), total + 1);
  EXPECT_EQ(nextId(path(), "Direc"), 1);
}

TEST_F(LockTest, ConcurrentAppendsAllLandInTableAndIndex) {
  constexpr int kWriters = 3, kEach = 60;
  const std::string p = path();
  auto writer = [p](int w) {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), p.c_str());
    if (!d) return 1;
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
      if (d4appendStart(d, 0) != r4success) return 2;
      f4assign(d4field(d, "NAME"), name.c_str());
      f4assignInt(d4field(d, "ID"), w * 1000 + i);
      if (d4append(d) != r4success) return 3;
    }
    return d4flush(d) == r4success ? 0 : 4;
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) children.push_back(forkChild([&, w] { return writer(w); }));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = kWriters; w < 2 * kWriters; ++w) threads.emplace_back([&, w] { failures += writer(w); });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(failures.load(), 0);

  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4recCountDo(d), 2 + 2 * kWriters * kEach);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "CSIX")), r4success);
  for (int w = 0; w < 2 * kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
      ASSERT_EQ(d4seek(d, name.c_str()), r4success) << name;
      EXPECT_EQ(f4int(d4field(d, "ID")), w * 1000 + i);
    }
  }
  long inTag = 0;
  for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) ++inTag;
  EXPECT_EQ(inTag, d4recCountDo(d));
}

// Readers walking and seeking a tag while writers append and move keys
// always see a well-ordered tag and find the keys that were stored.  The
// run lasts until the readers have walked among the writers' changes and
// the writers have made a good many, however the threads are scheduled.
TEST_F(LockTest, ReadersSeeConsistentTagsWhileWritersChangeThem) {
  constexpr long kWalks = 3, kChanges = 60;
  const std::string p = path();
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::atomic<long> walks{0};
  std::atomic<long> changes{0};
  auto writer = [&](int w) {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), p.c_str());
    if (!d) return ++errors, void();
    for (int i = 0; !stop; ++i) {
      if (i % 3 == 2) {
        // Move an earlier record of this writer to a new key.
        if (d4go(d, 3 + w + 2 * (i / 3 % 20)) == r4success) {
          f4assign(d4field(d, "NAME"), ("m" + std::to_string(w) + "_" + std::to_string(i)).c_str());
          if (d4flush(d) != r4success) ++errors;
          ++changes;
        }
        continue;
      }
      d4appendStart(d, 0);
      f4assign(d4field(d, "NAME"), ("a" + std::to_string(w) + "_" + std::to_string(i)).c_str());
      f4assignInt(d4field(d, "ID"), i);
      if (d4append(d) != r4success) ++errors;
      ++changes;
    }
  };
  auto reader = [&] {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), p.c_str());
    if (!d) return ++errors, void();
    d4tagSelect(d, d4tag(d, "CSIX"));
    while (!stop) {
      // Only walks begun after the writers' first change count.
      const bool amongChanges = changes > 0;
      std::string prev;
      int rc = d4top(d);
      for (; rc == r4success; rc = d4skip(d, 1)) {
        std::string name = f4str(d4field(d, "NAME"));
        if (name < prev) ++errors;  // order broken
        prev = name;
      }
      if (rc != r4eof) ++errors;
      if (d4seek(d, "Messages") != r4success || d4seek(d, "Direc") != r4success) ++errors;
      if (amongChanges) ++walks;
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) threads.emplace_back(writer, w);
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader);
  // The bound only ends a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((walks < kWalks || changes < kChanges) && errors == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GE(walks.load(), kWalks);
  EXPECT_GE(changes.load(), kChanges);
}

TEST_F(LockTest, ExclusiveOpenAndPackNeedTheTableAlone) {
  CodeHandle shared = newCode(1);
  DATA4* s = d4open(shared.get(), path().c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(d4pack(s), e4lock);
  CodeHandle excl = newCode(1);
  code4accessMode(excl.get(), 1);
  EXPECT_EQ(d4open(excl.get(), path().c_str()), nullptr);
  ASSERT_EQ(d4close(s), r4success);
  DATA4* e = d4open(excl.get(), path().c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(d4open(shared.get(), path().c_str()), nullptr) << "no shared open beside an exclusive one";
  EXPECT_EQ(d4pack(e), r4success);
}

}  // namespace
}  // namespace qp::test
