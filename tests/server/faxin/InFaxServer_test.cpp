// The service's start and stop routines in this process, against the
// spandsp software modem on a pseudo-terminal: START and STOP from several
// threads at once (admin sessions and the schedule server) leave one
// service or none, never a port held by a service that STATE calls
// stopped; a START while it runs is refused; the shutdown's join ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "server/faxin/InFaxServer.h"
#include "server/host/ServerControl.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/server/MailServerFixture.h"
#include "tests/server/faxin/PortLock.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PortFree;


class InFaxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QP_REQUIRE_PEER(test::FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
    test::enableLog(kLogFAX);
    fs::create_directories(root.path() / "com");
    fs::create_directories(root.path() / "windows");
    test::writeFile(root.path() / "windows" / "QKMODEM.INI",
                    "[Index]\r\nSoft Modem=#\r\n[Defaults]\r\n_Entries=1\r\n[Soft Modem]\r\n"
                    "InitCmd=ATZ^M\r\nLockDTE=TRUE\r\nDefaultBaud=19200\r\n");
    RegWriteString("FAX", "Fax Modem Type", "Soft Modem");
    settings().FaxPort = 4;
    settings().DataPath = dir.path().string() + "/";
    modem = std::make_unique<test::FaxPeerProcess>(
        std::vector<std::string>{"--receive", (dir.path() / "unused.tif").string(), "--timeout", "300"});
    ASSERT_TRUE(modem->Ready()) << modem->Output();
    fs::create_symlink(modem->Pty(0), root.path() / "com" / "COM4");
  }
  void TearDown() override {
    EXPECT_TRUE(JoinInFaxServer(40s));
    EXPECT_FALSE(InFaxRunning.load());
    settings().FaxPort = 0;
  }

  test::TempMachineRoot root;
  test::TempDir dir;
  std::unique_ptr<test::FaxPeerProcess> modem;
};

TEST_F(InFaxServerTest, StartAndStopFromManyThreadsLeaveOneServiceOrNone) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2; ++i) (t + i) % 2 == 0 ? (void)StartInFaxServer() : StopInFaxServer();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(InFaxRunning.load(), !PortFree(modem->Pty(0)));

  StartInFaxServer();
  EXPECT_TRUE(InFaxRunning.load());
  EXPECT_FALSE(PortFree(modem->Pty(0)));
  std::size_t refused = test::countLogLines(kLogFAX, "START ignored: the Incoming Fax Server is already running.");
  EXPECT_EQ(StartInFaxServer(), "START ignored: the Incoming Fax Server is already running.");
  EXPECT_EQ(test::countLogLines(kLogFAX, "START ignored: the Incoming Fax Server is already running."),
            refused + 1);
  EXPECT_TRUE(InFaxRunning.load());

  StopInFaxServer();
  EXPECT_FALSE(InFaxRunning.load());
  EXPECT_TRUE(PortFree(modem->Pty(0)));
  StopInFaxServer();  // not running: nothing
  EXPECT_FALSE(InFaxRunning.load());
}

TEST_F(InFaxServerTest, TheShutdownJoinEndsARunningService) {
  StartInFaxServer();
  ASSERT_TRUE(InFaxRunning.load());
  EXPECT_TRUE(JoinInFaxServer(40s));
  EXPECT_FALSE(InFaxRunning.load());
  EXPECT_TRUE(PortFree(modem->Pty(0)));
}

}  // namespace
}  // namespace qp
