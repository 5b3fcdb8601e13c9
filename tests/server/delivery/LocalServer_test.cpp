// The local delivery thread: it runs the store's pass on its interval,
// stops promptly, and is registered with the start sequence.
#include "server/delivery/LocalServer.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/host/ServerControl.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

class LocalServerTest : public StoreTest {};

TEST_F(LocalServerTest, ThreadDeliversOnItsIntervalAndStopsPromptly) {
  OutMessage m;
  m.id = 560;
  m.toRec = {localLine("bob@example.com")};
  appendOut(m);
  {
    TLocalServer server(std::chrono::milliseconds(50));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.Passes() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(server.Passes(), 1);
  }
  EXPECT_EQ(records("In").size(), 1u);
}

TEST_F(LocalServerTest, StartAndStopSetTheRunningFlagAndASecondStopIsHarmless) {
  LocalRunning = false;
  auto started = std::chrono::steady_clock::now();
  StartLocalServer();
  EXPECT_TRUE(LocalRunning.load());
  StartLocalServer();  // running already: nothing happens
  StopLocalServer();
  EXPECT_FALSE(LocalRunning.load());
  StopLocalServer();
  EXPECT_FALSE(LocalRunning.load());
  // Well short of the sleep, with room for a first pass on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8))
      << "stopping does not sit out the 10-second sleep";
}

}  // namespace
}  // namespace qp::test
