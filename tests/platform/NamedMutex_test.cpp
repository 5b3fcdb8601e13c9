// Named mutexes between handles and processes, and their release when the
// holding process is killed with SIGKILL.
#include "platform/NamedMutex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/Registry.h"
#include "tests/support/TestEnv.h"

using namespace qp::platform;
using namespace std::chrono_literals;

namespace {

// Re-run by the tests below as a separate process: holds the mutex named in
// QP_MUTEX_CHILD, reports "owned" and waits to be killed.
TEST(NamedMutexChild, DISABLED_HoldUntilKilled) {
  // Without QP_MUTEX_CHILD the test skips, so it does work only when started through
  // helperRoleCommand.
  const char* name = std::getenv("QP_MUTEX_CHILD");
  if (!name) GTEST_SKIP() << "helper process role";
  NamedMutex m;
  long rc = m.create(name, true);
  // Prints "owned" only if this process created the mutex and holds it, and the line is flushed so
  // the parent sees it at once.
  std::printf("%s\n", rc == ERROR_SUCCESS && m.owns() ? "owned" : "not owned");
  std::fflush(stdout);
  // Never returns. The parent ends the process with SIGKILL.
  for (;;) std::this_thread::sleep_for(1s);
}

class NamedMutexTest : public ::testing::Test {
 protected:
  qp::test::TempMachineRoot root;
};

TEST_F(NamedMutexTest, SecondHandleFindsItExistingAndWaitsForTheOwner) {
  NamedMutex first, second;
  ASSERT_EQ(first.create("PREVINST:vexo32", true), ERROR_SUCCESS);
  EXPECT_TRUE(first.owns());
  // Creating an existing name with initial ownership requested returns ERROR_ALREADY_EXISTS and
  // opens a handle without taking ownership.
  ASSERT_EQ(second.create("PREVINST:vexo32", true), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(second.isOpen());
  EXPECT_FALSE(second.owns());
  // The 50 ms wait times out because first still holds the mutex.
  EXPECT_FALSE(second.acquire(50ms));

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    first.release();
  });
  EXPECT_TRUE(second.acquire(30s));
  releaser.join();
  // second now holds it, so first cannot take it back.
  EXPECT_FALSE(first.acquire(20ms));
}

TEST_F(NamedMutexTest, NamesAreDistinctAndAClosedMutexIsGone) {
  NamedMutex a, b;
  ASSERT_EQ(a.create("PREVINST:a/b", true), ERROR_SUCCESS);
  // '/' and '_' do not collapse into one name, so each create makes its own mutex.
  ASSERT_EQ(b.create("PREVINST:a_b", true), ERROR_SUCCESS);  // another name, another mutex
  a.close();
  NamedMutex again;
  // Once a is closed, no handle to "a/b" remains, so this create makes it anew. Passing false
  // leaves it unowned.
  EXPECT_EQ(again.create("PREVINST:a/b", false), ERROR_SUCCESS);
  EXPECT_FALSE(again.owns());
}

TEST_F(NamedMutexTest, KilledHolderReleasesIt) {
  qp::test::ChildProcess child(qp::test::helperRoleCommand("NamedMutexChild.DISABLED_HoldUntilKilled"),
                               {"QP_MUTEX_CHILD=PREVINST:killme"});
  NamedMutex m;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls the child's output for up to 60 seconds.
  while (child.output().find("owned") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(child.output().find("owned"), std::string::npos) << child.output();
  // "owned" is also a substring of "not owned", so the failure text is ruled out separately.
  ASSERT_EQ(child.output().find("not owned"), std::string::npos);

  EXPECT_EQ(m.create("PREVINST:killme", true), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(m.owns());
  child.signal(SIGKILL);
  ASSERT_NE(child.wait(30s), -1);
  // SIGKILL gives the child no chance to release, yet the mutex becomes acquirable.
  EXPECT_TRUE(m.acquire(30s));
  m.close();
  NamedMutex fresh;
  // After the last handle closes, a create succeeds as new and owns the mutex.
  EXPECT_EQ(fresh.create("PREVINST:killme", true), ERROR_SUCCESS);
  EXPECT_TRUE(fresh.owns());
}

}  // namespace
