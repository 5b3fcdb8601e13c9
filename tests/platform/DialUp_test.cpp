// The dial-up layer with a stand-in daemon (tests/platform/standin-pppd)
// in place of pppd: entries from the peers folder, dialling with the
// credentials kept off the command line, the daemon's exit codes as
// result codes, connections found by their pid files, a link that drops,
// taking down a link within a bound.  No serial device is touched.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/DialUp.h"
#include "tests/platform/StandInDaemon.h"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DialUpTest : public testing::Test {
 protected:
  void SetUp() override { test::useDialUpDaemon(root_.path()); }
  void TearDown() override {
    // Hangs up whatever a test left connected, each within 5 seconds, so no daemon outlives its
    // test.
    for (const RasConnection& link : RasEnumConnections()) RasHangUp(link.handle, 5s);
  }
  void Entry(const std::string& Name, const std::string& Behaviour = "") {
    test::writeFile(peers_ / Name, "/dev/ttyS0 115200\nnoauth\n" + Behaviour);
  }
  // The status call's return code is ignored, and state starts at 0, so a failed query returns 0
  // here.
  static std::uint32_t State(HRASCONN Handle) {
    std::uint32_t state = 0;
    RasGetConnectStatus(Handle, state);
    return state;
  }

  test::TempMachineRoot root_;
  const fs::path peers_ = root_.path() / "peers";
  const fs::path run_ = root_.path() / "run";
};

TEST_F(DialUpTest, EntriesAreThePeersFiles) {
  Entry("provider-b");
  Entry("provider-a");
  Entry(".provider-c");
  Entry("provider-b~");
  // Names starting with a dot and names ending in '~' are not entries, and the list comes back
  // sorted.
  EXPECT_EQ(RasEnumEntries(), (std::vector<std::string>{"provider-a", "provider-b"}));
  fs::remove_all(peers_);
  // A missing peers folder gives an empty list rather than an error.
  EXPECT_TRUE(RasEnumEntries().empty());
}

TEST_F(DialUpTest, DialKeepsTheCredentialsOffTheCommandLineAndHangsUp) {
  Entry("isp");
  HRASCONN handle = 0;
  // The fields are entry, user, password and domain. The options file below shows the domain and
  // user joined as "WORK\ann", with the backslash doubled inside the quotes.
  ASSERT_EQ(RasDial({"isp", "ann", "s3cret pass", "WORK"}, handle), 0u);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(State(handle), kRasConnected);
  // The handle is the daemon's pid, so its /proc cmdline can be read. It must show the call but
  // not the password, which is passed only through the options file.
  const std::string cmdline = test::readFile("/proc/" + std::to_string(handle) + "/cmdline");
  EXPECT_NE(cmdline.find("call"), std::string::npos);
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_EQ(test::readFile(run_ / "standin-isp.options"), "user \"WORK\\\\ann\"\npassword \"s3cret pass\"\n");
  const std::vector<RasConnection> links = RasEnumConnections();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].entry, "isp");
  EXPECT_EQ(links[0].handle, handle);

  EXPECT_EQ(RasHangUp(handle), 0u);
  // After a hang-up the handle is unknown, so both a status query and a second hang-up report
  // kRasNoConnection.
  EXPECT_NE(State(handle), kRasConnected);
  EXPECT_TRUE(RasEnumConnections().empty());
  std::uint32_t state = 0;
  EXPECT_EQ(RasGetConnectStatus(handle, state), kRasNoConnection);
  EXPECT_EQ(RasHangUp(handle), kRasNoConnection);
}

TEST_F(DialUpTest, FailuresGiveResultCodesWithTexts) {
  Entry("refused", "# standin: exit=19\n# standin: delay=0.2\n");
  // Far longer than the bound, however slowly the machine runs.
  Entry("slow", "# standin: delay=120\n");
  HRASCONN handle = 0;
  EXPECT_EQ(RasDial({"refused", "ann", "bad", ""}, handle), kRasDaemonBase + 19);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(RasGetErrorString(kRasDaemonBase + 19), "The user name and password were refused by the remote computer");
  EXPECT_EQ(RasDial({"nowhere", "", "", ""}, handle), kRasEntryNotFound);
  // A name with path parts does not reach outside the peers folder.
  EXPECT_EQ(RasDial({"../peers", "", "", ""}, handle), kRasEntryNotFound);
  EXPECT_EQ(RasDial({"slow", "", "", ""}, handle, 1s), kRasDialTimedOut);
  EXPECT_EQ(RasGetErrorString(kRasDialTimedOut), "The point-to-point daemon gave no outcome in time");
  // A code with no known meaning gives an empty text.
  EXPECT_EQ(RasGetErrorString(9999), "");
  // Points the layer at a program that does not exist, so dialling fails to start and no
  // connection is left listed.
  test::useDialUpDaemon(root_.path(), root_.path() / "no-such-daemon");
  Entry("isp");
  EXPECT_EQ(RasDial({"isp", "", "", ""}, handle), kRasDaemonNotStarted);
  EXPECT_TRUE(RasEnumConnections().empty());
}

TEST_F(DialUpTest, DroppedLinkIsNoLongerConnected) {
  const fs::path drop = root_.path() / "drop-now";
  Entry("flaky", "# standin: drop-when=" + drop.string() + "\n");
  HRASCONN handle = 0;
  ASSERT_EQ(RasDial({"flaky", "", "", ""}, handle), 0u);
  EXPECT_EQ(State(handle), kRasConnected);
  test::writeFile(drop, "");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (State(handle) == kRasConnected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // A dropped link reads kRasDisconnected, not merely some state other than connected.
  EXPECT_EQ(State(handle), kRasDisconnected);
  EXPECT_TRUE(RasEnumConnections().empty());
}

TEST_F(DialUpTest, HangUpIsBoundedForADaemonThatIgnoresIt) {
  Entry("stubborn", "# standin: ignore-term=1\n");
  HRASCONN handle = 0;
  ASSERT_EQ(RasDial({"stubborn", "", "", ""}, handle), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RasHangUp(handle, 1s), kRasHangUpTimedOut);
  // Bounded: ended well before the daemon would have ended by itself,
  // which it never does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Even after the timed-out hang-up, the link must disappear from the list within 30 seconds.
  while (!RasEnumConnections().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(RasEnumConnections().empty());
}

}  // namespace
}  // namespace qp::platform
