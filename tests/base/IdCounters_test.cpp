// Identifier counters: next values, locked and missing counters, and
// identifiers taken by several threads and two processes at once.
#include "base/IdCounters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// Each process runs 4 threads that take 40 identifiers each, so the worker reports 160 values and
// the two processes together take 320.
constexpr int kThreads = 4;
constexpr int kPerThread = 40;

// Creates CS_IDS.DBF with a NAME/ID pair per counter and the CSIX tag on NAME, appending
// "Messages" before "Direc" so that "Messages" is record 1, which the locking test relies on; an
// ASSERT failing here returns only from this helper.
void MakeCounters(const fs::path& dir, int messages, int direc) {
  CODE4* code = code4initP();
  FIELD4INFO fields[] = {{"NAME", 'C', 20, 0}, {"ID", 'N', 10, 0}, {nullptr, 0, 0, 0}};
  TAG4INFO tags[] = {{"CSIX", "NAME", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
  DATA4* d = d4create(code, (dir / "CS_IDS.DBF").c_str(), fields, tags);
  ASSERT_NE(d, nullptr);
  for (auto [key, value] : {std::pair{"Messages", messages}, std::pair{"Direc", direc}}) {
    d4appendStart(d, 0);
    d4blank(d);
    f4assign(d4field(d, "NAME"), key);
    f4assignInt(d4field(d, "ID"), value);
    ASSERT_EQ(d4append(d), r4success);
  }
  d4close(d);
  code4initUndoP(code);
}

// The stored value of a counter, read straight from the table.
long StoredCounter(const fs::path& dir, const char* key) {
  CODE4* code = code4initP();
  DATA4* d = d4open(code, (dir / "CS_IDS.DBF").c_str());
  // -1 is returned when the table cannot be opened, the tag cannot be selected or the key is not
  // found, so it never matches a counter value.
  long value = -1;
  if (d != nullptr && d4tagSelect(d, d4tag(d, "CSIX")) >= 0 && d4seek(d, key) == r4success)
    value = f4long(d4field(d, "ID"));
  code4initUndoP(code);
  return value;
}

// SetUp points settings().DataPath at a fresh folder, with the trailing slash, and TearDown clears
// it so that no later test sees a folder that is gone.
class IdCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().DataPath = data_.path().string() + "/";
  }
  void TearDown() override { settings().DataPath.clear(); }
  test::TempMachineRoot root_;
  test::TempDir data_;
};

// A stored 41 gives 42 and 42 is written back, so the table always holds the last identifier
// given; the two counters advance independently (Direc 9 gives 10, then 11).
TEST_F(IdCountersTest, NextValuesFollowTheStoredOnes) {
  MakeCounters(data_.path(), 41, 9);
  EXPECT_EQ(NextMessageID(), 42);
  EXPECT_EQ(StoredCounter(data_.path(), "Messages"), 42);
  EXPECT_EQ(NextMessageID(), 43);
  EXPECT_EQ(NextDirecID(), 10);
  EXPECT_EQ(NextDirecID(), 11);
  EXPECT_EQ(StoredCounter(data_.path(), "Messages"), 43);
  EXPECT_EQ(StoredCounter(data_.path(), "Direc"), 11);
  // GetDataPath returns DataPath exactly as set, trailing slash included.
  EXPECT_EQ(GetDataPath(), data_.path().string() + "/");
}

TEST_F(IdCountersTest, LockedCounterGivesZeroAndChangesNothing) {
  MakeCounters(data_.path(), 41, 9);
  CODE4* code = code4initP();
  DATA4* d = d4open(code, (data_.path() / "CS_IDS.DBF").c_str());
  ASSERT_NE(d, nullptr);
  // The lock is held through a second engine session in this same process, so NextMessageID meets
  // it as another user's lock.
  ASSERT_EQ(d4lock(d, 1), r4success);  // "Messages" is record 1

  EXPECT_EQ(NextMessageID(), 0);
  EXPECT_EQ(NextDirecID(), 10);  // the other counter is free
  code4initUndoP(code);
  // Once the lock is released by code4initUndoP, the refused call has used up nothing: the next
  // identifier is 42, not 43.
  EXPECT_EQ(StoredCounter(data_.path(), "Messages"), 41);
  EXPECT_EQ(NextMessageID(), 42);
}

TEST_F(IdCountersTest, MissingTableOrCounterGivesZero) {
  // DataPath points at an empty folder here.
  EXPECT_EQ(NextMessageID(), 0);  // no CS_IDS.DBF at all

  CODE4* code = code4initP();
  FIELD4INFO fields[] = {{"NAME", 'C', 20, 0}, {"ID", 'N', 10, 0}, {nullptr, 0, 0, 0}};
  TAG4INFO tags[] = {{"CSIX", "NAME", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
  DATA4* d = d4create(code, (data_.path() / "CS_IDS.DBF").c_str(), fields, tags);
  ASSERT_NE(d, nullptr);
  d4appendStart(d, 0);
  d4blank(d);
  f4assign(d4field(d, "NAME"), "Messages");
  f4assignInt(d4field(d, "ID"), 5);
  d4append(d);
  code4initUndoP(code);

  // The table has only a "Messages" record; a missing "Direc" gives 0 and leaves "Messages" at 5.
  EXPECT_EQ(NextDirecID(), 0);  // no "Direc" record: nothing else is counted
  EXPECT_EQ(StoredCounter(data_.path(), "Messages"), 5);
  EXPECT_EQ(NextMessageID(), 6);

  // With an empty DataPath the table is not found at all.
  settings().DataPath.clear();
  EXPECT_EQ(NextMessageID(), 0);
}

// Takes identifiers on kThreads threads; zeros (a refused lock) are kept too.
std::vector<int> TakeIdsOnThreads(const std::string& dir) {
  // Each thread collects its values in its own vector and appends them under the mutex once, so
  // the lock is never held while identifiers are taken; the order across threads is lost, and the
  // caller sorts.
  std::vector<int> all;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<int> mine;
      // The folder is passed explicitly because the worker process never sets settings().DataPath.
      for (int i = 0; i < kPerThread; ++i) mine.push_back(NextCounterID(dir, "Messages"));
      std::lock_guard<std::mutex> lock(m);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (auto& th : threads) th.join();
  return all;
}

// The second process of the test below: this same program started with
// QP_COUNTER_WORKER pointing at the data folder and the output file.
TEST(IdCountersWorker, DISABLED_TakeIds) {
  // Both variables are required; the DISABLED_ prefix also keeps this test out of normal runs.
  const char* dir = std::getenv("QP_COUNTER_WORKER_DIR");
  const char* out = std::getenv("QP_COUNTER_WORKER_OUT");
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "runs only as the second process";
  // Start together with the first process.
  test::writeFile(fs::path(dir) / "ready", "");
  while (!fs::exists(fs::path(dir) / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken only after "go" appears, so the two processes compete for the counter at the same time.
  std::vector<int> ids = TakeIdsOnThreads(dir);
  std::ofstream file(out);
  // One value per line, zeros included, read back by the parent with operator>>.
  for (int id : ids) file << id << "\n";
}

TEST_F(IdCountersTest, ThreadsAndTwoProcessesGetNoDuplicateAndSkipNone) {
  // With "Messages" at 41 the first identifier given must be 42.
  MakeCounters(data_.path(), 41, 0);
  fs::path out = data_.path() / "worker.txt";
  // Starts this same program filtered to the disabled worker test, passing it the shared folder
  // and the output path.
  test::ChildProcess worker(
      test::helperRoleCommand("IdCountersWorker.DISABLED_TakeIds"),
      {"QP_COUNTER_WORKER_DIR=" + data_.path().string(), "QP_COUNTER_WORKER_OUT=" + out.string()});
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(data_.path() / "ready") && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(fs::exists(data_.path() / "ready")) << worker.output();
  // The parent writes "go" and starts its own threads right away.
  test::writeFile(data_.path() / "go", "");
  std::vector<int> ids = TakeIdsOnThreads(data_.path().string());
  ASSERT_NE(worker.wait(std::chrono::seconds(120)), -1) << worker.output();

  std::ifstream file(out);
  int id;
  int fromWorker = 0;
  while (file >> id) {
    ids.push_back(id);
    ++fromWorker;
  }
  // The worker must report all 160 of its values, refused ones included.
  ASSERT_EQ(fromWorker, kThreads * kPerThread) << worker.output();

  // Zeros are refused locks that changed nothing, so they are left out of the sequence checks.
  std::vector<int> given;
  for (int v : ids)
    if (v != 0) given.push_back(v);
  std::sort(given.begin(), given.end());
  // After sorting, any two equal neighbours would be a duplicate.
  EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end()) << "duplicate identifier";
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given.front(), 42);
  // Distinct sorted values starting at 42 are gap-free only if the last is 41 plus their count:
  // 320 values must run from 42 to 361.
  EXPECT_EQ(given.back(), 41 + static_cast<int>(given.size())) << "an identifier was skipped";
  EXPECT_EQ(StoredCounter(data_.path(), "Messages"), given.back());
  // The engine retries a busy lock long enough that nobody goes without.
  EXPECT_EQ(given.size(), ids.size());
}

}  // namespace
}  // namespace qp
