// The dial-up networking component over the link layer, with the stand-in
// daemon (tests/platform/standin-pppd): the applet's test for dial-up
// networking, the service check with its error boxes, dialling and hanging
// up, taking over a link that is up and leaving it up, a failing dial, and
// the socket component dialling before it connects.
#include <gtest/gtest.h>

#include "base/QelSocket.h"
#include "inet/AgRas.h"
#include "inet/AgSocket.h"
#include "platform/MessageBox.h"
#include "tests/platform/StandInDaemon.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TagRasTest : public testing::Test {
 protected:
  void SetUp() override {
    test::useDialUpDaemon(root_.path());
    fs::remove(peers_);  // no entries until a test makes one
    // Each box's text goes into boxes_ and the answer is IDOK, so tests compare the exact messages
    // with no user present.
    platform::setMessageBoxPresenter([this](const std::string& Text, const std::string&, unsigned) {
      boxes_.push_back(Text);
      return platform::IDOK;
    });
  }
  void TearDown() override {
    platform::setMessageBoxPresenter({});
    // Hangs up every link still up, including one dialled directly and left up by
    // TakesOverALinkThatIsUpAndLeavesItUp, so no link carries into the next test.
    for (const auto& link : platform::RasEnumConnections()) platform::RasHangUp(link.handle, 30s);
  }
  void Entry(const std::string& Name, const std::string& Behaviour = "") {
    fs::create_directories(peers_);
    test::writeFile(peers_ / Name, "noauth\n" + Behaviour);
  }

  test::TempMachineRoot root_;
  // Built from root_, so root_ must stay declared above it: members are initialized in declaration
  // order.
  const fs::path peers_ = root_.path() / "peers";
  std::vector<std::string> boxes_;
};

// With no entries, SetService shows the detection box and leaves Service empty, so Connect has
// nothing to dial.
TEST_F(TagRasTest, WithoutDialUpNetworking) {
  TagRas ras;
  EXPECT_FALSE(ras.HasEntries());
  EXPECT_TRUE(ras.Entries().empty());
  ras.SetService("isp");
  EXPECT_EQ(boxes_, std::vector<std::string>{"TagRas component was unable to detect\rRAS on your system."});
  EXPECT_EQ(ras.Service(), "");
  ras.Connect();  // nothing to dial
  EXPECT_FALSE(ras.Connected());
}

TEST_F(TagRasTest, ServiceMustBeAnEntry) {
  Entry("isp");
  TagRas ras;
  ras.SetService("isp");
  EXPECT_EQ(ras.Service(), "isp");
  // An unknown name does not keep the earlier valid "isp"; Service becomes empty.
  ras.SetService("other");
  EXPECT_EQ(boxes_, std::vector<std::string>{"Invalid service name"});
  EXPECT_EQ(ras.Service(), "");
}

TEST_F(TagRasTest, DialsAndHangsUp) {
  Entry("isp");
  TagRas ras;
  ras.SetService("isp");
  ras.Password = "pw";
  std::vector<std::string> statuses;
  int disconnected = 0;
  ras.OnStatusChange = [&](TagRas&, const std::string& Status) { statuses.push_back(Status); };
  ras.OnDisconnected = [&](TagRas&) { ++disconnected; };
  ras.Connect();
  EXPECT_TRUE(ras.Connected());
  EXPECT_TRUE(ras.DialledHere());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Opening port...", "Connected."}));
  ASSERT_EQ(platform::RasEnumConnections().size(), 1u);
  ras.Disconnect();
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(ras.Connected());
  EXPECT_TRUE(platform::RasEnumConnections().empty());
}

TEST_F(TagRasTest, TakesOverALinkThatIsUpAndLeavesItUp) {
  Entry("isp");
  platform::HRASCONN other = 0;
  // A return of 0 is success; this link belongs to no TagRas.
  ASSERT_EQ(platform::RasDial({"isp", "", "", ""}, other), 0u);
  TagRas ras;
  ras.SetService("isp");
  int disconnected = 0;
  ras.OnDisconnected = [&](TagRas&) { ++disconnected; };
  // Connect finds the link that is already up and takes its handle instead of dialling.
  ras.Connect();
  EXPECT_TRUE(ras.Connected());
  EXPECT_FALSE(ras.DialledHere());
  EXPECT_EQ(ras.Handle(), other);
  ras.Disconnect();
  // Disconnect neither hangs up a link it did not dial nor fires OnDisconnected.
  EXPECT_EQ(disconnected, 0);
  std::uint32_t state = 0;
  EXPECT_EQ(platform::RasGetConnectStatus(other, state), 0u);
  EXPECT_EQ(state, platform::kRasConnected);
}

TEST_F(TagRasTest, FailedDialRaisesWithTheText) {
  Entry("isp", "# standin: exit=8\n");
  TagRas ras;
  ras.SetService("isp");
  try {
    ras.Connect();
    ADD_FAILURE() << "no error";
  } catch (const ERASError& e) {
    // The daemon's exit status 8 arrives offset by kRasDaemonBase.
    EXPECT_EQ(e.Code(), platform::kRasDaemonBase + 8);
    EXPECT_STREQ(e.what(), "The connect script failed");
  }
  EXPECT_FALSE(ras.Connected());
  // A code with no known text gets the generic message with its number.
  EXPECT_STREQ(ERASError(9999).what(), "RAS error no 9999");
}

TEST_F(TagRasTest, SocketDialsBeforeConnectingAndHangsUpAfter) {
  Entry("isp");
  TQelSocket listener;
  // Port 0 lets the system pick a free port, read back with LocalPort.
  ASSERT_TRUE(listener.Listen(0, false));
  TagRas ras;
  ras.SetService("isp");
  TagSocket socket;
  socket.SetWinsockLoaded(true);
  socket.Server = "127.0.0.1:" + std::to_string(listener.LocalPort());
  socket.RAS = &ras;
  // With RAS set, Connect dials first; Disconnect below hangs that link up again.
  socket.Connect();
  EXPECT_TRUE(ras.Connected());
  socket.OpenConnection();
  socket.Disconnect();
  EXPECT_FALSE(ras.Connected());
  EXPECT_TRUE(platform::RasEnumConnections().empty());
}

}  // namespace
}  // namespace qp
