// The schedule thread with a clock of the test's own and stand-in work:
// when passes run (window, days, interval 0, CheckNow and SendNow, "ISP
// Server On"), how a stop request ends the thread, how the pass goes on
// after an error, the incoming-fax stop before a pass, and the dial-up
// link through the stand-in daemon of the link layer.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "platform/DialUp.h"
#include "server/host/ServerControl.h"
#include "server/schedule/ScheduleServer.h"
#include "tests/platform/StandInDaemon.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::countLogLines;
using test::eventually;

constexpr int kMonday = 1;
// Bounds a wait for something that comes within a moment on an idle
// machine; only a hang reaches it.
constexpr auto kHang = 30s;

class ScheduleServerTest : public ::testing::Test {
 protected:
  ScheduleServerTest() {
    test::enableLog(kLogISP);
    RegWriteInteger("ISP", "Start Delay", 0);
    for (const char* day : {"Su", "M", "Tu", "W", "Th", "F", "Sa"}) RegWriteInteger("ISP", day, 1);
    settings().ISPServerOn = 1;
    CheckNow = false;
    SendNow = false;
    StopAll = false;
  }
  ~ScheduleServerTest() override {
    server.reset();
    CheckNow = false;
    SendNow = false;
    InFaxRunning = false;
  }

  // Noon on a Monday unless a test moves the clock.
  TScheduleClock Clock() {
    return [this] { return TScheduleMoment{kMonday, now.load()}; };
  }
  TInternetWork Work() {
    return {[this] {
              ++sent;
              if (sendFails) throw Exception("relay is down");
            },
            [this] { ++polled; }};
  }
  void ScheduleMonday() { RegWriteInteger("ISP", "M", 0); }
  // Starts the thread on the test's clock and work; TearDown ends it, so no
  // thread outlives the test still in a pass.
  TScheduleServer& Start() {
    server.emplace(Work(), Clock());
    return *server;
  }
  void TearDown() override {
    if (!server) return;
    server->Stop();
    EXPECT_TRUE(server->Join(kHang)) << "the schedule thread did not end";
  }

  test::TempMachineRoot root;
  std::atomic<long> now{12 * 3600 * 1000L};
  std::atomic<int> sent{0};
  std::atomic<int> polled{0};
  std::atomic<bool> sendFails{false};
  std::optional<TScheduleServer> server;  // ends before what its work touches
};

TEST_F(ScheduleServerTest, IntervalZeroRunsPassAfterPass) {
  ScheduleMonday();
  TScheduleServer& server = Start();
  EXPECT_TRUE(eventually([&] { return server.Passes() >= 3; }, kHang));
  EXPECT_EQ(server.Rests(), 0) << "interval 0 has no rest between passes";
  EXPECT_GE(polled.load(), 3);
}

TEST_F(ScheduleServerTest, CheckNowOutsideTheScheduleRunsExactlyOnePass) {
  CheckNow = true;
  TScheduleServer& server = Start();
  // Interval 0: the cycle after the pass decides at once, and it rests.
  ASSERT_TRUE(eventually([&] { return server.Rests() >= 1; }, kHang));
  EXPECT_FALSE(CheckNow.load());
  EXPECT_EQ(server.Passes(), 1);
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(polled.load(), 1);
}

TEST_F(ScheduleServerTest, SendNowRunsAPassAndIsClearedAfterIt) {
  SendNow = true;
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Passes() == 1 && !SendNow.load(); }, kHang));
}

TEST_F(ScheduleServerTest, IspServerOffRunsNoInternetWorkButClearsSendNow) {
  settings().ISPServerOn = 0;
  CheckNow = true;
  SendNow = true;
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return !SendNow.load(); }, kHang));
  // Two cycles on: the one that cleared SendNow and the next have decided.
  const int cleared = server.Cycles();
  ASSERT_TRUE(eventually([&] { return server.Cycles() >= cleared + 2; }, kHang));
  EXPECT_EQ(server.Passes(), 0);
  EXPECT_EQ(sent.load(), 0);
  // Every cycle rested: the pending CheckNow does not make the thread spin.
  EXPECT_GE(server.Rests(), server.Cycles() - 1);
  // CheckNow waits for a pass with the server on.
  EXPECT_TRUE(CheckNow.load());
  settings().ISPServerOn = 1;
  EXPECT_TRUE(eventually([&] { return server.Passes() == 1 && !CheckNow.load(); }, kHang));
}

TEST_F(ScheduleServerTest, StopDuringTheHourBetweenPassesEndsTheThread) {
  ScheduleMonday();
  RegWriteInteger("ISP", "SeCxFreqHour", 1);
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Rests() == 1; }, kHang));  // the hour begins
  EXPECT_EQ(server.Passes(), 1);
  const auto asked = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_TRUE(server.Join(kHang));
  // Ended at the request, not at the end of the hour; the bound leaves room
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(server.Passes(), 1);
}

TEST_F(ScheduleServerTest, CheckNowEndsTheWaitBetweenPasses) {
  ScheduleMonday();
  RegWriteInteger("ISP", "SeCxFreqHour", 1);
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Rests() == 1; }, kHang));  // the hour begins
  EXPECT_EQ(server.Passes(), 1);
  CheckNow = true;
  // Long before the hour is out.
  EXPECT_TRUE(eventually([&] { return server.Passes() == 2; }, kHang));
}

TEST_F(ScheduleServerTest, AWindowValueThatIsNoTimeDoesNotSpin) {
  ScheduleMonday();
  RegWriteInteger("ISP", "seStartTimeHour", 25);
  const auto started = std::chrono::steady_clock::now();
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Cycles() >= 2; }, kHang));
  // The failed first cycle rested before the second began.
  EXPECT_GE(std::chrono::steady_clock::now() - started, TScheduleServer::kIdleSleep);
  EXPECT_GE(server.Rests(), 1);
  EXPECT_EQ(server.Passes(), 0);
  EXPECT_GE(countLogLines(kLogISP, "Invalid time of day 25:0:1"), 1u);
}

TEST_F(ScheduleServerTest, TakingTheDayOutStopsThePasses) {
  ScheduleMonday();
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Passes() >= 1; }, kHang));
  RegWriteInteger("ISP", "M", 1);
  // Interval 0 rests only when a cycle has no pass to run: the first cycle
  // that read the change.
  ASSERT_TRUE(eventually([&] { return server.Rests() >= 1; }, kHang));
  const int settled = server.Passes();
  const int rested = server.Rests();
  ASSERT_TRUE(eventually([&] { return server.Rests() > rested; }, kHang));  // and the next
  EXPECT_EQ(server.Passes(), settled);
}

TEST_F(ScheduleServerTest, TheWindowEdgeFollowsTheClock) {
  ScheduleMonday();
  RegWriteInteger("ISP", "seStartTimeHour", 13);
  RegWriteInteger("ISP", "seStartTimeMin", 0);
  RegWriteInteger("ISP", "seStartTimeSec", 0);
  now = 13 * 3600 * 1000L;  // exactly the start: not yet
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Rests() >= 1; }, kHang));  // the first cycle is done
  EXPECT_EQ(server.Passes(), 0);
  now = 13 * 3600 * 1000L + 1;
  EXPECT_TRUE(eventually([&] { return server.Passes() >= 1; }, kHang));
}

TEST_F(ScheduleServerTest, ASendErrorIsLoggedAndPollingStillRuns) {
  sendFails = true;
  CheckNow = true;
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return polled.load() == 1; }, kHang));
  server.Stop();
  ASSERT_TRUE(server.Join(kHang));
  EXPECT_EQ(countLogLines(kLogISP, "Error sending mail: relay is down"), 1u);
  EXPECT_EQ(countLogLines(kLogISP, "End checking for outgoing mail."), 1u);
  EXPECT_EQ(countLogLines(kLogISP, "End checking for incoming mail."), 1u);
}

TEST_F(ScheduleServerTest, StopAllSkipsSendingAndPolling) {
  StopAll = true;
  CheckNow = true;
  TScheduleServer& server = Start();
  ASSERT_TRUE(eventually([&] { return server.Passes() == 1; }, kHang));
  server.Stop();
  EXPECT_TRUE(server.Join(kHang));
  StopAll = false;
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(polled.load(), 0);
}

TEST_F(ScheduleServerTest, TheIncomingFaxServiceIsStoppedBeforeThePass) {
  std::atomic<int> faxStops{0};
  RegisterServer(ServerId::InFax, "InFax", nullptr, [&] {
    ++faxStops;
    InFaxRunning = false;
  });
  InFaxRunning = true;
  CheckNow = true;
  TScheduleServer& server = Start();
  const bool polledOnce = eventually([&] { return polled.load() == 1; }, kHang);
  server.Stop();
  const bool ended = server.Join(kHang);
  UnregisterServer(ServerId::InFax);
  ASSERT_TRUE(polledOnce);
  ASSERT_TRUE(ended);
  EXPECT_EQ(faxStops.load(), 1);
  EXPECT_FALSE(InFaxRunning.load());
}

// --- the dial-up link ------------------------------------------------------

class ScheduleDialUpTest : public ScheduleServerTest {
 protected:
  ScheduleDialUpTest() {
    test::useDialUpDaemon(root.path());
    RegWriteInteger("RAS", "Active", 1);
    RegWriteString("RAS", "Entry", "provider");
    RegWriteString("RAS", "RASUser", "dialer");
    RegWriteString("RAS", "Password", "secret");
  }
  void Peer(const std::string& behaviour) {
    test::writeFile(root.path() / "peers" / "provider", "# the provider\n" + behaviour);
  }
  // Runs one pass (CheckNow) and ends the thread.
  void OnePass(const std::function<void()>& during = {}) {
    CheckNow = true;
    TScheduleServer server({[&] {
                              ++sent;
                              linkUpWhileSending = !platform::RasEnumConnections().empty();
                              if (during) during();
                            },
                            [&] { ++polled; }},
                           Clock());
    // The pass has ended (a stop would end it where it stands): its cycle
    // goes to rest, or the next cycle begins.
    ASSERT_TRUE(eventually([&] {
      return server.Passes() == 1 && !CheckNow.load() && (server.Rests() >= 1 || server.Cycles() >= 2);
    }, 60s));
    server.Stop();
    ASSERT_TRUE(server.Join(60s));
  }
  bool linkUpWhileSending = false;
};

TEST_F(ScheduleDialUpTest, DialsForThePassAndHangsUpAfterIt) {
  Peer("");
  OnePass();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_TRUE(linkUpWhileSending);
  EXPECT_TRUE(eventually([] { return platform::RasEnumConnections().empty(); }, kHang));
  EXPECT_EQ(countLogLines(kLogISP, "DUN Status: Dialed succesfully."), 1u);
  EXPECT_NE(test::readFile(root.path() / "run" / "standin-provider.options").find("dialer"), std::string::npos);
}

TEST_F(ScheduleDialUpTest, AnExistingLinkIsUsedAndLeftUp) {
  Peer("");
  platform::HRASCONN handle = 0;
  ASSERT_EQ(platform::RasDial({"provider", "dialer", "secret", ""}, handle), 0u);
  OnePass();
  EXPECT_EQ(countLogLines(kLogISP, "Using existing DUN connection."), 1u);
  ASSERT_EQ(platform::RasEnumConnections().size(), 1u);
  EXPECT_EQ(platform::RasEnumConnections()[0].handle, handle);
  platform::RasHangUp(handle);
}

TEST_F(ScheduleDialUpTest, AFailedDialSkipsTheRestOfThePass) {
  Peer("# standin: exit=8\n");
  OnePass();
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(polled.load(), 0);
  const std::string text = platform::RasGetErrorString(platform::kRasDaemonBase + 8);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(countLogLines(kLogISP, "DUN Error: " + text), 2u);
  EXPECT_EQ(countLogLines(kLogISP, text), 1u);
  EXPECT_TRUE(platform::RasEnumConnections().empty());
}

TEST_F(ScheduleDialUpTest, AMissingDaemonIsAFailedLoad) {
  test::useDialUpDaemon(root.path(), root.path() / "no-such-daemon");
  OnePass();
  EXPECT_EQ(sent.load(), 0);
  // Logged by the load, once more by the dial's last handler, and by the
  // pass as the bare text of the error.
  EXPECT_EQ(countLogLines(kLogISP, "DUN Error: Failed to load RAS - 2"), 2u);
  EXPECT_EQ(countLogLines(kLogISP, "DUN Error: DUN Error: Failed to load RAS - 2"), 1u);
}

TEST_F(ScheduleDialUpTest, InactiveDialUpTouchesNoLink) {
  RegWriteInteger("RAS", "Active", 0);
  Peer("");
  OnePass();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_FALSE(linkUpWhileSending);
}

}  // namespace
}  // namespace qp
