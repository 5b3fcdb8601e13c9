// Mail rules and routing inside the real vexo32 -N: messages sent through
// its SMTP server and stored by local delivery are routed by the owner's
// rules, hidden from POP3 by a rule, swept at the next start, and each
// stored copy is also handed to the routing server (Python's aiosmtpd).
#include <gtest/gtest.h>

#include "base/RegistryAccess.h"
#include "store/StoreColumns.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "tests/inet/InetPeers.h"
#include "tests/server/MailServerFixture.h"

namespace qp::test {
namespace {

class RulesEndToEnd : public ::testing::Test {
 protected:
  // The three mailboxes share the password "secret", which popSubjects sends for every user.
  RulesEndToEnd()
      : server_({"example.com"}, {{"alice@example.com", "secret"},
                                  {"bob@example.com", "secret"},
                                  {"carol@example.com", "secret"}}) {}

  // Finds the directory record for the address and returns its id, the owner id that rules and
  // criteria are keyed by.
  long mailboxId(const std::string& address) {
    TStoreTable direc(server_.dataPath(), kDirecTable);
    direc.Query(StoreRecipientQuery(address));
    EXPECT_TRUE(direc.First()) << address;
    return direc.Integer(col::direc::kId);
  }

  // Every rule gets order 1; par1 holds the action's parameter, such as the address of "Route
  // to:", and stays empty for actions that take none.
  void addRule(const std::string& owner, const std::string& name, const std::string& action,
               const std::string& par1 = "") {
    TStoreTable rules(server_.dataPath(), kRulesTable);
    rules.StartAppend();
    rules.SetInteger(col::rule::kOwnerId, mailboxId(owner));
    rules.SetInteger(col::rule::kOrder, 1);
    rules.SetText(col::rule::kName, name);
    rules.SetText(col::rule::kAction, action);
    rules.SetText(col::rule::kActPar1, par1);
    rules.Append();
  }

  // A criterion belongs to a rule through the same owner and name, so name must match the one
  // given to addRule.
  void addCriterion(const std::string& owner, const std::string& name, const std::string& object,
                    const std::string& attrib, const std::string& criteria) {
    TStoreTable table(server_.dataPath(), kRuleCriteriaTable);
    table.StartAppend();
    table.SetInteger(col::crit::kOwnerId, mailboxId(owner));
    table.SetText(col::crit::kName, name);
    table.SetText(col::crit::kObject, object);
    table.SetText(col::crit::kAttrib, attrib);
    table.SetText(col::crit::kCriteria, criteria);
    table.Append();
  }

  // Each of HELO, MAIL, RCPT and DATA must get a 250 or 354 reply; a failed ASSERT here only
  // leaves send, and the test goes on.
  void send(const std::string& to, const std::string& subject) {
    LineClient client(server_.smtpPort());
    client.readLine();  // a two-line greeting
    client.readLine();
    for (const std::string& line : {std::string("HELO test"),
                                    std::string("MAIL FROM:<dan@example.org>"),
                                    "RCPT TO:<" + to + ">", std::string("DATA")}) {
      client.sendLine(line);
      const std::string reply = client.readLine().value_or("(none)");
      ASSERT_TRUE(reply.starts_with("250") || reply.starts_with("354")) << line << ": " << reply;
    }
    // The text ends with a lone dot line, and the reply to it must start with 250 for the message
    // to count as taken.
    client.send("From: Dan <dan@example.org>\r\nTo: " + to + "\r\nSubject: " + subject +
                "\r\n\r\nBody of " + subject + "\r\n.\r\n");
    EXPECT_EQ(client.readLine().value_or("").substr(0, 3), "250");
    client.sendLine("QUIT");
  }

  // The subjects POP3 lists for a mailbox.
  std::vector<std::string> popSubjects(const std::string& user) {
    LineClient client(server_.popPort());
    client.readLine();
    client.sendLine("USER " + user);
    client.readLine();
    client.sendLine("PASS secret");
    const std::string login = client.readLine().value_or("");
    EXPECT_EQ(login.rfind("+OK", 0), 0u) << login;
    std::vector<std::string> subjects;
    client.sendLine("LIST");
    client.readLine();
    // The number of LIST lines is the message count, so messages 1 to count are retrieved, and
    // each Subject line keeps its text after the 9-character prefix.
    const std::size_t count = client.readMultiline().size();
    for (std::size_t n = 1; n <= count; ++n) {
      client.sendLine("RETR " + std::to_string(n));
      client.readLine();
      for (const std::string& line : client.readMultiline())
        if (line.rfind("Subject: ", 0) == 0) subjects.push_back(line.substr(9));
    }
    client.sendLine("QUIT");
    client.readLine();
    return subjects;
  }

  // Keeps only the records stored as incoming mail, whatever mailbox they went to.
  std::vector<Record> incoming() {
    std::vector<Record> in;
    for (const Record& r : server_.messages())
      if (r.at("INOUT") == "In") in.push_back(r);
    return in;
  }

  MailServer server_;
};

TEST_F(RulesEndToEnd, RulesActOnLocalDeliveryAndEveryStoredCopyIsRouted) {
  // alice's rule routes her mail to bob, while carol's "quiet" rule hides only mail whose subject
  // contains "secret".
  addRule("alice@example.com", "to bob", "Route to:", "bob@example.com");
  addRule("carol@example.com", "quiet", "Do not show as Just In");
  addCriterion("carol@example.com", "quiet", "Subject:", "secret", "contains");

  TempDir routed;
  const int peerPort = reserveLoopbackPort();
  ChildProcess peer({"/usr/bin/python3", peerScript("smtpserver.py").string(), "127.0.0.1",
                     std::to_string(peerPort), routed.path().string()});
  ASSERT_TRUE(waitForOutput(peer, "ready") && waitForPort(peerPort)) << peer.output();
  // The routing server is set in the registry before start, on the port the Python peer listens
  // on.
  RegWriteString("ISP", "Route to other SMTP Server", "1");
  RegWriteString("ISP", "SMTP Server to route mail to", "127.0.0.1");
  RegWriteInteger("ISP", "Route to Port", peerPort);
  RegWriteInteger("ISP", "Route to timeout", 30);  // only a hang reaches it
  enableLog(kLogISP);
  server_.setInteger("Local Server On", 1);
  server_.setInteger("Sweeper", 1);
  server_.start();

  send("alice@example.com", "for alice");
  send("carol@example.com", "a secret plan");
  send("carol@example.com", "lunch");
  // Waits for one incoming record per message sent, which is up to 60 seconds because local
  // delivery stores asynchronously.
  ASSERT_TRUE(eventually([&] { return incoming().size() == 3; }, 60s)) << server_.output();

  // bob sees the mail routed from alice, alice sees none of it, and carol sees "lunch" but not the
  // hidden "a secret plan".
  EXPECT_EQ(popSubjects("bob"), std::vector<std::string>{"for alice"});
  EXPECT_TRUE(popSubjects("alice").empty());
  EXPECT_EQ(popSubjects("carol"), std::vector<std::string>{"lunch"});

  // Every stored copy went to the routing server too, for the mailbox it
  // was stored for.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(routed.path() / "msg-2.eml"); }))
      << readFile(LogFilePath(kLogISP, std::chrono::system_clock::now()));
  // The peer's session log must name both bob and carol, the mailboxes the copies were stored for.
  const std::string session = readFile(routed.path() / "session.log");
  EXPECT_NE(session.find("RCPT bob@example.com"), std::string::npos) << session;
  EXPECT_NE(session.find("RCPT carol@example.com"), std::string::npos) << session;

  // The hidden copy stays until the sweeper removes it at the next start.
  std::string hiddenId;
  // Takes the id of the hidden message, which is still in the store and on disk before the
  // restart.
  for (const Record& r : incoming())
    if (r.at("SUBJECT") == "a secret plan") hiddenId = r.at("ID");
  ASSERT_FALSE(hiddenId.empty());
  EXPECT_TRUE(std::filesystem::exists(server_.messageFile(std::stoi(hiddenId))));
  // Stopping and starting again lets the sweeper run, and the admin port coming up marks the
  // server as ready before the records are read.
  server_.stop();
  server_.start();
  ASSERT_TRUE(waitForPort(server_.adminPort()));
  std::vector<std::string> left;
  for (const Record& r : incoming()) left.push_back(r.at("SUBJECT"));
  // Only the hidden message is gone, both from the records and as a file.
  EXPECT_EQ(left, (std::vector<std::string>{"for alice", "lunch"}));
  EXPECT_FALSE(std::filesystem::exists(server_.messageFile(std::stoi(hiddenId))));
}

}  // namespace
}  // namespace qp::test
