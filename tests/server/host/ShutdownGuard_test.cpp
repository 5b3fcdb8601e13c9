// Work under a ShutdownGuard holds the process end back, within the grace.
#include "server/host/ShutdownGuard.h"

#include <gtest/gtest.h>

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
  std::thread worker([&] {
    std::this_thread::sleep_for(100ms);
    first.reset();
    std::this_thread::sleep_for(100ms);
    second.reset();
  });
  auto started = Clock::now();
  EXPECT_TRUE(WaitForGuardedWork(5s));
  EXPECT_GE(Clock::now() - started, 150ms);
  worker.join();
  EXPECT_EQ(GuardedWorkCount(), 0);
}

TEST(ShutdownGuardTest, WaitGivesUpAfterTheGrace) {
  ShutdownGuard stuck;
  auto started = Clock::now();
  EXPECT_FALSE(WaitForGuardedWork(200ms));
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 2s);
}

}  // namespace
}  // namespace qp
