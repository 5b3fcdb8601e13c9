// StoreMessage with the router installed: every stored copy is routed (the
// copies of a forwarding list for the mailbox the message was addressed
// to), and a copy whose routing fails is stored all the same.
#include <gtest/gtest.h>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "server/routing/Routing.h"
#include "store/TVMailBox.h"
#include "tests/inet/InetPeers.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

// Each test starts with routing switched on and the mail server set to the loopback address; each
// test sets the port itself.
class RoutedStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // File logging for kLogISP is on so that recentLog can find the routing error in the second
    // test.
    RegWriteInteger(kLogISP, std::string(kLogISP) + " Log to file", 1);
    RegWriteString("ISP", "Route to other SMTP Server", "1");
    RegWriteString("ISP", "SMTP Server to route mail to", "127.0.0.1");
    RegWriteInteger("ISP", "Route to timeout", 30);  // only a hang reaches it
    SetCopyRouter(&RouteStoredCopy);
  }
  void TearDown() override {
    // The router is removed before the base teardown, so it is not left installed for tests that
    // follow.
    SetCopyRouter(nullptr);
    StoreTest::TearDown();
  }

  void storeForAlice() {
    // The spool file keeps its end mark, and the refused-routing test expects that text unchanged
    // in the stored copy.
    writeFile(spool() / "77", "Subject: forwarded\r\n\r\nbody\r\n.\r\n");
    TTVMailBox box;
    TTVMsg& m = box.New();
    m.TOID = "alice@example.com";
    m.FRID = "dan@example.org";
    m.SUBJECT = "forwarded";
    m.PATTERNMSGFILE = (spool() / "77").string();
    m.StoreMessage();
  }
};

TEST_F(RoutedStoreTest, EveryCopyOfAForwardingListIsRoutedForTheAddressedMailbox) {
  // Alice's MMEMO holds two CRLF-separated addresses, so storing yields two In records, one per
  // listed address, in list order.
  setMailboxField("alice@example.com", "MMEMO", "bob@example.com\r\ncarol@example.com\r\n");
  TempDir out;
  const int port = reserveLoopbackPort();
  ChildProcess peer({"/usr/bin/python3", peerScript("smtpserver.py").string(), "127.0.0.1",
                     std::to_string(port), out.path().string()});
  ASSERT_TRUE(waitForOutput(peer, "ready") && waitForPort(port)) << peer.output();
  RegWriteInteger("ISP", "Route to Port", port);
  storeForAlice();

  auto in = records("In");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
  EXPECT_EQ(in[1].at("TOID"), "carol@example.com");
  for (int n : {0, 1})
    EXPECT_EQ(readFile(out.path() / ("msg-" + std::to_string(n) + ".eml")),
              "Subject: forwarded\r\n\r\nbody\r\n");
  // Both sessions name alice as RCPT, not bob or carol. DATA counts 28 bytes, which is "Subject:
  // forwarded" (18) plus CRLF, an empty line's CRLF, and "body" plus CRLF, without the end mark.
  EXPECT_EQ(readFile(out.path() / "session.log"),
            "HELO Quillpost\nMAIL dan@example.org\nRCPT alice@example.com\nDATA 28 bytes\n"
            "HELO Quillpost\nMAIL dan@example.org\nRCPT alice@example.com\nDATA 28 bytes\n");
}

TEST_F(RoutedStoreTest, ACopyWhoseRoutingFailsIsStoredAllTheSame) {
  // The reserved port has no listener, so connecting fails and routing reports the server as
  // unavailable.
  RegWriteInteger("ISP", "Route to Port", reserveLoopbackPort());  // nothing listens
  storeForAlice();
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "alice@example.com");
  EXPECT_EQ(readFile(spool() / in[0].at("ID")), "Subject: forwarded\r\n\r\nbody\r\n.\r\n");
  EXPECT_NE(recentLog(kLogISP)
                .find("Error routing incoming msg: Target SMTP server for routing unavailable."),
            std::string::npos);
}

}  // namespace
}  // namespace qp::test
