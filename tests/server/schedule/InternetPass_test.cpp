// The Internet pass of the real vexo32 -N with every peer real: mail
// submitted by curl reaches the local mailboxes and the exchangers of its
// domains (dnsmasq MX answers, aiosmtpd and smtp-sink on port 25 of
// loopback addresses, names from this test's own hosts file in a mount
// namespace of its own), refusals come back to the sender as notices that
// the sender collects over POP3, and the remote mailbox at Dovecot empties
// into the local one.  Then the server is killed in the middle of an
// outbound pass and of a poll, and a second pass after the restart loses
// nothing; a stop in the middle of a pass ends it cleanly, the mail still
// queued.
#include <gtest/gtest.h>

#include <sched.h>

#include <set>

#include "mail/Message.h"
#include "server/poller/RemotePop.h"
#include "store/StoreColumns.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "tests/server/HoldingPopRelay.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"
#include "tests/server/StallingPeer.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::countLogLines;
using test::eventually;
using test::LineClient;
using test::Record;

constexpr const char* kPassEnd = "End checking for incoming mail.";

class InternetPassTest : public ::testing::Test {
 protected:
  InternetPassTest()
      : postfixTools(test::PostfixTools()),
        server({"example.com"}, {{"carol@example.com", "cpw"}, {"alice@example.com", "apw"},
                                 {"bob@example.com", "bpw"}}) {
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                     fs::perms::group_read | fs::perms::group_exec);
    test::enableLog(kLogISP);
    dns = test::ownLoopback(2);
    test::PrivateNames::instance().set({{"mx.one.test", test::ownLoopback(3)},
                                        {"mx.two.test", test::ownLoopback(4)},
                                        {"relay.isp.test", test::ownLoopback(5)}},
                                       dns);
    dnsmasq = test::StartDnsmasq(dns, {"--mx-host=one.test,mx.one.test,10", "--mx-host=two.test,mx.two.test,10"});
    server.setInteger("ISP Direct MX", 1);
    server.setString("Name Server IP", dns);
    server.setInteger("ISP SMTP TIMEOUT", 5);
    server.setInteger("Start Delay", 0);
    server.setString("Local Domain Name", "example.com");
    // Only alice's mail is collected.
    SetConAll("carol@example.com", 0);
    SetConAll("bob@example.com", 0);
  }
  ~InternetPassTest() override {
    if (HasFailure()) test::PrintIspLog();
  }
  void SetConAll(const std::string& address, int value) {
    test::SetMailboxField(server.dataPath(), address, col::direc::kConAll, value);
  }
  void Provider(const std::map<std::string, std::string>& users = {{"alice", "apw"}}) {
    provider = std::make_unique<test::Dovecot>(work.path() / "provider", users);
    server.setString("POP Host", "127.0.0.1");
    server.setInteger("ISP POP PORT", provider->port());
  }
  // Asks for a pass on the admin port and waits until passes have ended.
  bool Pass(std::size_t passes, std::chrono::seconds limit = 60s) {
    LineClient admin(server.adminPort());
    admin.readLine();
    admin.sendLine("ISPSRV CHECKNOW");
    return eventually([&] { return countLogLines(kLogISP, kPassEnd) >= passes; }, limit);
  }
  // Submits text over SMTP with curl.
  void Submit(const std::string& from, const std::vector<std::string>& to, const std::string& text, int port = 0) {
    const fs::path file = work.path() / ("submit-" + std::to_string(++submitted) + ".eml");
    test::writeFile(file, text);
    std::string command = "curl -sS --max-time 60 smtp://127.0.0.1:" +
                          std::to_string(port != 0 ? port : server.smtpPort()) +
                          " --mail-from " + from;
    for (const std::string& rcpt : to) command += " --mail-rcpt " + rcpt;
    command += " --upload-file " + file.string() + " 2>&1";
    const test::CommandResult result = test::runCommand(command);
    ASSERT_EQ(result.status, 0) << result.output;
  }
  // Hands text in over a raw session: the MAIL FROM: line as given, then
  // each RCPT TO: line with the reply it must get.
  void HandIn(const std::string& mailFrom, const std::vector<std::pair<std::string, std::string>>& recipients,
              const std::string& text) {
    LineClient smtp(server.smtpPort());
    smtp.readLine();
    smtp.readLine();
    smtp.sendLine("HELO client");
    smtp.readLine();
    smtp.sendLine(mailFrom);
    EXPECT_EQ(smtp.readLine().value_or("(none)"), "250 OK") << mailFrom;
    for (const auto& [rcpt, reply] : recipients) {
      smtp.sendLine("RCPT TO:" + rcpt);
      EXPECT_EQ(smtp.readLine().value_or("(none)"), reply) << rcpt;
    }
    smtp.sendLine("DATA");
    EXPECT_EQ(smtp.readLine().value_or("(none)"), "354 OK Ready to receive data");
    smtp.send(text + ".\r\n");
    EXPECT_EQ(smtp.readLine().value_or("(none)"), "250 OK");
    smtp.sendLine("QUIT");
    smtp.readLine();
  }
  // The envelopes an exchanger recorded, by the subject of their message.
  std::map<std::string, std::string> EnvelopesBySubject(const fs::path& outdir) {
    std::map<std::string, std::string> envelopes;
    const auto received = test::ReceivedMessages(outdir);
    for (std::size_t n = 0; n < received.size(); ++n) {
      TmsMessage message;
      std::istringstream source(received[n]);
      message.LoadFromStream(source);
      envelopes[message.Subject()] += test::readFile(outdir / ("msg-" + std::to_string(n) + ".env"));
    }
    return envelopes;
  }
  // The subjects of the messages a local mailbox holds, collected over POP3.
  std::vector<std::string> Collect(const std::string& login, const std::string& password) {
    LineClient pop(server.popPort());
    pop.readLine();
    pop.sendLine("USER " + login);
    pop.readLine();
    pop.sendLine("PASS " + password);
    EXPECT_EQ(pop.readLine().value_or("").substr(0, 3), "+OK");
    pop.sendLine("STAT");
    const int count = std::stoi(GetWordOf(pop.readLine().value_or("+OK 0 0"), 1));
    std::vector<std::string> subjects;
    for (int i = 1; i <= count; ++i) {
      pop.sendLine("RETR " + std::to_string(i));
      pop.readLine();
      std::string text;
      for (const std::string& line : pop.readMultiline()) text += line + "\r\n";
      TmsMessage message;
      std::istringstream source(text);
      message.LoadFromStream(source);
      subjects.push_back(message.Subject() + (message.Body().empty() ? "" : "|" + message.Body()[0]));
    }
    pop.sendLine("QUIT");
    pop.readLine();
    return subjects;
  }
  static std::string GetWordOf(const std::string& line, int n) {
    std::istringstream words(line);
    std::string word;
    for (int i = 0; i <= n && (words >> word); ++i) {
    }
    return word;
  }
  std::vector<std::string> IncomingSubjects(const std::string& address) {
    std::vector<std::string> subjects;
    for (const Record& r : server.messages())
      if (r.at("INOUT") == "In" && r.at("TOID") == address) subjects.push_back(r.at("SUBJECT"));
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  fs::path postfixTools;
  test::MailServer server;
  test::TempDir work;
  std::string dns;
  std::unique_ptr<test::ChildProcess> dnsmasq;
  std::vector<std::unique_ptr<test::ChildProcess>> peers;
  std::unique_ptr<test::Dovecot> provider;
  int submitted = 0;
};

const char* kReport =
    "From: Carol <carol@example.com>\r\n"
    "To: alice@example.com, bob@example.com, ann@one.test, nobody@one.test\r\n"
    "Cc: cy@two.test\r\n"
    "Subject: Quarterly report\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n"
    "--sep\r\nContent-Type: text/plain\r\n\r\nThe figures.\r\n.hidden line\r\n--sep\r\n"
    "Content-Type: application/octet-stream; name=\"figures.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"figures.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgcICQ==\r\n--sep--\r\n";

TEST_F(InternetPassTest, OnePassWithEveryPeerReal) {
  QP_REQUIRE_PEER(!postfixTools.empty(), "Postfix's smtp-sink");
  peers.push_back(test::StartMxServer(test::ownLoopback(3), work.path() / "one", {"--refuse-rcpt", "nobody"}));
  peers.push_back(test::StartSmtpSink(postfixTools, test::ownLoopback(4), work.path() / "two"));
  Provider();
  provider->DropMessage("alice", "From: Dan <dan@remote.test>\r\nTo: alice@example.com\r\nSubject: from afar\r\n\r\n"
                                 "..a remote line\r\n");
  server.start();
  Submit("carol@example.com",
         {"alice@example.com", "bob@example.com", "ann@one.test", "nobody@one.test", "cy@two.test"}, kReport);
  // Local delivery stores the local copies (it wakes every 10 seconds).
  ASSERT_TRUE(eventually([&] { return IncomingSubjects("bob@example.com").size() == 1; }, 30s));
  ASSERT_TRUE(Pass(1));

  // one.test's exchanger got the message for ann with the sender, the
  // subject, the body, the attachment and the Mailer line.
  const auto one = test::ReceivedMessages(work.path() / "one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(test::readFile(work.path() / "one" / "msg-0.env"), "MAIL carol@example.com\nRCPT ann@one.test\n");
  TmsMessage sent;
  std::istringstream source(one[0]);
  sent.LoadFromStream(source);
  EXPECT_EQ(sent.Subject(), "Quarterly report");
  EXPECT_EQ(sent.Sender().Address(), "carol@example.com");
  EXPECT_EQ(sent.Body(), (std::vector<std::string>{"The figures.", ".hidden line"}));
  ASSERT_EQ(sent.Attachments().Count(), 1);
  EXPECT_EQ(sent.Attachments()[0].FileName(), "figures.bin");
  EXPECT_EQ(sent.Attachments()[0].Data(), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
  EXPECT_NE(one[0].find("\r\nMailer: Tarvel Quillpost "), std::string::npos);
  // two.test's smtp-sink got it too.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(work.path() / "two"))
      if (test::readFile(entry.path()).find("Quarterly report") != std::string::npos) return true;
    return false;
  }));

  // The recipient lines as the servers answered.
  std::map<std::string, std::string> status;
  for (const Record& r : server.messages())
    if (r.at("INOUT") == "Out")
      for (const std::string& line : SplitMemoLines(r.at("TOREC"))) {
        const auto fields = SplitTabFields(line);
        status[fields.at(5)] = fields.at(3);
      }
  EXPECT_EQ(status["ann@one.test"], "Sent");
  EXPECT_EQ(status["nobody@one.test"], "Bad Address");
  EXPECT_EQ(status["cy@two.test"], "Sent");
  EXPECT_EQ(status["alice@example.com"], "Sent");

  // The sender collects the notice of the refused recipient.
  const auto carol = Collect("carol", "cpw");
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_EQ(carol[0], "Outgoing message error.|Quillpost encountered an error sending a message for you.");
  // alice has the local copy and the remote message, its line of two
  // leading dots as the sender wrote it (unstuffed once on each way).
  std::vector<std::string> alice = Collect("alice", "apw");
  std::sort(alice.begin(), alice.end());
  EXPECT_EQ(alice, (std::vector<std::string>{"Quarterly report|The figures.", "from afar|..a remote line"}));
  EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
}

// A message that names no sender leaves from the envelope sender its
// client gave, written as the client wrote it, and the failure notice of
// its refused recipient goes to that same path.
TEST_F(InternetPassTest, TheEnvelopeSenderLeavesAsTheClientGaveIt) {
  peers.push_back(test::StartMxServer(test::ownLoopback(3), work.path() / "one", {"--refuse-rcpt", "nobody"}));
  server.start();
  const struct {
    const char* mailFrom;
    const char* path;  // as it is to leave
  } cases[] = {
      {"MAIL FROM: <a@remote.example>", "a@remote.example"},
      {"MAIL FROM:<\"john smith\"@remote.example>", "\"john smith\"@remote.example"},
      {"MAIL FROM:<\"a>b\"@remote.example> SIZE=200", "\"a>b\"@remote.example"},
      {"MAIL FROM:<\"x\\\"<y\"@remote.example>", "\"x\\\"<y\"@remote.example"},
      {"MAIL FROM:<@relay.example:c@remote.example>", "c@remote.example"},
  };
  const std::size_t passes = countLogLines(kLogISP, kPassEnd);
  for (std::size_t n = 0; n < std::size(cases); ++n)
    HandIn(cases[n].mailFrom, {{"<ann@one.test>", "250 OK"}, {"<nobody@one.test>", "250 OK"}},
           "To: ann@one.test, nobody@one.test\r\nSubject: envelope " + std::to_string(n) + "\r\n\r\nbody\r\n");
  ASSERT_TRUE(Pass(passes + 1));

  const std::string session = test::readFile(work.path() / "one" / "session.log");
  const auto envelopes = EnvelopesBySubject(work.path() / "one");
  std::map<std::string, std::string> noticeTo;  // by the subject it names
  for (const Record& r : server.messages()) {
    if (r.at("INOUT") != "In" || r.at("SUBJECT") != "Outgoing message error.") continue;
    const std::string body = r.at("MESSAGE");
    const std::size_t at = body.find("Message subject is:");
    if (at != std::string::npos) noticeTo[body.substr(at + 19, body.find("\r\n", at) - at - 19)] += r.at("TOID");
  }
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const std::string path = cases[n].path;
    const std::string subject = "envelope " + std::to_string(n);
    SCOPED_TRACE(cases[n].mailFrom);
    EXPECT_NE(session.find("MAIL FROM:<" + path + ">\n"), std::string::npos) << session;
    ASSERT_EQ(envelopes.count(subject), 1u);
    EXPECT_EQ(envelopes.at(subject), "MAIL " + path + "\nRCPT ann@one.test\n");
    EXPECT_EQ(noticeTo[subject], path);
  }
}

// Each recipient reaches the exchanger once, however its letters and final
// dot were written; a domain that is no domain is refused at RCPT and
// reaches no one.
TEST_F(InternetPassTest, EachRecipientReachesTheExchangerOnce) {
  peers.push_back(test::StartMxServer(test::ownLoopback(3), work.path() / "one"));
  server.start();
  const std::size_t passes = countLogLines(kLogISP, kPassEnd);
  HandIn("MAIL FROM:<carol@example.com>",
         {{"<dave@one.test>", "250 OK"},
          {"<Dave@One.Test.>", "250 OK"},
          {"DAVE@ONE.TEST", "250 OK"},
          {"<Dave@One.Test..>", "501 <dave@one.test..>... Domain name has an empty label."},
          {"<eve@one.test..>", "501 <eve@one.test..>... Domain name has an empty label."},
          {"<alice@>", "501 <alice@>... Address has no domain name."},
          {"<alice@.>", "501 <alice@.>... Address has no domain name."},
          {"<postmaster@127.0.0.1>", "553 <postmaster@127.0.0.1>... An IP address is not a domain name."},
          {"<fay@one.test>", "250 OK"}},
         "From: carol@example.com\r\nTo: dave@one.test\r\nSubject: once each\r\n\r\nbody\r\n");
  ASSERT_TRUE(Pass(passes + 1));
  const auto envelopes = EnvelopesBySubject(work.path() / "one");
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes.at("once each"), "MAIL carol@example.com\nRCPT dave@one.test\nRCPT fay@one.test\n");
  std::vector<std::string> outcomes;
  for (const Record& r : server.messages())
    if (r.at("INOUT") == "Out")
      for (const std::string& line : SplitMemoLines(r.at("TOREC"))) {
        const auto fields = SplitTabFields(line);
        outcomes.push_back(fields.at(5) + " " + fields.at(3));
      }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"dave@one.test Sent", "fay@one.test Sent"}));
}

TEST_F(InternetPassTest, KilledInTheMiddleOfAnOutboundPass) {
  peers.push_back(test::StartMxServer(test::ownLoopback(3), work.path() / "held", {"--hold-from", "1"}));
  server.start();
  for (int n = 1; n <= 3; ++n)
    Submit("carol@example.com", {"ann@one.test"},
           "From: carol@example.com\r\nTo: ann@one.test\r\nSubject: number " + std::to_string(n) + "\r\n\r\nbody\r\n");
  {
    LineClient admin(server.adminPort());
    admin.readLine();
    admin.sendLine("ISPSRV CHECKNOW");
  }
  // The second message is with the exchanger, unanswered: kill now.
  ASSERT_TRUE(eventually([&] { return fs::exists(work.path() / "held" / "msg-1.eml"); }, 60s));
  server.kill();
  peers.clear();
  peers.push_back(test::StartMxServer(test::ownLoopback(3), work.path() / "after"));
  server.start();
  ASSERT_TRUE(Pass(1));
  std::map<std::string, int> before, after;
  for (const std::string& text : test::ReceivedMessages(work.path() / "held")) {
    TmsMessage m;
    std::istringstream s(text);
    m.LoadFromStream(s);
    ++before[m.Subject()];
  }
  for (const std::string& text : test::ReceivedMessages(work.path() / "after")) {
    TmsMessage m;
    std::istringstream s(text);
    m.LoadFromStream(s);
    ++after[m.Subject()];
  }
  // The first was acknowledged and is not sent again; the one in flight
  // may come twice; the rest comes once.
  EXPECT_EQ(before["number 1"], 1);
  EXPECT_EQ(after["number 1"], 0);
  EXPECT_EQ(before["number 2"], 1);
  EXPECT_EQ(after["number 2"], 1);
  EXPECT_EQ(before["number 3"] + after["number 3"], 1);
  for (const Record& r : server.messages()) {
    if (r.at("INOUT") != "Out") continue;
    EXPECT_EQ(r.at("STATUS"), "0") << r.at("SUBJECT");
  }
}

TEST_F(InternetPassTest, KilledInTheMiddleOfAPoll) {
  constexpr int kMessages = 60;
  Provider();
  // The killed session is held at its twelfth RETR: the kill lands in it.
  test::HoldingPopRelay relay(provider->port(), 12);
  server.setInteger("ISP POP PORT", relay.port());
  for (int n = 1; n <= kMessages; ++n)
    provider->DropMessage("alice", "From: dan@remote.test\r\nTo: alice@example.com\r\nSubject: remote " +
                                       std::to_string(n) + "\r\n\r\n" + std::string(20000, 'r') + "\r\n");
  server.start();
  {
    LineClient admin(server.adminPort());
    admin.readLine();
    admin.sendLine("ISPSRV CHECKNOW");
  }
  ASSERT_TRUE(eventually(
      [&] { return countLogLines(kLogISP, "Message 10 for alice has been deleted") == 1 && relay.SessionOpen(); }, 60s));
  server.kill();
  relay.SetHolding(false);
  const std::vector<std::string> stored = IncomingSubjects("alice@example.com");
  EXPECT_LT(stored.size(), static_cast<std::size_t>(kMessages));
  // Nothing is gone from the provider that the store does not hold (the
  // deletions of a session without QUIT do not even take effect).
  EXPECT_TRUE(provider->Settles("alice", kMessages)) << provider->Waiting("alice");
  server.start();
  ASSERT_TRUE(Pass(1, 120s));
  EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
  std::map<std::string, int> copies;
  for (const std::string& subject : IncomingSubjects("alice@example.com")) ++copies[subject];
  for (int n = 1; n <= kMessages; ++n) {
    const int got = copies["remote " + std::to_string(n)];
    // What the killed session stored and deleted is deleted again, not
    // stored again.
    EXPECT_EQ(got, 1) << n;
  }
}

// Lines of today's ISP log that end with text.
std::size_t countLogLineEnds(const std::string& text) {
  const std::string log = test::recentLog(kLogISP);
  const std::string needle = text + "\r\n";
  std::size_t count = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
  return count;
}

// The server killed ten times while it collects from Dovecot, each time
// once a few more messages were stored: every message arrives once, none
// is lost and none is stored twice.  A relay holds each killed session at
// its eighth RETR at the latest (at most 7 of the 80 messages stored per
// round), so that every kill lands in a pass that is still under way.
TEST_F(InternetPassTest, KilledTenTimesWhilePollingLosesNothingAndStoresNothingTwice) {
  constexpr int kMessages = 80;
  constexpr int kKills = 10;
  constexpr int kHeldRetr = 8;
  static_assert(kKills * (kHeldRetr - 1) < kMessages, "every killed session must reach its held RETR");
  Provider();
  test::HoldingPopRelay relay(provider->port(), kHeldRetr);
  server.setInteger("ISP POP PORT", relay.port());
  for (int n = 1; n <= kMessages; ++n)
    provider->DropMessage("alice", "From: dan@remote.test\r\nTo: alice@example.com\r\nSubject: remote " +
                                       std::to_string(n) + "\r\n\r\n" + std::string(100000, 'r') + "\r\n");
  for (int kill = 0; kill < kKills; ++kill) {
    const std::size_t saved = countLogLineEnds(" saved.");
    server.start();
    LineClient admin(server.adminPort());
    admin.readLine();
    admin.sendLine("ISPSRV CHECKNOW");
    // Three more stored, and the session still open: the pass is running.
    ASSERT_TRUE(eventually([&] { return countLogLineEnds(" saved.") >= saved + 3 && relay.SessionOpen(); }, 120s))
        << kill;
    server.kill();
  }
  EXPECT_EQ(countLogLines(kLogISP, kPassEnd), 0u) << "a pass ended before its kill";
  relay.SetHolding(false);
  server.start();
  ASSERT_TRUE(Pass(1, 300s));
  EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
  std::map<std::string, int> copies;
  for (const std::string& subject : IncomingSubjects("alice@example.com")) ++copies[subject];
  for (int n = 1; n <= kMessages; ++n) EXPECT_EQ(copies["remote " + std::to_string(n)], 1) << n;
}

// A name server that takes queries and never answers one.
class SilentNameServer {
 public:
  explicit SilentNameServer(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("the silent name server cannot listen on " + address);
  }
  ~SilentNameServer() { ::close(fd_); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  // True once a query has come.
  bool asked() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

// SIGTERM while the pass waits on an exchanger or relay that never says a
// word, on a name server that never answers, or on a provider's POP3
// server that never greets: the pass ends at once, its
// thread is joined before the process tears down what it uses, the program
// exits cleanly (no sanitizer report) and the message is still queued for
// the next pass.  The waits alone would outlast the stop's grace.
TEST_F(InternetPassTest, StoppedInTheMiddleOfAPass) {
  enum class Silent { kExchanger, kRelay, kNameServer, kProvider };
  const struct {
    const char* title;
    Silent silent;
  } cases[] = {{"silent exchanger", Silent::kExchanger},
               {"silent relay", Silent::kRelay},
               {"silent name server", Silent::kNameServer},
               {"silent provider", Silent::kProvider}};
  server.setInteger("ISP SMTP TIMEOUT", 120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    server.setInteger("ISP Direct MX", c.silent == Silent::kRelay ? 0 : 1);
    server.setString("SMTP Host", "relay.isp.test");
    server.setString("Name Server IP", c.silent == Silent::kNameServer ? test::ownLoopback(6) : dns);
    // The provider's case has no exchanger: the queued mail is not
    // reachable at once, and the pass goes on to the poll.
    const int peerAt = c.silent == Silent::kRelay ? 5 : c.silent == Silent::kProvider ? 7 : 3;
    test::StallingSmtpPeer peer(test::ownLoopback(peerAt), c.silent == Silent::kProvider ? 110 : 25,
                                test::StallingSmtpPeer::Mode::kSilent);
    server.setString("POP Host", test::ownLoopback(7));
    server.setInteger("ISP POP PORT", 110);
    SilentNameServer nameServer(test::ownLoopback(6));
    // Two collected mailboxes: the stop during the first ends the poll
    // before the second is tried.
    SetConAll("bob@example.com", c.silent == Silent::kProvider ? 1 : 0);
    server.start();
    Submit("carol@example.com", {"ann@one.test"},
           std::string("From: carol@example.com\r\nTo: ann@one.test\r\nSubject: ") + c.title + "\r\n\r\nbody\r\n");
    {
      LineClient admin(server.adminPort());
      admin.readLine();
      admin.sendLine("ISPSRV CHECKNOW");
    }
    ASSERT_TRUE(eventually([&] { return peer.connections() >= 1 || nameServer.asked(); }, 60s));
    const int status = server.terminate();
    const std::string output = server.lastOutput();
    ASSERT_NE(status, -1) << "the server did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(countLogLines(kLogISP, "The schedule server is still in a pass; it is left to the end of the process."), 0u);
    EXPECT_EQ(countLogLines(kLogISP, "Starting to retrieve mail for user 2 ", true), 0u);
    for (const Record& r : server.messages()) {
      if (r.at("INOUT") == "In") {
        EXPECT_NE(r.at("TOID"), "carol@example.com") << "a notice: " << r.at("SUBJECT");
      }
      if (r.at("INOUT") != "Out") continue;
      EXPECT_EQ(r.at("STATUS"), "1") << r.at("SUBJECT");
      for (const std::string& line : SplitMemoLines(r.at("TOREC")))
        if (line.find("ann@one.test") != std::string::npos) {
          EXPECT_NE(line.find("Ready"), std::string::npos) << line;
        }
    }
  }
}

// Moves this process, and what it starts from then on, into a network of
// its own with loopback alone: port 25 of 127.0.0.1 is the test's there, to
// give to the post office's own SMTP listener.
struct OwnNetwork {
  OwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
    const test::CommandResult up = test::runCommand("/usr/sbin/ip link set lo up 2>&1");
    if (up.status != 0) throw std::runtime_error("loopback not up: " + up.output);
  }
};

struct MailLoopCase {
  const char* name;
  int directMx;
  const char* relay;   // "SMTP Host" when directMx is 0
  const char* domain;  // of the recipient
  bool ownListenerOn25;
};
void PrintTo(const MailLoopCase& c, std::ostream* out) { *out << c.name; }

class MailLoopTest : private OwnNetwork,
                     public InternetPassTest,
                     public ::testing::WithParamInterface<MailLoopCase> {};

// An exchanger or relay that is this very server (its own SMTP listener on
// an address of this machine) would take the message back into the
// outgoing queue at every pass, with no end and no word to the sender.
// Such mail fails at once with a notice, found without a session with this
// server; an exchanger on loopback that is another server is still sent to.
TEST_P(MailLoopTest, MailThatWouldComeBackToThisServerFailsWithANotice) {
  const MailLoopCase& c = GetParam();
  dnsmasq.reset();
  dnsmasq = test::StartDnsmasq(dns, {"--mx-host=byaddress.test,127.0.0.1,10", "--mx-host=byname.test,localhost,10"});
  server.setInteger("ISP Direct MX", c.directMx);
  server.setString("SMTP Host", c.relay);
  test::enableLog(kLogSMTP);
  int port = server.smtpPort();
  if (c.ownListenerOn25) {
    port = 25;
    server.setString("SMTP Listener Port", "25");
  } else {
    peers.push_back(test::StartMxServer("127.0.0.1", work.path() / "other"));
  }
  server.start({}, false);
  ASSERT_TRUE(test::waitForAddress("127.0.0.1", port));
  const std::string to = std::string("dan@") + c.domain;
  Submit("carol@example.com", {to}, "From: carol@example.com\r\nTo: " + to + "\r\nSubject: round trip\r\n\r\nonce\r\n",
         port);
  // The sessions so far: the probe of the listener and the submission.
  ASSERT_TRUE(eventually([&] { return countLogLines(kLogSMTP, "New login ", true) == 2; }));
  // Three passes: a message that came back would be queued again at each.
  for (std::size_t n = 1; n <= 3; ++n) ASSERT_TRUE(Pass(n)) << n;

  std::vector<std::string> statuses;
  std::vector<std::string> notices;
  for (const Record& r : server.messages()) {
    if (r.at("INOUT") == "Out")
      for (const std::string& line : SplitMemoLines(r.at("TOREC"))) statuses.push_back(SplitTabFields(line).at(3));
    if (r.at("INOUT") == "In" && r.at("SUBJECT") == "Outgoing message error.") notices.push_back(r.at("MESSAGE"));
  }
  // The check holds no session with this server: its SMTP log has no
  // session more.
  EXPECT_EQ(countLogLines(kLogSMTP, "New login ", true), 2u);
  if (!c.ownListenerOn25) {
    EXPECT_EQ(statuses, std::vector<std::string>{"Sent"});
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(test::ReceivedMessages(work.path() / "other").size(), 1u);
    return;
  }
  const std::string why = std::string("Fatal error:domain level:mail for ") + c.domain + " loops back to myself";
  EXPECT_EQ(statuses, std::vector<std::string>{"Failed"});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(why), std::string::npos) << notices[0];
  EXPECT_EQ(countLogLines(kLogISP, why, true), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ExchangerOrRelay, MailLoopTest,
    ::testing::Values(MailLoopCase{"ExchangerNamedByItsAddress", 1, "", "byaddress.test", true},
                      MailLoopCase{"ExchangerNamedLocalhost", 1, "", "byname.test", true},
                      MailLoopCase{"RelayNamingThisServer", 0, "127.0.0.1", "relayed.test", true},
                      MailLoopCase{"AnotherServerOnLoopback", 1, "", "byname.test", false}),
    [](const ::testing::TestParamInfo<MailLoopCase>& info) { return std::string(info.param.name); });

// A mail exchanger in a network of its own, joined to the test's by a
// veth pair: reached on port 25 of kRemoteExchanger, an address that is not
// this machine's, while the post office's own listener holds port 25 here.
constexpr const char* kRemoteExchanger = "10.251.0.2";
std::unique_ptr<test::ChildProcess> StartRemoteExchanger(const fs::path& outdir) {
  const std::string script = (test::sourceDir() / "tests" / "server" / "peers" / "mxserver.py").string();
  auto child = std::make_unique<test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/unshare", "--net", "/bin/sh", "-c",
      "/usr/sbin/ip link set lo up && exec /usr/bin/python3 " + script + " 0.0.0.0 25 " + outdir.string()});
  if (!test::waitForOutput(*child, "ready")) throw std::runtime_error("remote exchanger: " + child->output());
  const std::string pid = std::to_string(child->pid());
  const test::CommandResult link = test::runCommand(
      "/usr/sbin/ip link add qpnear type veth peer name qpfar netns " + pid +
      " && /usr/sbin/ip addr add 10.251.0.1/24 dev qpnear && /usr/sbin/ip link set qpnear up && /usr/bin/nsenter -t " +
      pid + " -n /bin/sh -c '/usr/sbin/ip addr add " + kRemoteExchanger +
      "/24 dev qpfar && /usr/sbin/ip link set qpfar up' 2>&1");
  if (link.status != 0) throw std::runtime_error("veth pair: " + link.output);
  if (!test::waitForAddress(kRemoteExchanger, 25)) throw std::runtime_error("remote exchanger not reached");
  return child;
}

struct BackupCase {
  const char* name;
  const char* domain;
  const char* listedFirst;  // the exchanger the name server lists first, when it matters
  std::size_t remoteFrom;  // the pass before which the remote exchanger starts
  const char* first;       // the recipient's status after the first pass
  const char* second;      // and after the second
  std::size_t delivered;   // messages the remote exchanger received
  std::size_t notices;
};
void PrintTo(const BackupCase& c, std::ostream* out) { *out << c.name; }

class BackupExchangerTest : private OwnNetwork,
                            public InternetPassTest,
                            public ::testing::WithParamInterface<BackupCase> {};

// This server is among the domain's exchangers (as "localhost"), the remote
// one is mx-prim.test.  Mail for a domain whose more preferred exchanger
// does not answer waits for it, with no notice, and reaches it once it
// does; only when this server is the most preferred exchanger, with no
// other of its preference, is the mail a loop that fails at once, and a
// less preferred exchanger is not sent to.  An exchanger as preferred as
// this server is tried whichever of the two the name server lists first.
TEST_P(BackupExchangerTest, ABackupExchangerWaitsForThePreferredOne) {
  const BackupCase& c = GetParam();
  dnsmasq.reset();
  dnsmasq = test::StartDnsmasq(dns, {"--host-record=mx-prim.test," + std::string(kRemoteExchanger),
                                     "--mx-host=backup.test,mx-prim.test,10", "--mx-host=backup.test,localhost,20",
                                     "--mx-host=selfonly.test,localhost,10", "--mx-host=selffirst.test,localhost,10",
                                     "--mx-host=selffirst.test,mx-prim.test,20",
                                     // dnsmasq lists a domain's exchangers the other way round
                                     "--mx-host=tieselffirst.test,mx-prim.test,10",
                                     "--mx-host=tieselffirst.test,localhost,10",
                                     "--mx-host=tieselfsecond.test,localhost,10",
                                     "--mx-host=tieselfsecond.test,mx-prim.test,10"});
  if (c.listedFirst != nullptr) {
    std::vector<TMXRec> listed;
    GetMXRecords(c.domain, listed, dns, 5);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(listed[0].Exchange, c.listedFirst);
  }
  server.setString("SMTP Listener Port", "25");
  server.start({}, false);
  ASSERT_TRUE(test::waitForAddress("127.0.0.1", 25));
  const std::string to = std::string("dan@") + c.domain;
  Submit("carol@example.com", {to}, "From: carol@example.com\r\nTo: " + to + "\r\nSubject: backup\r\n\r\nonce\r\n", 25);
  const fs::path received = work.path() / "remote";
  std::unique_ptr<test::ChildProcess> remote;
  const auto outcome = [&] {
    std::vector<std::string> statuses;
    std::size_t notices = 0;
    for (const Record& r : server.messages()) {
      if (r.at("INOUT") == "Out")
        for (const std::string& line : SplitMemoLines(r.at("TOREC"))) statuses.push_back(SplitTabFields(line).at(3));
      if (r.at("INOUT") == "In" && r.at("SUBJECT") == "Outgoing message error.") ++notices;
    }
    return std::make_pair(statuses, notices);
  };
  for (std::size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    if (n == c.remoteFrom) remote = StartRemoteExchanger(received);
    ASSERT_TRUE(Pass(n));
    const auto [statuses, notices] = outcome();
    EXPECT_EQ(statuses, std::vector<std::string>{n == 1 ? c.first : c.second});
    EXPECT_EQ(notices, c.notices);
  }
  EXPECT_EQ(test::ReceivedMessages(received).size(), c.delivered);
  const std::string loop = std::string("Fatal error:domain level:mail for ") + c.domain + " loops back to myself";
  EXPECT_EQ(countLogLines(kLogISP, loop, true), c.notices);
}

INSTANTIATE_TEST_SUITE_P(
    ThisServerAmongTheExchangers, BackupExchangerTest,
    ::testing::Values(BackupCase{"PreferredExchangerDownThenUp", "backup.test", nullptr, 2, "Ready", "Sent", 1, 0},
                      BackupCase{"OnlyExchanger", "selfonly.test", nullptr, 1, "Failed", "Failed", 0, 1},
                      BackupCase{"MostPreferredWithABackupUp", "selffirst.test", nullptr, 1, "Failed", "Failed", 0, 1},
                      BackupCase{"TieThisServerListedFirst", "tieselffirst.test", "localhost.", 1, "Sent", "Sent", 1, 0},
                      BackupCase{"TieThisServerListedSecond", "tieselfsecond.test", "mx-prim.test.", 1, "Sent", "Sent",
                                 1, 0},
                      BackupCase{"TieListedFirstOtherDownThenUp", "tieselffirst.test", "localhost.", 2, "Ready",
                                 "Sent", 1, 0},
                      BackupCase{"TieListedSecondOtherDownThenUp", "tieselfsecond.test", "mx-prim.test.", 2, "Ready",
                                 "Sent", 1, 0}),
    [](const ::testing::TestParamInfo<BackupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp
