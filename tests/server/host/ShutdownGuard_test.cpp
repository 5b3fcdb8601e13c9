// Work under a ShutdownGuard holds the process end back, within the grace.
#include "server/host/ShutdownGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace qp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ShutdownGuardTest, WaitEndsWhenTheLastGuardGoes) {
  EXPECT_EQ(GuardedWorkCount(), 0);
  EXPECT_TRUE(WaitForGuardedWork(0ms));
  std::optional<ShutdownGuard> first(std::in_place), second(std::in_place);
  EXPECT_EQ(GuardedWorkCount(), 2);
  std::atomic<bool> lastGoing{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(100ms);
    first.reset();
    std::this_thread::sleep_for(100ms);  // a wait that ended with one guard left ends here
    lastGoing = true;
    second.reset();
  });
  EXPECT_TRUE(WaitForGuardedWork(30s));  // the bound only stops a hang
  EXPECT_TRUE(lastGoing.load()) << "the wait ended while a guard was held";
  worker.join();
  EXPECT_EQ(GuardedWorkCount(), 0);
}

TEST(ShutdownGuardTest, WaitGivesUpAfterTheGrace) {
  ShutdownGuard stuck;
  auto started = Clock::now();
  EXPECT_FALSE(WaitForGuardedWork(200ms));
  EXPECT_GE(Clock::now() - started, 200ms);
  // The guard is never released: only the grace ends the wait; the bound
  // leaves a loaded machine room to wake the waiter.
  EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace qp
