// Outbound delivery against real peers on loopback: dnsmasq gives the MX
// answers, the exchangers are recording aiosmtpd servers and Postfix's
// smtp-sink on port 25 of addresses of their own, and the exchange names
// resolve through a hosts file of this test in a mount namespace of its
// own.  Each case queues records in a fresh store, runs one
// SendOutgoingMail and looks at what the peers received, the recipient
// lines and the failure notices.
#include <gtest/gtest.h>

#include <future>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "mail/Message.h"
#include "server/outbound/OutboundDelivery.h"
#include "store/OutgoingRecordWriter.h"
#include "store/StoreLines.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"
#include "tests/server/StallingPeer.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Record;

constexpr const char* kSender = "carol@example.com";

std::string InternetLine(const std::string& address, const std::string& sendType = "Main") {
  return MakeRecipientLine("", sendType, "", "Ready", "Internet", address, "");
}
std::string LocalLine(const std::string& address) {
  return MakeRecipientLine("", "Main", "", "Ready", "Internet", address, "DW");
}

class OutboundTest : public ::testing::Test {
 protected:
  OutboundTest() : store({"example.com"}, {{kSender, "pw"}, {"alice@example.com", "pw"}}) {
    // Fetched before the names of this test hide the machine's own.
    postfixTools = test::PostfixTools();
    CaptureArgumentText("");
    LoadSettings();
    test::enableLog(kLogISP);
    dns = test::ownLoopback(2);
    RegWriteInteger("ISP", "ISP Direct MX", 1);
    RegWriteString("ISP", "Name Server IP", dns);
    RegWriteInteger("ISP", "ISP SMTP TIMEOUT", 5);
    test::PrivateNames::instance().set({{"mx1.alpha.test", Peer(3)},
                                        {"mx0.alpha.test", Peer(4)},
                                        {"mx2.alpha.test", Peer(5)},
                                        {"mx.beta.test", Peer(6)},
                                        {"mx.gamma.test", Peer(7)},
                                        {"mx.delta.test", Peer(8)},
                                        {"nomx.test", Peer(9)},
                                        {"mx.down.test", Peer(10)},
                                        {"relay.isp.test", Peer(11)}},
                                       dns);
    dnsmasq = test::StartDnsmasq(dns, {"--mx-host=alpha.test,mx2.alpha.test,30",
                                       "--mx-host=alpha.test,mx1.alpha.test,10",
                                       "--mx-host=alpha.test,mx0.alpha.test,5",
                                       "--mx-host=beta.test,mx.beta.test,10",
                                       "--mx-host=gamma.test,mx.gamma.test,10",
                                       "--mx-host=delta.test,mx.delta.test,10",
                                       "--mx-host=down.test,mx.down.test,10",
                                       "--mx-host=nullmx.test,.,0",
                                       "--host-record=nomx.test," + Peer(9)});
  }
  ~OutboundTest() override {
    if (HasFailure()) test::PrintIspLog();
  }
  static std::string Peer(int n) { return test::ownLoopback(n); }
  fs::path Out(const std::string& name) { return work.path() / name; }
  void Exchanger(int n, const std::string& name, const std::vector<std::string>& options = {}) {
    peers.push_back(test::StartMxServer(Peer(n), Out(name), options));
  }

  // Queues an outgoing record as the SMTP server writes it; the body in
  // the form it came over the wire.
  int Queue(const std::vector<std::string>& torec, const std::string& subject = "Quarterly figures",
            const std::vector<std::string>& body = {"Hello,", "..dot first", "...two dots", "bye", "..", "."}) {
    TOutgoingRecord record;
    record.id = NextCounterID(store.dataPath(), kMessagesCounter);
    record.frid = kSender;
    record.frname = "Carol";
    record.subject = subject;
    record.message = JoinMemoLinesCrLf(body);
    record.torec = JoinMemoLinesCrLf(torec);
    TOutgoingRecordWriter writer;
    writer.Store(store.dataPath(), record);
    return record.id;
  }
  Record Get(int id) {
    for (const Record& r : store.messages())
      if (r.at("ID") == std::to_string(id)) return r;
    throw std::runtime_error("no record " + std::to_string(id));
  }
  std::vector<std::string> Lines(int id) { return SplitMemoLines(Get(id).at("TOREC")); }
  std::vector<Record> Notices() {
    std::vector<Record> found;
    for (const Record& r : store.messages())
      if (r.at("INOUT") == "In" && r.at("TOID") == kSender) found.push_back(r);
    return found;
  }
  static std::string Status(const std::string& line) { return SplitTabFields(line).at(3); }

  fs::path postfixTools;
  test::MailServer store;
  test::TempDir work;
  std::string dns;
  std::unique_ptr<test::ChildProcess> dnsmasq;
  std::vector<std::unique_ptr<test::ChildProcess>> peers;
};

TEST_F(OutboundTest, ExchangersAreTriedByPreferenceAndGetTheMessageAsSent) {
  Exchanger(3, "mx1");
  Exchanger(5, "mx2");  // pref 30: must not be used
  const int id = Queue({InternetLine("ann@alpha.test"), InternetLine("bert@ALPHA.test", "CC"),
                        InternetLine("cleo@alpha.test", "BCC")});
  SendOutgoingMail();

  const auto received = test::ReceivedMessages(Out("mx1"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(test::ReceivedMessages(Out("mx2")).empty());
  EXPECT_EQ(test::readFile(Out("mx1") / "msg-0.env"),
            "MAIL carol@example.com\nRCPT ann@alpha.test\nRCPT bert@ALPHA.test\nRCPT cleo@alpha.test\n");
  const std::string session = test::readFile(Out("mx1") / "session.log");
  EXPECT_NE(session.find("MAIL FROM:<carol@example.com>\n"), std::string::npos) << session;
  EXPECT_NE(session.find("RCPT TO:<ann@alpha.test>\n"), std::string::npos) << session;

  const std::string& text = received[0];
  for (const char* header : {"\r\nSubject:", "\r\nDate:", "\r\nMessage-ID:", "\r\nMailer: Tarvel Quillpost"})
    EXPECT_NE(text.find(header), std::string::npos) << header << "\n" << text;
  EXPECT_EQ(text.find("cleo@alpha.test"), std::string::npos) << "BCC shows";
  // The body reaches the exchanger exactly as the sender wrote it.
  TmsMessage parsed;
  std::istringstream source(text);
  parsed.LoadFromStream(source);
  EXPECT_EQ(parsed.Body(), (std::vector<std::string>{"Hello,", ".dot first", "..two dots", "bye", "."})) << text;
  EXPECT_EQ(parsed.Sender().Address(), kSender);
  EXPECT_EQ(parsed.Subject(), "Quarterly figures");

  for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << line;
  EXPECT_EQ(Get(id).at("STATUS"), "0");
  EXPECT_GE(test::countLogLines(kLogISP, "mx0.alpha.test. not reachable."), 1u);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(OutboundTest, ARefusedRecipientIsABadAddressWithANoticeOfItsOwn) {
  Exchanger(6, "beta", {"--refuse-rcpt", "nobody"});
  const int id = Queue({InternetLine("dora@beta.test"), InternetLine("nobody@beta.test"),
                        InternetLine("emil@beta.test", "CC")});
  SendOutgoingMail();
  const auto lines = Lines(id);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Status(lines[0]), "Sent");
  EXPECT_EQ(Status(lines[1]), "Bad Address");
  EXPECT_EQ(Status(lines[2]), "Sent");
  EXPECT_EQ(test::ReceivedMessages(Out("beta")).size(), 1u);
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].at("SUBJECT"), "Outgoing message error.");
  EXPECT_EQ(notices[0].at("FRID"), "quillpost");
  const std::string body = notices[0].at("MESSAGE");
  EXPECT_NE(body.find("you.\r\nnobody@beta.test\r\nwas not accepted"), std::string::npos) << body;
  EXPECT_EQ(body.find("\n\r"), std::string::npos) << "lines joined LF CR";
  EXPECT_NE(body.find("Message subject is:Quarterly figures\r\nMessage content is:\r\nHello,\r\n"),
            std::string::npos) << body;
}

// What an exchanger answers decides the group's recipient lines and the
// whole-message notice.
TEST_F(OutboundTest, RefusalsAfterTheRecipientsFailTheGroup) {
  const fs::path tools = postfixTools;
  QP_REQUIRE_PEER(!tools.empty(), "Postfix's smtp-sink");
  peers.push_back(test::StartSmtpSink(tools, Peer(7), {}, {"-r", "."}));  // 4xx after the data
  peers.push_back(test::StartSmtpSink(tools, Peer(8), {}, {"-f", "."}));  // 5xx after the data
  Exchanger(6, "beta", {"--mail-reply", "553 5.1.8 sender 25 rejected"});
  const int gamma = Queue({InternetLine("a@gamma.test"), InternetLine("b@gamma.test")});
  const int delta = Queue({InternetLine("c@delta.test")});
  const int beta = Queue({InternetLine("d@beta.test")});
  SendOutgoingMail();
  // A 4xx after the data defers the message: its recipients wait.
  for (const std::string& line : Lines(gamma)) EXPECT_EQ(Status(line), "Ready") << line;
  for (int id : {delta, beta})
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Failed") << id << ": " << line;
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  std::string all;
  for (const Record& notice : notices) all += notice.at("MESSAGE") + "\n--\n";
  EXPECT_EQ(all.find("The error is:\r\nFatal error:message level: 4"), std::string::npos) << all;
  EXPECT_NE(all.find("The error is:\r\nFatal error:message level: 5"), std::string::npos) << all;
  EXPECT_NE(all.find("Fatal error:message level:Abnormal reply from mx.beta.test.:553 5.1.8 sender 25 rejected"),
            std::string::npos) << all;
}

TEST_F(OutboundTest, AServerThatDropsTheDataLeavesTheRecipientsWaiting) {
  QP_REQUIRE_PEER(!postfixTools.empty(), "Postfix's smtp-sink");
  peers.push_back(test::StartSmtpSink(postfixTools, Peer(7), {}, {"-q", "."}));  // hangs up after the data
  const int id = Queue({InternetLine("a@gamma.test"), InternetLine("b@gamma.test")});
  SendOutgoingMail();
  for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Ready") << line;
  EXPECT_EQ(Get(id).at("STATUS"), "1");
  EXPECT_TRUE(Notices().empty());
}

// A refusal of DATA or of the data ends the recipients the server had
// accepted as it says: 5xx fails them with a notice, 4xx leaves them Ready
// for the next pass without one.  Nothing was delivered either way.
TEST_F(OutboundTest, ADataRefusalEndsTheAcceptedRecipientsAsItSays) {
  const struct {
    const char* option;
    const char* reply;
    const char* status;
    const char* notice;  // a part of the notice's text; empty for none
  } cases[] = {
      {"--data-command-reply", "554 5.3.0 no data today", "Failed",
       "Fatal error:message level:DATA command not accepted: 554 5.3.0 no data today"},
      {"--data-command-reply", "451 4.3.0 try later", "Ready", ""},
      {"--data-reply", "554 5.6.0 content refused", "Failed", "Fatal error:message level: 554 5.6.0 content refused"},
      {"--data-reply", "452 4.3.1 out of room", "Ready", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.reply);
    peers.clear();
    Exchanger(6, "beta", {c.option, c.reply});
    const int id = Queue({InternetLine("dora@beta.test"), InternetLine("emil@beta.test")});
    SendOutgoingMail();
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), c.status) << line;
    EXPECT_TRUE(test::ReceivedMessages(Out("beta")).empty());
    std::string all;
    for (const Record& notice : Notices())
      if (notice.at("MESSAGE").find(c.reply) != std::string::npos) all += notice.at("MESSAGE");
    if (*c.notice == '\0')
      EXPECT_EQ(all, "");
    else
      EXPECT_NE(all.find(c.notice), std::string::npos) << all;
  }
}

// A reply of up to a hundred lines is read whole; a longer one is refused
// as abnormal, so that its rest is never taken for the next reply.
TEST_F(OutboundTest, RecipientRepliesOfManyLines) {
  const struct {
    int lines;
    const char* status;
    std::size_t delivered;
  } cases[] = {{100, "Sent", 1}, {150, "Failed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    peers.clear();
    fs::remove_all(Out("beta"));
    Exchanger(6, "beta", {"--rcpt-lines", std::to_string(c.lines)});
    const int id = Queue({InternetLine("dora@beta.test")});
    SendOutgoingMail();
    EXPECT_EQ(Status(Lines(id).at(0)), c.status);
    EXPECT_EQ(test::ReceivedMessages(Out("beta")).size(), c.delivered);
  }
  std::string all;
  for (const Record& notice : Notices()) all += notice.at("MESSAGE");
  EXPECT_NE(all.find("Fatal error:message level:Abnormal reply from mx.beta.test.:250-recipient line 100"),
            std::string::npos) << all;
}

TEST_F(OutboundTest, AGreetingOfManyLinesIsAccepted) {
  Exchanger(6, "beta", {"--greeting-lines", "4"});
  const int id = Queue({InternetLine("dora@beta.test")});
  SendOutgoingMail();
  EXPECT_EQ(Status(Lines(id).at(0)), "Sent");
  EXPECT_EQ(test::ReceivedMessages(Out("beta")).size(), 1u);
}

TEST_F(OutboundTest, DomainsWithoutUsableExchangers) {
  Exchanger(9, "nomx");
  const int noMx = Queue({InternetLine("fay@nomx.test")});
  const int nullMx = Queue({InternetLine("gus@nullmx.test")});
  const int unknown = Queue({InternetLine("hal@nxdomain.test")});
  const int noAt = Queue({InternetLine("just-a-name")});
  SendOutgoingMail();
  // No MX: the domain itself takes the mail.
  EXPECT_EQ(Status(Lines(noMx).at(0)), "Sent");
  EXPECT_EQ(test::ReceivedMessages(Out("nomx")).size(), 1u);
  // A null MX fails at once, a domain the name server does not know too.
  EXPECT_EQ(Status(Lines(nullMx).at(0)), "Failed");
  EXPECT_EQ(Status(Lines(unknown).at(0)), "Failed");
  EXPECT_EQ(Status(Lines(noAt).at(0)), "Bad Address");
  std::string all;
  for (const Record& notice : Notices()) all += notice.at("MESSAGE");
  EXPECT_NE(all.find("Fatal error:domain level:domain name nxdomain.test not supported by any of its "
                     "authoritative servers."),
            std::string::npos) << all;
  EXPECT_NE(all.find("Fatal error:domain level:domain name nullmx.test"), std::string::npos) << all;
}

TEST_F(OutboundTest, UnreachableExchangersLeaveTheRecordForTheNextPass) {
  Exchanger(3, "mx1");
  const int id = Queue({InternetLine("ida@down.test"), InternetLine("jo@alpha.test"), LocalLine("alice@example.com")});
  SendOutgoingMail();
  const auto lines = Lines(id);
  ASSERT_EQ(lines.size(), 3u);
  // The local line first, then the Internet lines of this pass.
  EXPECT_EQ(SplitTabFields(lines[0]).at(5), "alice@example.com");
  for (const std::string& line : lines) EXPECT_EQ(Status(line), "Ready") << line;
  EXPECT_EQ(Get(id).at("STATUS"), "1");
  EXPECT_TRUE(test::ReceivedMessages(Out("mx1")).empty()) << "later groups wait";
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(test::countLogLines(kLogISP, "Fatal error:system level No mail server are reachable for this domain."),
            1u);
}

TEST_F(OutboundTest, RecordsWithOnlyLocalRecipientsAreLeftAlone) {
  const int id = Queue({LocalLine("alice@example.com")});
  const Record before = Get(id);
  SendOutgoingMail();
  EXPECT_EQ(Get(id), before);
}

TEST_F(OutboundTest, TheRelayTakesEveryDomainInASessionOfItsOwn) {
  RegWriteInteger("ISP", "ISP Direct MX", 0);
  RegWriteString("ISP", "SMTP Host", "relay.isp.test");
  Exchanger(11, "relay");
  const int id = Queue({InternetLine("kim@alpha.test"), InternetLine("lou@beta.test"), InternetLine("max@Alpha.test")});
  SendOutgoingMail();
  for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << line;
  ASSERT_EQ(test::ReceivedMessages(Out("relay")).size(), 2u);
  EXPECT_EQ(test::readFile(Out("relay") / "msg-0.env"),
            "MAIL carol@example.com\nRCPT kim@alpha.test\nRCPT max@Alpha.test\n");
  EXPECT_EQ(test::readFile(Out("relay") / "msg-1.env"), "MAIL carol@example.com\nRCPT lou@beta.test\n");
}

// An exchanger or relay that stops reading after 354 cannot hold the pass:
// the send gives up after the connect time-out without progress, the
// failure is logged, and the recipients wait for the next pass without a
// notice (the message was never taken).
TEST_F(OutboundTest, AServerThatStopsReadingTheDataCannotHoldThePass) {
  const struct {
    const char* title;
    bool relay;
    int peer;
    const char* address;
  } cases[] = {{"exchanger", false, 8, "kim@delta.test"}, {"relay", true, 11, "kim@alpha.test"}};
  RegWriteInteger("ISP", "ISP SMTP TIMEOUT", 2);
  std::vector<std::string> body;
  for (int i = 0; i < 100000; ++i) body.push_back(std::string(78, 'b'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RegWriteInteger("ISP", "ISP Direct MX", c.relay ? 0 : 1);
    RegWriteString("ISP", "SMTP Host", "relay.isp.test");
    auto peer = std::make_unique<test::StallingSmtpPeer>(Peer(c.peer), 25,
                                                         test::StallingSmtpPeer::Mode::kStopsReadingAfter354);
    const int id = Queue({InternetLine(c.address)}, "big", body);
    const std::size_t before = test::recentLog(kLogISP).size();
    auto pass = std::async(std::launch::async, [] { SendOutgoingMail(); });
    const bool ended = pass.wait_for(60s) == std::future_status::ready;
    peer.reset();  // a pass still waiting is released by the reset
    pass.get();
    EXPECT_TRUE(ended) << "the pass waited for the peer to go";
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Ready") << line;
    EXPECT_EQ(Get(id).at("STATUS"), "1");
    EXPECT_TRUE(Notices().empty());
    const std::string log = test::recentLog(kLogISP).substr(before);
    EXPECT_NE(log.find("timed out: the server takes nothing (10060)"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qp
