// Outbound delivery against real peers on loopback: dnsmasq gives the MX
// answers, the exchangers are recording aiosmtpd servers and Postfix's
// smtp-sink on port 25 of addresses of their own, and the exchange names
// resolve through a hosts file of this test in a mount namespace of its
// own.  Each case queues records in a fresh store, runs one
// SendOutgoingMail and looks at what the peers received, the recipient
// lines and the failure notices.  Temporary failures are run twice: a pass
// against the failing peer, then one against the peer recovered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "mail/Message.h"
#include "server/host/ServerControl.h"
#include "server/outbound/OutboundDelivery.h"
#include "store/StoreColumns.h"
#include "store/StoreTable.h"
#include "store/OutgoingRecordWriter.h"
#include "store/StoreDate.h"
#include "store/StoreLines.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"
#include "tests/server/StallingPeer.h"
#include "tests/support/SmallFileSystem.h"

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
                                        {"relay.isp.test", Peer(11)},
                                        {"mx.epsilon.test", Peer(15)}},
                                       dns);
    dnsmasq = test::StartDnsmasq(dns, {"--mx-host=alpha.test,mx2.alpha.test,30",
                                       "--mx-host=alpha.test,mx1.alpha.test,10",
                                       "--mx-host=alpha.test,mx0.alpha.test,5",
                                       "--mx-host=beta.test,mx.beta.test,10",
                                       "--mx-host=gamma.test,mx.gamma.test,10",
                                       "--mx-host=delta.test,mx.delta.test,10",
                                       "--mx-host=down.test,mx.down.test,10",
                                       "--mx-host=nullmx.test,.,0",
                                       "--host-record=nomx.test," + Peer(9),
                                       // no exchanger and no address
                                       "--txt-record=noaddr.test,no mail here",
                                       // no exchanger, an address where nothing listens
                                       "--host-record=hostdown.test," + Peer(14),
                                       "--mx-host=epsilon.test,mx.epsilon.test,10",
                                       // what the failing name servers are asked for
                                       "--mx-host=silent.test,mx.beta.test,10",
                                       "--mx-host=silent.second.test,mx.beta.test,10",
                                       "--mx-host=servfail.test,mx.beta.test,10",
                                       "--mx-host=rdlong.test,mx.beta.test,10",
                                       "--mx-host=nsdown.test,mx.beta.test,10",
                                       // exchangers whose addresses only the name server knows
                                       "--mx-host=zeta.test,mx0.zeta.test,5",
                                       "--mx-host=zeta.test,mx.zeta.test,10",
                                       "--host-record=mx.zeta.test," + Peer(16),
                                       "--log-queries", "--log-facility=" + Out("dnsmasq.log").string()});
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
            const std::vector<std::string>& body = {"Hello,", "..dot first", "...two dots", "bye", "..", "."},
            const std::string& received = StoreDateTextNow(), const std::vector<std::string>& attach = {}) {
    TOutgoingRecord record;
    record.dtrecstr = received;
    record.dtcmpstr = received;
    record.frid = kSender;
    record.frname = "Carol";
    record.subject = subject;
    record.message = JoinMemoLinesCrLf(body);
    record.torec = JoinMemoLinesCrLf(torec);
    record.attach = JoinMemoLinesCrLf(attach);
    return Put(record);
  }
  // Queues record under a new identifier.
  int Put(TOutgoingRecord record) {
    record.id = NextCounterID(store.dataPath(), kMessagesCounter);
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

// A message that names no sender: it goes out from the envelope sender the
// SMTP server kept with it, and a failure notice that has no one to go to
// is only logged; each recipient ends as its own server answered and the
// record leaves the queue once none of them waits.
TEST_F(OutboundTest, AMessageWithoutASenderGoesOutFromItsEnvelopeSender) {
  const struct {
    const char* trace;       // the header lines the record came with
    const char* mailFrom;    // what the exchangers get
    const char* envelope;    // as the exchanger records it
    std::size_t notices;     // stored for the sender
    const char* from;        // the From line of the copy
  } cases[] = {
      {"Return-Path: <alice@example.com>\r\nTo: a@beta.test, b@gamma.test\r\n", "alice@example.com",
       "alice@example.com", 1, "From:      <alice@example.com>\r\n"},
      // a record of old: no notice can be stored
      {"To: a@beta.test, b@gamma.test\r\n", "", "<>", 0, "From:      <>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    peers.clear();
    fs::remove_all(Out("beta"));
    fs::remove_all(Out("gamma"));
    Exchanger(6, "beta", {"--data-reply", "554 5.7.1 no thanks"});
    Exchanger(7, "gamma");
    TOutgoingRecord record;
    record.dtrecstr = record.dtcmpstr = StoreDateTextNow();
    record.subject = "No sender";
    record.message = "Hello\r\n.\r\n";
    record.trace = c.trace;
    record.torec = JoinMemoLinesCrLf({InternetLine("a@beta.test"), InternetLine("b@gamma.test")});
    const std::size_t noticesBefore = store.messages().size();
    const int id = Put(record);
    SendOutgoingMail();

    const auto lines = Lines(id);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Status(lines[0]), "Failed");
    EXPECT_EQ(Status(lines[1]), "Sent");
    EXPECT_EQ(Get(id).at("STATUS"), "0");
    ASSERT_EQ(test::ReceivedMessages(Out("gamma")).size(), 1u);
    EXPECT_EQ(test::readFile(Out("gamma") / "msg-0.env"),
              "MAIL " + std::string(c.envelope) + "\nRCPT b@gamma.test\n");
    const std::string copy = test::ReceivedMessages(Out("gamma"))[0];
    EXPECT_NE(copy.find(c.from), std::string::npos) << copy;
    EXPECT_NE(test::readFile(Out("beta") / "session.log").find("MAIL FROM:<" + std::string(c.mailFrom) + ">"),
              std::string::npos);
    EXPECT_EQ(store.messages().size() - noticesBefore - 1, c.notices);
  }
  EXPECT_EQ(test::countLogLines(kLogISP, "Failure notice for message", true), 1u);
}

// Every file under dir, with its path below dir.
std::vector<std::string> FilesUnder(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

// A message the SMTP server accepted from the null sender (a notice or a
// report itself) goes out from the null sender whatever its From says, and
// no failure of it causes a notice, local or remote: the failures are only
// logged, so two post offices can never bounce notices at each other.
TEST_F(OutboundTest, AMessageFromTheNullSenderGoesOutFromItAndCausesNoNotice) {
  const struct {
    const char* frid;  // the From of the message
  } cases[] = {{kSender}, {"mailer@remote.test"}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frid);
    peers.clear();
    fs::remove_all(Out("beta"));
    fs::remove_all(Out("gamma"));
    Exchanger(6, "beta", {"--refuse-rcpt", "nobody", "--data-reply", "554 5.6.0 content refused"});
    Exchanger(7, "gamma");
    TOutgoingRecord record;
    record.dtrecstr = record.dtcmpstr = StoreDateTextNow();
    record.frid = c.frid;
    record.subject = "Undeliverable: figures";
    record.message = "Your message could not be delivered.\r\n.\r\n";
    record.trace = "Return-Path: <>\r\nTo: nobody@beta.test, dora@beta.test, b@gamma.test\r\n";
    record.torec = JoinMemoLinesCrLf(
        {InternetLine("nobody@beta.test"), InternetLine("dora@beta.test"), InternetLine("b@gamma.test")});
    const int id = Put(record);
    const std::size_t recordsBefore = store.messages().size();
    const auto filesBefore = FilesUnder(store.dataPath());
    SendOutgoingMail();

    EXPECT_NE(test::readFile(Out("beta") / "session.log").find("MAIL FROM:<>\n"), std::string::npos)
        << test::readFile(Out("beta") / "session.log");
    ASSERT_EQ(test::ReceivedMessages(Out("gamma")).size(), 1u);
    EXPECT_EQ(test::readFile(Out("gamma") / "msg-0.env"), "MAIL <>\nRCPT b@gamma.test\n");
    const auto lines = Lines(id);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Status(lines[0]), "Failed");
    EXPECT_EQ(Status(lines[1]), "Failed");
    EXPECT_EQ(Status(lines[2]), "Sent");
    EXPECT_EQ(store.messages().size(), recordsBefore) << "a notice record was made";
    EXPECT_EQ(FilesUnder(store.dataPath() + "SMTPFiles"), std::vector<std::string>{}) << "a notice file was made";
    for (const std::string& file : FilesUnder(store.dataPath()))
      EXPECT_TRUE(std::find(filesBefore.begin(), filesBefore.end(), file) != filesBefore.end()) << file;
  }
  EXPECT_EQ(test::countLogLines(kLogISP, "Failure notice for message", true), 0u);
  const std::string log = test::recentLog(kLogISP);
  std::size_t logged = 0;
  for (std::size_t at = log.find("came from the null sender: no failure notice."); at != std::string::npos;
       at = log.find("came from the null sender: no failure notice.", at + 1))
    ++logged;
  // One per message: the refused recipient and the refused data together.
  EXPECT_EQ(logged, std::size(cases)) << log;
  EXPECT_NE(log.find("no failure notice. nobody@beta.test was not accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("dora@beta.test: Fatal error:message level: 554 5.6.0 content refused"), std::string::npos)
      << log;
}

// A whole-message notice names each recipient that failed with the error
// it failed with, and says that no recipient received the message only
// when none did: a later domain that takes it, a local mailbox that has it
// or a recipient sent in an earlier pass make the sentence false.
TEST_F(OutboundTest, AWholeMessageNoticeNamesWhoFailedAndSaysNoneReceivedOnlyWhenTrue) {
  const struct {
    const char* name;
    std::vector<std::string> torec;
    bool noneReceived;
  } cases[] = {
      {"a later domain takes it", {InternetLine("a@beta.test"), InternetLine("c@beta.test", "CC"),
                                   InternetLine("b@gamma.test")}, false},
      {"every recipient fails", {InternetLine("a@beta.test"), InternetLine("c@beta.test", "CC")}, true},
      {"a local copy was made", {InternetLine("a@beta.test"), InternetLine("c@beta.test", "CC"),
                                 MakeRecipientLine("", "Main", "", "Sent", "Internet", "alice@example.com", "DW")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.clear();
    Exchanger(6, "beta", {"--data-reply", "554 5.6.0 content refused"});
    Exchanger(7, "gamma");
    const std::size_t before = Notices().size();
    const int id = Queue(c.torec);
    SendOutgoingMail();
    for (const std::string& line : Lines(id)) {
      if (line.find("@beta.test") != std::string::npos) {
        EXPECT_EQ(Status(line), "Failed") << line;
      }
    }
    const auto notices = Notices();
    ASSERT_EQ(notices.size(), before + 1);
    std::string body;
    for (const Record& notice : notices)
      if (notice.at("MESSAGE").find("c@beta.test") != std::string::npos && body.empty() &&
          std::stoi(notice.at("ID")) > id)
        body = notice.at("MESSAGE");
    EXPECT_EQ(body.find("No recipients in the list have received this message.") != std::string::npos,
              c.noneReceived) << body;
    EXPECT_NE(body.find("It was not delivered to:\r\n"
                        "a@beta.test: Fatal error:message level: 554 5.6.0 content refused\r\n"
                        "c@beta.test: Fatal error:message level: 554 5.6.0 content refused\r\n"
                        "Please rectify the problem and try again.\r\n"
                        "The error is:\r\nFatal error:message level: 554 5.6.0 content refused\r\n"),
              std::string::npos) << body;
    EXPECT_EQ(body.find("gamma"), std::string::npos) << body;
  }
}

// Whatever refused a message's recipients in a pass, its sender gets one
// notice for it, naming each recipient that failed with the exchanger's
// reply, and saying that no recipient received it only when none did; the
// ISP log has a line with the reply for each of them.
TEST_F(OutboundTest, RefusedRecipientsAreNamedWithTheirRepliesInOneNoticePerMessage) {
  const char* kRcptRefused = "\r\nwas not accepted by the mail server hosting the recipient's domain.\r\n"
                             "Its reply was:\r\n550 5.1.1 No such user here";
  const char* kDataRefused = ": Fatal error:message level: 554 5.6.0 content refused";
  const char* kMailRefused = ": Fatal error:message level:Abnormal reply from mx.beta.test.:553 5.1.8 sender rejected";
  const struct {
    const char* name;
    std::vector<std::string> beta;   // options of beta.test's exchanger
    std::vector<std::string> to;
    // each recipient that failed, with what follows its address in the
    // notice and in its log line (after "Message <id>: ")
    std::vector<std::tuple<std::string, std::string, std::string>> failed;
    bool noneReceived;
  } cases[] = {
      {"one of two refused at RCPT", {"--refuse-rcpt", "nobody"}, {"nobody@beta.test", "dora@beta.test"},
       {{"nobody@beta.test", kRcptRefused, " not accepted by mx.beta.test.: 550 5.1.1 No such user here"}}, false},
      {"both refused at RCPT", {"--refuse-rcpt", "nobody"}, {"nobody@beta.test", "nobody2@beta.test"},
       {{"nobody@beta.test", kRcptRefused, " not accepted by mx.beta.test.: 550 5.1.1 No such user here"},
        {"nobody2@beta.test", kRcptRefused, " not accepted by mx.beta.test.: 550 5.1.1 No such user here"}},
       true},
      {"554 after the data", {"--data-reply", "554 5.6.0 content refused"}, {"dora@beta.test", "emil@beta.test"},
       {{"dora@beta.test", kDataRefused, std::string(" failed") + kDataRefused},
        {"emil@beta.test", kDataRefused, std::string(" failed") + kDataRefused}},
       true},
      {"553 to MAIL", {"--mail-reply", "553 5.1.8 sender rejected"}, {"dora@beta.test", "emil@beta.test"},
       {{"dora@beta.test", kMailRefused, std::string(" failed") + kMailRefused},
        {"emil@beta.test", kMailRefused, std::string(" failed") + kMailRefused}},
       true},
      // refused at RCPT by one domain, after the data by another
      {"two domains", {"--refuse-rcpt", "nobody"}, {"nobody@beta.test", "b@gamma.test"},
       {{"nobody@beta.test", kRcptRefused, " not accepted by mx.beta.test.: 550 5.1.1 No such user here"},
        {"b@gamma.test", kDataRefused, std::string(" failed") + kDataRefused}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.clear();
    Exchanger(6, "beta", c.beta);
    Exchanger(7, "gamma", {"--data-reply", "554 5.6.0 content refused"});
    std::vector<std::string> torec;
    for (const std::string& address : c.to) torec.push_back(InternetLine(address));
    const std::size_t before = Notices().size();
    const int id = Queue(torec);
    SendOutgoingMail();

    std::vector<std::string> bodies;
    for (const Record& notice : Notices())
      if (std::stoi(notice.at("ID")) > id) bodies.push_back(notice.at("MESSAGE"));
    ASSERT_EQ(Notices().size(), before + 1);
    ASSERT_EQ(bodies.size(), 1u);
    const std::string& body = bodies[0];
    EXPECT_EQ(body.find("No recipients in the list have received this message.") != std::string::npos,
              c.noneReceived) << body;
    EXPECT_EQ(body.find("you will receive an individual alert message"), std::string::npos) << body;
    for (const auto& [address, named, logged] : c.failed) {
      EXPECT_NE(body.find("\r\n" + address + named + "\r\n"), std::string::npos) << address << "\n" << body;
      EXPECT_EQ(test::countLogLines(kLogISP, "Message " + std::to_string(id) + ": " + address + logged), 1u)
          << address;
    }
  }
}

// The copy carries the To and CC the sender wrote, whoever it goes to in
// this pass: a blind recipient shows nowhere, a local one stays named, a
// copy sent again for one recipient names them all.  The record keeps
// every recipient's outcome from pass to pass.
TEST_F(OutboundTest, TheCopyCarriesTheSendersToAndCCAndTheRecordEveryOutcome) {
  Exchanger(3, "mx1");
  Exchanger(6, "beta", {"--refuse-rcpt", "hidden", "--refuse-rcpt-reply", "450 4.2.1 later"});
  TOutgoingRecord record;
  record.dtrecstr = record.dtcmpstr = StoreDateTextNow();
  record.frid = kSender;
  record.frname = "Carol";
  record.subject = "Minutes";
  record.message = "Hello\r\n.\r\n";
  record.trace = JoinMemoLinesCrLf({"Return-Path: <carol@example.com>", "From: Carol <carol@example.com>",
                                    "To: Ann <ann@alpha.test>,", "  Alice <alice@example.com>", "Cc: bo@beta.test",
                                    "Subject: Minutes"});
  record.torec = JoinMemoLinesCrLf({InternetLine("ann@alpha.test"), LocalLine("alice@example.com"),
                                    InternetLine("bo@beta.test", "CC"), InternetLine("hidden@beta.test", "BCC")});
  const int id = Put(record);
  const std::string to = "\r\nTo: Ann <ann@alpha.test>,\r\n  Alice <alice@example.com>\r\nCc: bo@beta.test\r\n";
  const auto checkCopy = [&](const std::string& text) {
    EXPECT_NE(text.find(to), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nCC:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Return-Path"), std::string::npos) << text;
  };
  SendOutgoingMail();
  ASSERT_EQ(test::ReceivedMessages(Out("mx1")).size(), 1u);
  checkCopy(test::ReceivedMessages(Out("mx1"))[0]);
  ASSERT_EQ(test::ReceivedMessages(Out("beta")).size(), 1u);
  EXPECT_EQ(test::readFile(Out("beta") / "msg-0.env"), "MAIL carol@example.com\nRCPT bo@beta.test\n");
  EXPECT_EQ(Get(id).at("STATUS"), "1");

  peers.clear();
  fs::remove_all(Out("beta"));
  Exchanger(6, "beta");
  SendOutgoingMail();
  ASSERT_EQ(test::ReceivedMessages(Out("beta")).size(), 1u);
  EXPECT_EQ(test::readFile(Out("beta") / "msg-0.env"), "MAIL carol@example.com\nRCPT hidden@beta.test\n");
  checkCopy(test::ReceivedMessages(Out("beta"))[0]);
  const auto lines = Lines(id);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], LocalLine("alice@example.com"));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(Status(lines[i]), "Sent") << lines[i];
  EXPECT_EQ(SplitTabFields(lines[1]).at(5), "ann@alpha.test");
  EXPECT_EQ(SplitTabFields(lines[2]).at(5), "bo@beta.test");
  EXPECT_EQ(SplitTabFields(lines[3]).at(5), "hidden@beta.test");
  EXPECT_EQ(Get(id).at("STATUS"), "1") << "the local recipient waits";
}

// An exchanger that trickles its replies a byte at a time gets one reply
// wait for a whole reply, however many lines it has, and is passed over
// for the rest of the pass once it ran out of time: its recipients wait,
// the other domains go on.
TEST_F(OutboundTest, AnExchangerThatTricklesItsRepliesCannotHoldThePass) {
  RegWriteInteger("ISP", "ISP SMTP TIMEOUT", 2);
  Exchanger(6, "beta");
  test::StallingSmtpPeer peer(Peer(8), 25, test::StallingSmtpPeer::Mode::kTrickles);
  const int both = Queue({InternetLine("kim@delta.test"), InternetLine("ann@beta.test")});
  const int slow = Queue({InternetLine("lee@delta.test")});
  const int good = Queue({InternetLine("bob@beta.test")});
  const auto start = std::chrono::steady_clock::now();
  SendOutgoingMail();
  RecordProperty("passMilliseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start).count()));
  const auto lines = Lines(both);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Status(lines[0]), "Ready");
  EXPECT_EQ(Status(lines[1]), "Sent");
  EXPECT_EQ(Status(Lines(slow).at(0)), "Ready");
  EXPECT_EQ(Status(Lines(good).at(0)), "Sent");
  EXPECT_EQ(test::ReceivedMessages(Out("beta")).size(), 2u);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(test::countLogLines(kLogISP, "mx.delta.test. gave no whole reply in time: not tried again in this pass."),
            1u);
}

// A domain is one domain whatever its letter case and final dot: one
// group, one lookup, one session, and no final dot on the wire.
TEST_F(OutboundTest, DomainsDifferingInCaseOrAFinalDotShareOneSession) {
  Exchanger(6, "beta");
  const int id = Queue({InternetLine("Dora@Beta.TEST."), InternetLine("emil@BETA.test", "CC"),
                        InternetLine("fay@beta.test.", "BCC")});
  SendOutgoingMail();
  ASSERT_EQ(test::ReceivedMessages(Out("beta")).size(), 1u);
  EXPECT_EQ(test::readFile(Out("beta") / "msg-0.env"),
            "MAIL carol@example.com\nRCPT Dora@Beta.TEST\nRCPT emil@BETA.test\nRCPT fay@beta.test\n");
  for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << line;
  EXPECT_EQ(test::countLogLines(kLogISP, "Sending mail for domain: Beta.TEST"), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Sending mail for domain:", true), 1u);
}

// The temporary folder named by TMPDIR for the life of the object.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TemporaryFolder() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  std::optional<std::string> saved_;
};

std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A notice is stored like any message: its file, Date line included, is in
// the spool folder and is what POP3 serves, and nothing is made in the
// temporary folder, where links placed under the names a notice could take
// lead to a file of someone else's.
TEST_F(OutboundTest, ANoticeIsStoredWithItsOwnFileAndNothingInTheTemporaryFolder) {
  Exchanger(6, "beta", {"--refuse-rcpt", "nobody"});
  const int id = Queue({InternetLine("dora@beta.test"), InternetLine("nobody@beta.test")});
  test::TempDir other;
  TemporaryFolder temporary;
  test::writeFile(other.path() / "victim", "untouched");
  std::vector<std::string> placed;
  for (int next = id + 1; next <= id + 4; ++next)
    for (const std::string& name : {std::to_string(next), "." + std::to_string(next) + ".copy"}) {
      fs::create_symlink(other.path() / "victim", temporary.path() / name);
      placed.push_back(name);
    }
  std::sort(placed.begin(), placed.end());
  SendOutgoingMail();

  EXPECT_EQ(test::readFile(other.path() / "victim"), "untouched");
  EXPECT_EQ(NamesIn(temporary.path()), placed);
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  const fs::path file = store.messageFile(std::stoi(notices[0].at("ID")));
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string stored = test::readFile(file);
  const std::string header = stored.substr(0, stored.find("\r\n\r\n") + 2);
  EXPECT_NE(header.find("\r\nDate: "), std::string::npos) << stored;
  EXPECT_NE(stored.find("\r\nnobody@beta.test\r\nwas not accepted"), std::string::npos) << stored;

  store.start();
  test::LineClient pop(store.popPort());
  ASSERT_TRUE(pop.readLine());
  for (const char* command : {"USER carol", "PASS pw"}) {
    pop.sendLine(command);
    ASSERT_EQ(pop.readLine().value_or("").substr(0, 3), "+OK") << command;
  }
  pop.sendLine("RETR 1");
  ASSERT_EQ(pop.readLine().value_or("").substr(0, 3), "+OK");
  std::string served;
  for (auto line = pop.readLine(); line; line = *line == "." ? std::nullopt : pop.readLine())
    served += *line + "\r\n";
  EXPECT_EQ(served, stored);
}

// Bodies submitted over SMTP in various character sets leave labelled with
// the set they came in (unlabelled 8-bit text as Latin-1), and Python's
// mail reader decodes the text the exchanger received to the characters
// the sender wrote.
TEST_F(OutboundTest, TheBodyKeepsTheCharacterSetItCameIn) {
  struct Case {
    const char* name;
    const char* typeLines;  // MIME header lines of the submission
    const char* body;
    const char* charset;    // the label the exchanger sees
    const char* text;       // the text as the reader decodes it
  };
  const Case cases[] = {
      {"utf8", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n",
       "Grüße aus Köln – € 5\r\nzweite Zeile", "utf-8", "Grüße aus Köln – € 5\\nzweite Zeile"},
      {"utf8qp", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       "Gr=C3=BC=C3=9Fe", "utf-8", "Grüße"},
      {"latin1", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       "Gr=FC=DFe aus K=F6ln", "iso-8859-1", "Grüße aus Köln"},
      {"unlabelled", "", "Gr\xfc\xdf" "e aus K\xf6ln", "iso-8859-1", "Grüße aus Köln"},
      {"ascii", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n", "Plain words only", "us-ascii",
       "Plain words only"},
      {"cp1252", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       "=80 5 =96 =93quoted=94", "windows-1252", "€ 5 – “quoted”"},
      {"multipart", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n",
       "--XX\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "Grüße aus Köln\r\n--XX\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
       "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n\r\n"
       "AAEC\r\n--XX--",
       "utf-8", "Grüße aus Köln"},
  };
  Exchanger(6, "beta");
  RegWriteInteger("ISP", "ISP Server On", 0);  // the pass below is this test's own
  store.start();
  {
    test::LineClient smtp(store.smtpPort());
    auto reply = [&] { return smtp.readReplyCode(); };
    ASSERT_EQ(reply(), "220");
    smtp.sendLine("HELO tester");
    ASSERT_EQ(reply(), "250");
    for (const Case& c : cases) {
      for (const char* line : {"MAIL FROM:<carol@example.com>", "RCPT TO:<dora@beta.test>", "DATA"}) {
        smtp.sendLine(line);
        reply();
      }
      smtp.send(std::string("From: carol@example.com\r\nTo: dora@beta.test\r\nSubject: ") + c.name + "\r\n" +
                c.typeLines + "\r\n" + c.body + "\r\n.\r\n");
      ASSERT_EQ(reply(), "250") << c.name;
    }
    smtp.sendLine("QUIT");
  }
  store.stop();
  SendOutgoingMail();

  const auto received = test::ReceivedMessages(Out("beta"));
  ASSERT_EQ(received.size(), std::size(cases));
  std::string command = "/usr/bin/python3 -c '"
                        "import sys, email, email.policy\n"
                        "for name in sys.argv[1:]:\n"
                        "  m = email.message_from_binary_file(open(name, \"rb\"), policy=email.policy.default)\n"
                        "  part = m.get_body(preferencelist=(\"plain\",))\n"
                        "  text = part.get_content().rstrip(\"\\n\").replace(\"\\n\", \"\\\\n\")\n"
                        "  sys.stdout.buffer.write((m[\"subject\"] + \"|\" + str(part.get_content_charset()) + \"|\" + "
                        "text + \"\\n\").encode(\"utf-8\"))\n'";
  for (std::size_t i = 0; i < received.size(); ++i) {
    const fs::path file = Out("received-" + std::to_string(i) + ".eml");
    test::writeFile(file, received[i]);
    command += " " + file.string();
  }
  const auto read = test::runCommand(command + " 2>&1");
  ASSERT_EQ(read.status, 0) << read.output;
  std::istringstream lines(read.output);
  std::map<std::string, std::string> seen;
  for (std::string line; std::getline(lines, line);) seen[line.substr(0, line.find('|'))] = line;
  for (const Case& c : cases)
    EXPECT_EQ(seen[c.name], std::string(c.name) + "|" + c.charset + "|" + c.text) << read.output;
}

// Makes messages whose parts are not all plain text and hands them in with
// smtplib ("send"), or reads copies of them ("read"): for each, its subject
// and every part in order, a multipart by its type, a leaf by its type and
// a digest of its decoded content (text with its line ends normalised).
const char* kPartsScript = R"PY(
import email, email.policy, hashlib, smtplib, sys
from email.message import EmailMessage

def parts(m):
    out = []
    for p in m.walk():
        if p.is_multipart():
            out.append(p.get_content_type())
            continue
        data = p.get_content()
        if isinstance(data, str):
            data = data.replace('\r\n', '\n').rstrip('\n').encode('utf-8')
        out.append(p.get_content_type() + ':' + hashlib.sha256(data).hexdigest()[:12])
    return m['Subject'] + '|' + ' '.join(out)

def made():
    png = bytes(range(256)) * 4
    html = '<html><body><p>Gr\u00fc\u00dfe aus <b>K\u00f6ln</b> \u2013 \u20ac 5</p><img src="cid:logo@x"></body></html>\n'
    def new(subject):
        m = EmailMessage()
        m['From'] = 'Carol <carol@example.com>'
        m['To'] = 'dora@beta.test, alice@example.com'
        m['Subject'] = subject
        return m
    alt = new('alternative')
    alt.set_content('Gr\u00fc\u00dfe aus K\u00f6ln\nzweite Zeile\n')
    alt.add_alternative(html, subtype='html')
    single = new('html alone')
    single.set_content(html, subtype='html')
    inline = new('html with an inline image')
    inline.set_content('Gr\u00fc\u00dfe, plain\n')
    inline.add_alternative(html, subtype='html')
    inline.get_payload()[1].add_related(png, 'image', 'png', cid='<logo@x>')
    related = new('related alone')
    related.set_content(html, subtype='html')
    related.add_related(png, 'image', 'png', cid='<logo@x>')
    mixed = new('alternative and a file')
    mixed.set_content('See the file.\n')
    mixed.add_alternative('<p>See the <i>file</i>.</p>\n', subtype='html')
    mixed.add_attachment(b'%PDF-1.4 not really\n', 'application', 'pdf', filename='a.pdf')
    return [alt, single, inline, related, mixed]

if sys.argv[1] == 'send':
    s = smtplib.SMTP('127.0.0.1', int(sys.argv[2]), timeout=20)
    for m in made():
        s.send_message(m, from_addr='carol@example.com', to_addrs=['dora@beta.test', 'alice@example.com'])
        print(parts(m))
    s.quit()
else:
    for name in sys.argv[2:]:
        print(parts(email.message_from_binary_file(open(name, 'rb'), policy=email.policy.default)))
)PY";

std::map<std::string, std::string> PartsBySubject(const std::string& output) {
  std::map<std::string, std::string> parts;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) parts[line.substr(0, line.find('|'))] = line;
  return parts;
}

// HTML mail leaves as the sender wrote it: a reader of the copy the
// exchanger receives, and of the copy the POP3 server composes from the
// local recipient's record when its file is gone, finds the parts the
// client sent, with their types and their texts.
TEST_F(OutboundTest, HtmlMailLeavesWithThePartsTheSenderWrote) {
  Exchanger(6, "beta");
  RegWriteInteger("ISP", "ISP Server On", 0);  // the pass below is this test's own
  test::writeFile(Out("parts.py"), kPartsScript);
  const std::string script = "/usr/bin/python3 " + Out("parts.py").string();
  store.start();
  const auto sent = test::runCommand(script + " send " + std::to_string(store.smtpPort()) + " 2>&1");
  ASSERT_EQ(sent.status, 0) << sent.output;
  const auto original = PartsBySubject(sent.output);
  ASSERT_EQ(original.size(), 5u) << sent.output;
  const auto incoming = [&] {
    std::vector<int> ids;
    for (const Record& r : store.messages())
      if (r.at("INOUT") == "In" && r.at("TOID") == "alice@example.com") ids.push_back(std::stoi(r.at("ID")));
    return ids;
  };
  ASSERT_TRUE(test::eventually([&] { return incoming().size() == original.size(); }, 60s));
  store.stop();
  SendOutgoingMail();

  const auto received = test::ReceivedMessages(Out("beta"));
  ASSERT_EQ(received.size(), original.size());
  std::string command = script + " read";
  for (std::size_t i = 0; i < received.size(); ++i) {
    const fs::path file = Out("received-" + std::to_string(i) + ".eml");
    test::writeFile(file, received[i]);
    command += " " + file.string();
  }
  const auto relayed = test::runCommand(command + " 2>&1");
  ASSERT_EQ(relayed.status, 0) << relayed.output;
  EXPECT_EQ(PartsBySubject(relayed.output), original) << received[0] << received[1];

  // The local copies composed again from their records.
  for (int id : incoming()) fs::remove(store.messageFile(id));
  store.start();
  const auto collected = test::runCommand(
      "/usr/bin/python3 -c \"import poplib,sys\n"
      "p = poplib.POP3('127.0.0.1', " + std::to_string(store.popPort()) + ", timeout=20)\n"
      "p.user('alice'); p.pass_('pw')\n"
      "for i in range(1, p.stat()[0] + 1):\n"
      "  open(sys.argv[1] + str(i), 'wb').write(b'\\r\\n'.join(p.retr(i)[1]) + b'\\r\\n')\n"
      "p.quit()\" " + Out("popped-").string() + " 2>&1");
  ASSERT_EQ(collected.status, 0) << collected.output;
  command = script + " read";
  for (std::size_t i = 1; i <= original.size(); ++i) command += " " + Out("popped-" + std::to_string(i)).string();
  const auto composed = test::runCommand(command + " 2>&1");
  ASSERT_EQ(composed.status, 0) << composed.output;
  EXPECT_EQ(PartsBySubject(composed.output), original) << test::readFile(Out("popped-1"));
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

// A reply of up to a hundred lines is read whole; a longer one ends the
// session as a lost connection would, so that its rest is never taken for
// the next reply, and the recipients wait.
TEST_F(OutboundTest, RecipientRepliesOfManyLines) {
  const struct {
    int lines;
    const char* status;
    std::size_t delivered;
  } cases[] = {{100, "Sent", 1}, {150, "Ready", 0}};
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
  EXPECT_TRUE(Notices().empty());
  EXPECT_NE(test::recentLog(kLogISP).find("Reply of more than 100 lines from mx.beta.test.: 250-recipient line 100"),
            std::string::npos);
}

// A temporary failure of an exchanger before it takes the message sends
// the recipients on to the next one in the same pass; a 421 keeps that
// exchanger out of the rest of the pass, any other failure only out of
// this message's sessions.  Two records go to alpha.test, whose exchangers
// are mx0 (5, may fail), mx1 (10) and mx2 (30).
TEST_F(OutboundTest, ATemporaryFailureAtOneExchangerTriesTheNext) {
  const struct {
    std::vector<std::string> mx0;  // what the first exchanger does
    std::vector<std::string> mx1;
    const char* status;             // of every recipient
    std::size_t mx0Sessions;        // sessions the first exchanger saw
    std::size_t mx1Messages;
  } cases[] = {
      {{"--mail-reply", "421 4.3.2 closing down"}, {}, "Sent", 1, 2},
      {{"--mail-reply", "451 4.3.0 try later"}, {}, "Sent", 2, 2},
      {{"--drop-at", "MAIL"}, {}, "Sent", 2, 2},
      {{"--mail-reply", "hello, no code here"}, {}, "Sent", 2, 2},
      {{"--refuse-rcpt", "@", "--refuse-rcpt-reply", "450 4.2.1 mailbox busy"}, {}, "Sent", 2, 2},
      {{"--rcpt-lines", "150"}, {}, "Sent", 2, 2},
      {{"--greeting", "421 4.3.2 not now"}, {}, "Sent", 1, 2},
      // every exchanger fails for now: the recipients wait
      {{"--mail-reply", "451 4.3.0 try later"}, {"--refuse-rcpt", "@", "--refuse-rcpt-reply", "452 4.3.1 full"},
       "Ready", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mx0.at(0) + " " + c.mx0.at(1));
    peers.clear();
    fs::remove_all(Out("mx0"));
    fs::remove_all(Out("mx1"));
    fs::remove_all(Out("mx2"));
    Exchanger(4, "mx0", c.mx0);
    Exchanger(3, "mx1", c.mx1);
    Exchanger(5, "mx2", {"--mail-reply", "451 4.3.0 not me"});
    const int first = Queue({InternetLine("ann@alpha.test"), InternetLine("bo@alpha.test", "CC")});
    const int second = Queue({InternetLine("cy@alpha.test")});
    const std::size_t logBefore = test::recentLog(kLogISP).size();
    SendOutgoingMail();
    for (int id : {first, second}) {
      for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), c.status) << line;
      EXPECT_EQ(Get(id).at("STATUS"), std::string(c.status) == "Sent" ? "0" : "1");
    }
    EXPECT_TRUE(Notices().empty());
    const std::string log = test::recentLog(kLogISP).substr(logBefore);
    std::size_t sessions = 0;
    const std::string trying = "Trying mx0.alpha.test.\r\n";
    for (std::size_t at = log.find(trying); at != std::string::npos; at = log.find(trying, at + 1)) ++sessions;
    EXPECT_EQ(sessions, c.mx0Sessions) << log;
    EXPECT_EQ(test::ReceivedMessages(Out("mx1")).size(), c.mx1Messages);
    if (c.mx1Messages == 2) {
      EXPECT_EQ(test::readFile(Out("mx1") / "msg-0.env"), "MAIL carol@example.com\nRCPT ann@alpha.test\nRCPT bo@alpha.test\n");
    }
  }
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
  const int noAddress = Queue({InternetLine("ina@noaddr.test")});
  const int hostDown = Queue({InternetLine("jon@hostdown.test")});
  const int noAt = Queue({InternetLine("just-a-name")});
  SendOutgoingMail();
  // No MX: the domain itself takes the mail.
  EXPECT_EQ(Status(Lines(noMx).at(0)), "Sent");
  EXPECT_EQ(test::ReceivedMessages(Out("nomx")).size(), 1u);
  // A null MX fails at once, a domain the name server does not know too,
  // and one with neither exchanger nor address.
  EXPECT_EQ(Status(Lines(nullMx).at(0)), "Failed");
  EXPECT_EQ(Status(Lines(unknown).at(0)), "Failed");
  EXPECT_EQ(Status(Lines(noAddress).at(0)), "Failed");
  // A domain that is its own exchanger and does not answer may later.
  EXPECT_EQ(Status(Lines(hostDown).at(0)), "Ready");
  EXPECT_EQ(Get(hostDown).at("STATUS"), "1");
  EXPECT_EQ(Status(Lines(noAt).at(0)), "Bad Address");
  std::string all;
  for (const Record& notice : Notices()) all += notice.at("MESSAGE");
  EXPECT_NE(all.find("Fatal error:domain level:domain name nxdomain.test not supported by any of its "
                     "authoritative servers."),
            std::string::npos) << all;
  EXPECT_NE(all.find("Fatal error:domain level:domain name nullmx.test"), std::string::npos) << all;
  EXPECT_NE(all.find("Fatal error:domain level:domain name noaddr.test not supported"), std::string::npos) << all;
  EXPECT_EQ(all.find("hostdown.test"), std::string::npos) << all;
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

// A record whose message cannot be built ends the walk; the records sent
// before it are written as sent all the same, the ones after it wait.
TEST_F(OutboundTest, AWalkEndedByAMessageThatCannotBeBuiltKeepsWhatWasSent) {
  Exchanger(6, "beta");
  const std::vector<std::string> body = {"Hello,", "."};
  const int sent = Queue({InternetLine("ann@beta.test")});
  const int broken = Queue({InternetLine("bo@beta.test")}, "Broken", body, StoreDateTextNow(),
                           {MakeSmtpAttachLine("absent.bin", "figures.bin", "application/octet-stream")});
  const int after = Queue({InternetLine("cy@beta.test")});
  const Record brokenBefore = Get(broken);
  const Record afterBefore = Get(after);
  EXPECT_THROW(SendOutgoingMail(), std::exception);

  EXPECT_EQ(test::ReceivedMessages(Out("beta")).size(), 1u);
  for (const std::string& line : Lines(sent)) EXPECT_EQ(Status(line), "Sent") << line;
  EXPECT_EQ(Get(sent).at("STATUS"), "0");
  EXPECT_EQ(Get(broken), brokenBefore);
  EXPECT_EQ(Get(after), afterBefore);
}

// An exchanger of the test's own on port 25 of an address: it serves one
// connection after another, takes every message and records each
// session's recipients; once, at the end of the
// hookAt-th message's data (the first by default) and before its reply, it
// runs a step of the test, while the pass has the records after that one
// already read ahead; the step says whether the reply is given or held back
// until the client goes.
class THookedExchanger {
 public:
  THookedExchanger(const std::string& address, std::function<bool()> hook, std::size_t hookAt = 1)
      : hook_(std::move(hook)), hookAt_(hookAt), socket_("the hooked exchanger", address, 25) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~THookedExchanger() {
    socket_.Stop();
    thread_.join();
  }
  THookedExchanger(const THookedExchanger&) = delete;
  THookedExchanger& operator=(const THookedExchanger&) = delete;
  // The recipients of the messages taken, in the order they came.
  std::vector<std::string> Recipients() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recipients_;
  }

 private:
  void Converse(int fd) {
    test::PeerSocket::Send(fd, "220 hooked exchanger ready");
    std::string buffer, line;
    std::vector<std::string> envelope;
    bool inData = false;
    while (socket_.ReadLine(fd, buffer, line)) {
      if (inData) {
        if (line != ".") continue;
        inData = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          recipients_.insert(recipients_.end(), envelope.begin(), envelope.end());
        }
        if (++taken_ == hookAt_ && !hook_()) continue;
        test::PeerSocket::Send(fd, "250 taken");
      } else if (line == "DATA") {
        inData = true;
        test::PeerSocket::Send(fd, "354 go ahead");
      } else if (line.starts_with("RCPT TO:<")) {
        envelope.push_back(line.substr(9, line.find('>') - 9));
        test::PeerSocket::Send(fd, "250 OK");
      } else if (line.starts_with("QUIT")) {
        test::PeerSocket::Send(fd, "221 bye");
        return;
      } else {
        test::PeerSocket::Send(fd, "250 OK");
      }
    }
  }
  void Serve() {
    for (int fd = socket_.Accept(); fd >= 0; fd = socket_.Accept()) {
      Converse(fd);
      ::close(fd);
    }
  }

  std::function<bool()> hook_;
  std::size_t hookAt_;
  std::size_t taken_ = 0;  // messages whose data has ended
  test::PeerSocket socket_;
  std::mutex mutex_;
  std::vector<std::string> recipients_;
  std::thread thread_;
};

// Rewrites the recipient lines of a queued record, as local delivery or
// another pass would through a handle of its own.
void RewriteRecipients(const std::string& dataPath, int id, const std::vector<std::string>& lines) {
  TStoreTable messages(dataPath, kMessagesTable);
  messages.SelectTag(kTagMessageId);
  if (!messages.Seek(std::to_string(id))) throw std::runtime_error("no record " + std::to_string(id));
  messages.LockCurrent();
  messages.SetText(col::msg::kToRec, JoinMemoLinesCr(lines));
  messages.Unlock();
  messages.Flush();
}

// What happens to the records read ahead of the one being sent when, during
// its session, the pass is asked to stop or the next record is changed by
// another handle: a stop sends none of them and leaves them queued as they
// were (the stop also ends the session under way, whose record waits too);
// a changed record is sent as it stands now.
enum class TMeanwhile { Stop, TakenElsewhere, Readdressed };
struct TReadAheadCase {
  const char* name;
  TMeanwhile step;
  std::vector<std::string> recipients;  // what the exchanger takes, in order
};

class ReadAheadTest : public OutboundTest, public ::testing::WithParamInterface<TReadAheadCase> {
 protected:
  ~ReadAheadTest() override { ScheduleStopRequest = false; }
};

TEST_P(ReadAheadTest, RecordsReadAheadFollowAStopAndChangesMadeMeanwhile) {
  const TReadAheadCase& c = GetParam();
  const int first = Queue({InternetLine("ann@beta.test")});
  const int second = Queue({InternetLine("bo@beta.test")});
  const int third = Queue({InternetLine("cy@beta.test")});
  const Record secondBefore = Get(second);
  const Record thirdBefore = Get(third);
  const std::string taken = MakeRecipientLine("", "Main", "", "Sent", "Internet", "bo@beta.test", "");
  THookedExchanger exchanger(Peer(6), [&] {
    switch (c.step) {
      case TMeanwhile::Stop:
        ScheduleStopRequest = true;
        return false;  // the pass is held in its wait until the stop ends it
      case TMeanwhile::TakenElsewhere: RewriteRecipients(store.dataPath(), second, {taken}); break;
      case TMeanwhile::Readdressed:
        RewriteRecipients(store.dataPath(), second, {InternetLine("dora@beta.test")});
        break;
    }
    return true;
  });
  SendOutgoingMail();

  EXPECT_EQ(exchanger.Recipients(), c.recipients);
  switch (c.step) {
    case TMeanwhile::Stop:
      // The stop ends the wait for the data's reply too: the first record
      // waits for the next pass as well.
      EXPECT_EQ(Status(Lines(first).at(0)), "Ready");
      EXPECT_EQ(Get(second), secondBefore);
      EXPECT_EQ(Get(third), thirdBefore);
      EXPECT_EQ(test::countLogLines(kLogISP, "Received a request to stop while sending mail; the rest stays queued."),
                1u);
      break;
    case TMeanwhile::TakenElsewhere:
      EXPECT_EQ(Status(Lines(first).at(0)), "Sent");
      EXPECT_EQ(Lines(second), std::vector<std::string>{taken});
      EXPECT_EQ(Status(Lines(third).at(0)), "Sent");
      break;
    case TMeanwhile::Readdressed:
      EXPECT_EQ(Status(Lines(first).at(0)), "Sent");
      EXPECT_NE(Lines(second).at(0).find("dora@beta.test"), std::string::npos) << Lines(second).at(0);
      EXPECT_EQ(Status(Lines(second).at(0)), "Sent");
      EXPECT_EQ(Status(Lines(third).at(0)), "Sent");
      break;
  }
}

void PrintTo(const TReadAheadCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadTest,
    ::testing::Values(TReadAheadCase{"Stop", TMeanwhile::Stop, {"ann@beta.test"}},
                      TReadAheadCase{"TakenByAnotherPass", TMeanwhile::TakenElsewhere, {"ann@beta.test", "cy@beta.test"}},
                      TReadAheadCase{"Readdressed", TMeanwhile::Readdressed,
                                     {"ann@beta.test", "dora@beta.test", "cy@beta.test"}}),
    [](const ::testing::TestParamInfo<TReadAheadCase>& info) { return std::string(info.param.name); });

// A server that serves one connection after another greets the connection
// opened ahead only once the session before has ended: the pass says that
// session's QUIT before it waits for the greeting, so each message goes out
// in turn, in one pass, none of them waiting out the greeting's time-out.
TEST_F(OutboundTest, AServerOfOneConnectionAfterAnotherGreetsEachSessionInTurn) {
  THookedExchanger exchanger(Peer(6), [] { return true; });
  const std::vector<int> ids{Queue({InternetLine("ann@beta.test")}), Queue({InternetLine("bo@beta.test")}),
                             Queue({InternetLine("cy@beta.test")})};
  SendOutgoingMail();

  EXPECT_EQ(exchanger.Recipients(), (std::vector<std::string>{"ann@beta.test", "bo@beta.test", "cy@beta.test"}));
  for (int id : ids) EXPECT_EQ(Status(Lines(id).at(0)), "Sent") << id;
  EXPECT_EQ(test::countLogLines(kLogISP, "No greeting", true), 0u);
}

// The data folder fills while a pass sends many messages (at the end of
// the fifth one's data), and room comes back only after the pass.  Once the
// outcome of a message cannot be written the pass sends nothing further:
// after the next pass every recipient has its message once, but for the
// one message whose outcome was lost, which may come twice.
TEST_F(OutboundTest, AFullDiskDuringAPassSendsNothingTwice) {
  constexpr int kMessages = 30;
  const fs::path aside = Out("store-aside");
  fs::copy(store.data(), aside, fs::copy_options::recursive);
  test::SmallFileSystem disk(store.data(), 64 * 1024 * 1024);
  fs::copy(aside, store.data(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // A local copy long delivered, with a long name: each record's new lines
  // need room of their own.
  const std::string delivered =
      MakeRecipientLine(std::string(3000, 'n'), "Main", "", "Sent", "Internet", "alice@example.com", "DW");
  std::vector<int> ids;
  for (int n = 0; n < kMessages; ++n)
    ids.push_back(Queue({delivered, InternetLine("r" + std::to_string(n) + "@beta.test")}));
  THookedExchanger exchanger(
      Peer(6),
      [&] {
        disk.fill(0);
        return true;
      },
      5);
  SendOutgoingMail();
  EXPECT_GE(test::countLogLines(kLogISP, "The outcome of message ", true), 1u);
  disk.free();
  SendOutgoingMail();
  for (int id : ids)
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << id << ": " << line;

  std::map<std::string, int> copies;
  for (const std::string& address : exchanger.Recipients()) ++copies[address];
  int twice = 0;
  for (int n = 0; n < kMessages; ++n) {
    const int got = copies["r" + std::to_string(n) + "@beta.test"];
    EXPECT_GE(got, 1) << n;
    EXPECT_LE(got, 2) << n;
    twice += got == 2 ? 1 : 0;
  }
  EXPECT_LE(twice, 1);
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

// The lines of a peer's session log that are exactly text.
std::size_t SessionLines(const fs::path& outdir, const std::string& text) {
  std::istringstream log(fs::exists(outdir / "session.log") ? test::readFile(outdir / "session.log") : "");
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);) count += line == text ? 1 : 0;
  return count;
}

// The lines text of the peer's session log once there are count of them,
// or as many as came within a bounded wait: the peer logs a connection
// when it gets round to it, perhaps after the pass has closed it.
std::size_t SessionLinesCome(const fs::path& outdir, const std::string& text, std::size_t count) {
  test::eventually([&] { return SessionLines(outdir, text) >= count; });
  return SessionLines(outdir, text);
}

// Waits (bounded) until the peer has seen every connection to it closed.
bool AllClosed(const fs::path& outdir) {
  return test::eventually([&] { return SessionLines(outdir, "connected") == SessionLines(outdir, "closed"); });
}

// Waits (bounded) until every session the peer saw (each says HELO) has
// said QUIT.
bool EverySessionSaidQuit(const fs::path& outdir) {
  return test::eventually([&] { return SessionLines(outdir, "QUIT") == SessionLines(outdir, "HELO Quillpost"); });
}

// The descriptors this process holds open.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Each session's connection is let go with its QUIT (said, and its close
// lingering, elsewhere than in the session), and none is left open once
// the pass has ended, however the sessions ended.
TEST_F(OutboundTest, NoConnectionOutlivesThePass) {
  Exchanger(6, "beta", {"--refuse-rcpt", "nobody"});
  Exchanger(7, "gamma");
  SendOutgoingMail();  // an empty pass: the log and its watch are open from now on
  std::vector<int> ids;
  for (const char* to : {"ann@beta.test", "bob@gamma.test", "nobody@beta.test", "cleo@gamma.test", "dan@beta.test"})
    ids.push_back(Queue({InternetLine(to)}));
  const std::size_t before = OpenDescriptors();
  SendOutgoingMail();
  EXPECT_EQ(OpenDescriptors(), before);
  const std::vector<std::string> expected{"Sent", "Sent", "Bad Address", "Sent", "Sent"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Status(Lines(ids[i]).at(0)), expected[i]) << i;
  EXPECT_EQ(test::ReceivedMessages(Out("beta")).size(), 2u);
  EXPECT_EQ(test::ReceivedMessages(Out("gamma")).size(), 2u);
  for (const char* peer : {"beta", "gamma"}) {
    EXPECT_TRUE(EverySessionSaidQuit(Out(peer))) << peer;
    EXPECT_GE(SessionLines(Out(peer), "QUIT"), 2u) << peer;
  }
}

// A TCP port that takes no connection: its backlog is full, so a connect
// to it waits until its time-out, as to a host that does not answer.
class TBlackHole {
 public:
  explicit TBlackHole(const std::string& address) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(25);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 0) != 0)
      throw std::runtime_error("cannot listen on " + address);
    // The one connection the backlog holds.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("cannot fill the backlog of " + address);
  }
  ~TBlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  TBlackHole(const TBlackHole&) = delete;
  TBlackHole& operator=(const TBlackHole&) = delete;

 private:
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The RCPT lines of every envelope a peer recorded, by address.
std::map<std::string, int> Envelopes(const fs::path& outdir) {
  std::map<std::string, int> count;
  for (int n = 0; fs::exists(outdir / ("msg-" + std::to_string(n) + ".env")); ++n) {
    std::istringstream env(test::readFile(outdir / ("msg-" + std::to_string(n) + ".env")));
    for (std::string line; std::getline(env, line);)
      if (line.starts_with("RCPT ")) ++count[line.substr(5)];
  }
  return count;
}

// The name server's log lines that show a query of the address of name.
std::size_t AddressQueries(const fs::path& log, const std::string& name) {
  std::istringstream text(fs::exists(log) ? test::readFile(log) : std::string());
  std::size_t count = 0;
  for (std::string line; std::getline(text, line);)
    count += line.find("query[A] " + name + " ") != std::string::npos ? 1 : 0;
  return count;
}

// The connection of a session is opened while the session before waits for
// its server to take the message, when the pass already knows the host
// the session will try first.  A server that limits its clients'
// connections may refuse that connection (421) because of the session
// still open: the session then connects again, the message goes out once,
// and the host is not passed over for the rest of the pass.  To an
// exchanger of the domain, and to the relay host that takes every domain.
struct TOpenedAheadCase {
  const char* name;
  bool relay;
  int exchanger;        // the peer that every session reaches
  int refused;          // the connection it refuses: the one opened ahead
  const char* host;     // as the log names it
};

class RefusedAheadTest : public OutboundTest, public ::testing::WithParamInterface<TOpenedAheadCase> {};

TEST_P(RefusedAheadTest, AConnectionOpenedAheadAndRefusedIsMadeAgain) {
  const TOpenedAheadCase& c = GetParam();
  if (c.relay) {
    RegWriteInteger("ISP", "ISP Direct MX", 0);
    RegWriteString("ISP", "SMTP Host", "relay.isp.test");
  }
  Exchanger(7, "gamma");
  Exchanger(c.exchanger, "peer", {"--refuse-connection", std::to_string(c.refused), "--log-connections"});
  // The second record's second group goes where the first record went:
  // the pass knows that host by then and opens its connection ahead while
  // the group before is sent.
  const std::vector<int> ids{Queue({InternetLine("ann@beta.test")}),
                             Queue({InternetLine("bob@gamma.test"), InternetLine("cleo@beta.test")})};
  SendOutgoingMail();

  for (int id : ids)
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << id << ": " << line;
  EXPECT_TRUE(Notices().empty());
  std::map<std::string, int> delivered = Envelopes(Out("peer"));
  for (const auto& [address, count] : Envelopes(Out("gamma"))) delivered[address] += count;
  EXPECT_EQ(delivered, (std::map<std::string, int>{{"ann@beta.test", 1}, {"bob@gamma.test", 1}, {"cleo@beta.test", 1}}));
  EXPECT_EQ(SessionLines(Out("peer"), "refused connection " + std::to_string(c.refused)), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, std::string(c.host) +
                                             " answered the connection opened ahead with \"421 4.7.0 Too many "
                                             "connections from your host\": connecting again."),
            1u);
  EXPECT_EQ(test::countLogLines(kLogISP, std::string(c.host) + " takes one connection at a time", true), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, std::string(c.host) + " is closing down", true), 0u);
  EXPECT_TRUE(AllClosed(Out("peer")));
}

void PrintTo(const TOpenedAheadCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Hosts, RefusedAheadTest,
    // Relay: the first record's session, the second record's first (gamma,
    // looked up anew), then the one opened ahead.
    ::testing::Values(TOpenedAheadCase{"Exchanger", false, 6, 2, "mx.beta.test."},
                      TOpenedAheadCase{"Relay", true, 11, 3, "relay.isp.test"}),
    [](const ::testing::TestParamInfo<TOpenedAheadCase>& info) { return std::string(info.param.name); });

// A server that takes one connection from a client at a time refuses the
// connection opened ahead, the session before being open still.  The
// session that found the refusal ends the finished session's connection
// (QUIT, and the server's close awaited) before it connects again, and so
// do the sessions after it, which get no connection opened ahead: each
// message goes out once, in one pass, with one connection refused.
TEST_F(OutboundTest, AServerOfOneConnectionAtATimeTakesTheConnectionMadeAgain) {
  Exchanger(6, "peer", {"--one-connection", "--log-connections"});
  const std::vector<int> ids{Queue({InternetLine("ann@beta.test")}), Queue({InternetLine("bob@beta.test")}),
                             Queue({InternetLine("cleo@beta.test")})};
  SendOutgoingMail();

  for (int id : ids)
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << id << ": " << line;
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Envelopes(Out("peer")),
            (std::map<std::string, int>{{"ann@beta.test", 1}, {"bob@beta.test", 1}, {"cleo@beta.test", 1}}));
  EXPECT_EQ(test::countLogLines(kLogISP, "mx.beta.test. answered the connection opened ahead with \"421 4.7.0 Too many "
                                         "connections from your host\": connecting again."),
            1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "mx.beta.test. takes one connection at a time: none is opened ahead to it in "
                                         "this pass."),
            1u);
  EXPECT_EQ(SessionLinesCome(Out("peer"), "connected", 4), 4u);
  EXPECT_EQ(test::countLogLines(kLogISP, "mx.beta.test. is closing down", true), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "temporary refusal", true), 0u);
  EXPECT_TRUE(AllClosed(Out("peer")));
}

// A connection opened ahead that its server drops as idle before the
// session takes it (with "421 4.4.2 idle timeout", as a busy server closes
// a client silent for a few seconds, without a word, or with a reset) says
// nothing of the server: the session connects afresh and every message
// goes out in the first pass.  Here beta's exchanger drops a connection
// silent for 1 s, and gamma's answers the end of the data 2 s late while
// the connection to beta for the next message waits.
struct TDroppedAheadCase {
  const char* name;
  const char* by;   // how the exchanger drops it
  const char* log;  // what the pass says then
};

void PrintTo(const TDroppedAheadCase& c, std::ostream* out) { *out << c.name; }

class DroppedAheadTest : public OutboundTest, public ::testing::WithParamInterface<TDroppedAheadCase> {};

TEST_P(DroppedAheadTest, AConnectionOpenedAheadAndDroppedAsIdleSaysNothingOfItsHost) {
  const TDroppedAheadCase& c = GetParam();
  Exchanger(6, "idle", {"--idle-close", "1", "--idle-close-by", c.by});
  Exchanger(7, "slow", {"--data-delay", "2"});
  const std::vector<int> ids{Queue({InternetLine("ann@beta.test")}), Queue({InternetLine("bob@gamma.test")}),
                             Queue({InternetLine("cleo@beta.test")}), Queue({InternetLine("dan@beta.test")})};
  SendOutgoingMail();

  for (int id : ids)
    for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << id << ": " << line;
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Envelopes(Out("idle")),
            (std::map<std::string, int>{{"ann@beta.test", 1}, {"cleo@beta.test", 1}, {"dan@beta.test", 1}}));
  EXPECT_EQ(Envelopes(Out("slow")), (std::map<std::string, int>{{"bob@gamma.test", 1}}));
  EXPECT_GE(SessionLinesCome(Out("idle"), "idle timeout", 1), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "mx.beta.test. is closing down", true), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "mx.beta.test. not reachable", true), 0u);
  // Dropped while the session before ran, or given up as held too long.
  EXPECT_EQ(test::countLogLines(kLogISP, c.log) +
                test::countLogLines(kLogISP, "The connection opened ahead to mx.beta.test was held over ", true),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DroppedAheadTest,
    ::testing::Values(
        TDroppedAheadCase{"IdleTimeoutReply", "421",
                          "mx.beta.test. answered the connection opened ahead with \"421 4.4.2 idle timeout\": "
                          "connecting again."},
        TDroppedAheadCase{"Closed", "close",
                          "The connection opened ahead to mx.beta.test. was closed before it answered: connecting "
                          "again."},
        // The reset is the connection's error when the session takes it up.
        TDroppedAheadCase{"Reset", "reset", "Connection opened ahead to mx.beta.test.: 10054"}),
    [](const ::testing::TestParamInfo<TDroppedAheadCase>& info) { return std::string(info.param.name); });

// A connection opened ahead that no session takes (the session before it
// broke after its data, so the record's other groups wait) carries no
// mail, is closed by the end of the pass, and the group it was opened for
// is delivered once at the next pass.
TEST_F(OutboundTest, AConnectionOpenedAheadAndNotTakenCarriesNothing) {
  Exchanger(6, "beta-dropping", {"--drop-at", "END"});
  Exchanger(7, "gamma", {"--log-connections"});
  SendOutgoingMail();  // an empty pass: the log and its watch are open from now on
  const int first = Queue({InternetLine("ann@gamma.test")});
  const int second = Queue({InternetLine("bob@beta.test"), InternetLine("cleo@gamma.test")});
  const std::size_t before = OpenDescriptors();
  SendOutgoingMail();

  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Status(Lines(first).at(0)), "Sent");
  for (const std::string& line : Lines(second)) EXPECT_EQ(Status(line), "Ready") << line;
  // The first record's session and the one opened ahead for cleo, which
  // may have got as far as HELO but carried no mail.
  EXPECT_EQ(SessionLinesCome(Out("gamma"), "connected", 2), 2u);
  EXPECT_EQ(SessionLines(Out("gamma"), "MAIL FROM:<carol@example.com>"), 1u);
  EXPECT_EQ(Envelopes(Out("gamma")), (std::map<std::string, int>{{"ann@gamma.test", 1}}));
  EXPECT_TRUE(AllClosed(Out("gamma")));

  peers.erase(peers.begin());
  Exchanger(6, "beta");
  SendOutgoingMail();
  for (const std::string& line : Lines(second)) EXPECT_EQ(Status(line), "Sent") << line;
  EXPECT_EQ(Envelopes(Out("gamma")), (std::map<std::string, int>{{"ann@gamma.test", 1}, {"cleo@gamma.test", 1}}));
  EXPECT_EQ(Envelopes(Out("beta")), (std::map<std::string, int>{{"bob@beta.test", 1}}));
  EXPECT_TRUE(Notices().empty());
}

// The exchangers' addresses come from the name server, asked once per pass
// for each name: one that has no address is still "not reachable" for
// every message, one that has gets every message.
TEST_F(OutboundTest, ExchangerAddressesAreLookedUpOncePerPass) {
  Exchanger(16, "zeta");
  const auto pass = [&] {
    std::vector<int> ids;
    for (const char* to : {"ann@zeta.test", "bert@zeta.test", "cleo@zeta.test"})
      ids.push_back(Queue({InternetLine(to)}));
    SendOutgoingMail();
    for (int id : ids) EXPECT_EQ(Status(Lines(id).at(0)), "Sent") << id;
  };
  pass();
  pass();
  EXPECT_EQ(test::ReceivedMessages(Out("zeta")).size(), 6u);
  EXPECT_EQ(test::countLogLines(kLogISP, "mx0.zeta.test. not reachable."), 6u);
  // The log of the second pass's queries may trail its end.
  const fs::path log = Out("dnsmasq.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((AddressQueries(log, "mx.zeta.test") < 2 || AddressQueries(log, "mx0.zeta.test") < 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(AddressQueries(log, "mx.zeta.test"), 2u) << test::readFile(log);
  EXPECT_EQ(AddressQueries(log, "mx0.zeta.test"), 2u) << test::readFile(log);
}

// The exchangers of alpha.test by preference: one that takes no connection,
// one that accepts and never greets, one that works.  Every message goes
// to the third, and the first two cost their time-outs once in the pass.
TEST_F(OutboundTest, ExchangersThatDoNotConnectOrGreetArePassedOverOncePerPass) {
  TBlackHole noConnection(Peer(4));  // mx0.alpha.test, preference 5
  Exchanger(3, "silent", {"--silent"});  // mx1.alpha.test, preference 10
  Exchanger(5, "mx2");
  const int first = Queue({InternetLine("ann@alpha.test")});
  const int second = Queue({InternetLine("bert@alpha.test")});
  const int third = Queue({InternetLine("cleo@alpha.test")});
  const auto start = std::chrono::steady_clock::now();
  SendOutgoingMail();
  std::cout << "[ pass     ] three messages past two failing exchangers: " << SecondsSince(start) << " s\n";
  for (int id : {first, second, third}) EXPECT_EQ(Status(Lines(id).at(0)), "Sent") << id;
  EXPECT_EQ(Envelopes(Out("mx2")), (std::map<std::string, int>{{"ann@alpha.test", 1}, {"bert@alpha.test", 1},
                                                               {"cleo@alpha.test", 1}}));
  EXPECT_TRUE(test::ReceivedMessages(Out("silent")).empty());
  for (const char* host : {"mx0.alpha.test.", "mx1.alpha.test."}) {
    EXPECT_EQ(test::countLogLines(kLogISP, std::string("Trying ") + host), 1u) << host;
    EXPECT_EQ(test::countLogLines(kLogISP, std::string(host) + " not reachable."), 1u) << host;
    EXPECT_EQ(test::countLogLines(kLogISP, std::string(host) + " not reachable earlier in this pass: not tried again."),
              2u) << host;
  }
  EXPECT_EQ(test::countLogLines(kLogISP, "Trying mx2.alpha.test."), 3u);
  EXPECT_TRUE(Notices().empty());
}

// Every kind of temporary failure: a pass against the failing peer leaves
// the recipients waiting with no notice, and a pass after the peer
// recovered delivers each message exactly once.  Two messages each, so
// that a host that failed to connect or greet is seen to be tried once per
// pass.
TEST_F(OutboundTest, TemporaryFailuresWaitAndDeliverOnceWhenThePeersRecover) {
  enum class Names { Dnsmasq, Scripted, Down };
  const struct {
    const char* name;
    const char* domain;
    std::vector<std::string> exchanger;  // options of the failing exchanger; none when empty
    bool listening;                      // false: nothing takes the connection
    Names nameServer;
    std::vector<std::string> failed;     // the two recipients after the failing pass
    bool triedOnce;                      // the exchanger is tried once in that pass
    const char* secondDomain = nullptr;  // the second message's domain, when not the first's
  } cases[] = {
      {"refused connection", "beta.test", {}, false, Names::Dnsmasq, {"Ready", "Ready"}, true},
      {"silent after accept", "beta.test", {"--silent"}, true, Names::Dnsmasq, {"Ready", "Ready"}, true},
      {"4xx greeting", "beta.test", {"--greeting", "421 4.3.2 busy"}, true, Names::Dnsmasq, {"Ready", "Ready"}, false},
      {"4xx to MAIL", "beta.test", {"--mail-reply", "451 4.3.0 later"}, true, Names::Dnsmasq, {"Ready", "Ready"}, false},
      {"4xx to every RCPT", "beta.test", {"--refuse-rcpt", "@", "--refuse-rcpt-reply", "450 4.2.1 busy"}, true,
       Names::Dnsmasq, {"Ready", "Ready"}, false},
      {"4xx to one RCPT", "beta.test", {"--refuse-rcpt", "emil", "--refuse-rcpt-reply", "452 4.2.2 full"}, true,
       Names::Dnsmasq, {"Sent", "Ready"}, false},
      {"4xx to DATA", "beta.test", {"--data-command-reply", "451 4.3.0 later"}, true, Names::Dnsmasq,
       {"Ready", "Ready"}, false},
      {"4xx after the data", "beta.test", {"--data-reply", "451 4.3.0 later"}, true, Names::Dnsmasq,
       {"Ready", "Ready"}, false},
      {"dropped at MAIL", "beta.test", {"--drop-at", "MAIL"}, true, Names::Dnsmasq, {"Ready", "Ready"}, false},
      {"dropped at RCPT", "beta.test", {"--drop-at", "RCPT"}, true, Names::Dnsmasq, {"Ready", "Ready"}, false},
      {"dropped after the data", "beta.test", {"--drop-at", "END"}, true, Names::Dnsmasq, {"Ready", "Ready"},
       false},
      {"name server down", "nsdown.test", {}, false, Names::Down, {"Ready", "Ready"}, false},
      // Not asked again in the pass, for another domain either.
      {"name server silent", "silent.test", {}, false, Names::Scripted, {"Ready", "Ready"}, false,
       "silent.second.test"},
      {"name server SERVFAIL", "servfail.test", {}, false, Names::Scripted, {"Ready", "Ready"}, false},
      {"damaged answer", "rdlong.test", {}, false, Names::Scripted, {"Ready", "Ready"}, false},
  };
  const std::string scriptedDns = Peer(12);
  test::ChildProcess scripted({"/usr/bin/python3", test::peerScript("dnsserver.py").string(), scriptedDns});
  ASSERT_TRUE(test::waitForOutput(scripted, "ready")) << scripted.output();
  std::string timings;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const fs::path failing = Out("failing-" + std::to_string(n));
    const fs::path recovered = Out("recovered-" + std::to_string(n));
    peers.clear();
    if (c.listening) Exchanger(6, failing.filename().string(), c.exchanger);
    RegWriteString("ISP", "Name Server IP",
                   c.nameServer == Names::Dnsmasq ? dns : c.nameServer == Names::Scripted ? scriptedDns : Peer(13));
    const std::string second = c.secondDomain != nullptr ? c.secondDomain : c.domain;
    const std::vector<std::string> to{std::string("dora@") + c.domain, std::string("emil@") + c.domain,
                                      "dora@" + second, "emil@" + second};
    const std::vector<int> ids{Queue({InternetLine(to[0]), InternetLine(to[1])}),
                               Queue({InternetLine(to[2]), InternetLine(to[3], "CC")})};
    std::map<std::string, int> once;  // each message once to each of its recipients
    for (const std::string& address : to) ++once[address];
    const std::size_t tried = test::countLogLines(kLogISP, "Trying mx.beta.test.");
    const std::size_t notices = Notices().size();

    auto start = std::chrono::steady_clock::now();
    SendOutgoingMail();
    const double failingPass = SecondsSince(start);
    for (int id : ids) {
      const auto lines = Lines(id);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(Status(lines[0]), c.failed[0]) << id;
      EXPECT_EQ(Status(lines[1]), c.failed[1]) << id;
      EXPECT_EQ(Get(id).at("STATUS"), "1") << id;
    }
    EXPECT_EQ(Notices().size(), notices);
    if (c.triedOnce) { EXPECT_EQ(test::countLogLines(kLogISP, "Trying mx.beta.test.") - tried, 1u); }
    if (c.secondDomain != nullptr) {
      EXPECT_EQ(test::countLogLines(kLogISP, "Name server " + scriptedDns + " did not answer earlier in this pass: " +
                                                 second + " not looked up."),
                1u);
    }

    peers.clear();
    Exchanger(6, recovered.filename().string());
    RegWriteString("ISP", "Name Server IP", dns);
    start = std::chrono::steady_clock::now();
    SendOutgoingMail();
    const double recoveredPass = SecondsSince(start);
    for (int id : ids) {
      for (const std::string& line : Lines(id)) EXPECT_EQ(Status(line), "Sent") << id << ": " << line;
      EXPECT_EQ(Get(id).at("STATUS"), "0") << id;
    }
    EXPECT_EQ(Notices().size(), notices);
    // Each recipient got each of the two messages once, over both passes.
    std::map<std::string, int> delivered = Envelopes(recovered);
    for (const auto& [address, count] : Envelopes(failing)) delivered[address] += count;
    EXPECT_EQ(delivered, once);
    EXPECT_EQ(test::ReceivedMessages(failing).size() + test::ReceivedMessages(recovered).size(),
              c.failed[0] == "Sent" ? 4u : 2u);
    char line[160];
    std::snprintf(line, sizeof line, "[ pass     ] %-24s failing %6.2f s, recovered %6.2f s\n", c.name, failingPass,
                  recoveredPass);
    timings += line;
  }
  std::cout << timings;
}

// A message is given up at a temporary failure once it has waited five
// days since it was queued: the recipients still waiting end "Failed" with
// the notices; a younger message, or one whose date cannot be read, waits
// on.
TEST_F(OutboundTest, AMessageThatWaitedFiveDaysIsGivenUpAtItsNextTemporaryFailure) {
  Exchanger(6, "beta", {"--greeting", "421 4.3.2 busy"});
  Exchanger(15, "epsilon", {"--refuse-rcpt", "late", "--refuse-rcpt-reply", "450 4.2.1 later"});
  const auto daysAgo = [](int days) {
    const std::time_t then = std::time(nullptr) - days * 24 * 3600;
    std::tm local{};
    localtime_r(&then, &local);
    return StoreDateText(local, TimeZoneOffset());
  };
  const std::vector<std::string> to{InternetLine("dora@beta.test"), InternetLine("late@epsilon.test"),
                                    InternetLine("ok@epsilon.test")};
  const struct {
    std::string received;
    std::vector<std::string> status;
    std::size_t notices;
  } cases[] = {
      {daysAgo(6), {"Failed", "Failed", "Sent"}, 1},
      {daysAgo(4), {"Ready", "Ready", "Sent"}, 0},
      {"not a date", {"Ready", "Ready", "Sent"}, 0},
  };
  std::vector<int> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    ids.push_back(Queue(to, "Waiting " + std::to_string(i), {"Hello", "."}, cases[i].received));
  SendOutgoingMail();
  std::string all;
  for (const Record& notice : Notices()) all += notice.at("MESSAGE") + "\n--\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].received);
    const auto lines = Lines(ids[i]);
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(Status(lines[k]), cases[i].status[k]) << lines[k];
    std::size_t notices = 0;
    const std::string subject = "Message subject is:Waiting " + std::to_string(i) + "\r\n";
    for (std::size_t at = all.find(subject); at != std::string::npos; at = all.find(subject, at + 1)) ++notices;
    EXPECT_EQ(notices, cases[i].notices);
  }
  EXPECT_NE(all.find("The error is:\r\nTransient error:message level:Temporary refusal from mx.beta.test.:421 4.3.2 "
                     "busy (not delivered within 5 days: given up)"),
            std::string::npos) << all;
  EXPECT_NE(all.find("late@epsilon.test\r\nwas not delivered within 5 days: the mail server hosting the "
                     "recipient's domain kept deferring it.\r\nIts last reply was:\r\n450 4.2.1 later\r\n"),
            std::string::npos) << all;
  EXPECT_EQ(all.find("late@epsilon.test\r\nwas not accepted"), std::string::npos) << all;
  EXPECT_EQ(test::countLogLines(kLogISP, "Message " + std::to_string(ids[0]) + " given up for domain beta.test", true),
            1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Message " + std::to_string(ids[0]) + " given up for late@epsilon.test", true),
            1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Message " + std::to_string(ids[2]) + " has no readable date", true), 2u);
  EXPECT_EQ(test::ReceivedMessages(Out("epsilon")).size(), 3u);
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
