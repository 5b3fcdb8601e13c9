// The local SMTP server over real connections: the dialect's replies as
// raw exchanges, the records and spool files it stores, and real clients
// (curl, swaks, msmtp, Python's smtplib) handing in mail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "base/QelSocket.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::MailServer;
using test::Record;

class SmtpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MailServer({"example.com"}, {{"alice@example.com", "secret"},
                                               {"bob@example.com", "secret"},
                                               {"o'brien@example.com", "secret"}});
    // Nothing moves the outgoing records while they are looked at.
    server_->setInteger("Local Server On", 0);
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A session past its greeting.
  static std::unique_ptr<LineClient> connect() {
    auto client = std::make_unique<LineClient>(server_->smtpPort());
    auto first = client->readLine();
    EXPECT_TRUE(first && first->rfind("220-", 0) == 0) << first.value_or("(none)");
    EXPECT_EQ(client->readLine().value_or(""), "220 SMTP spoken here");
    return client;
  }

  // A session (without HELO) from carol@example.org to alice@example.com,
  // its recipient accepted: what it sends next is DATA.
  static std::unique_ptr<LineClient> connectWithRecipient() {
    auto client = connect();
    client->sendLine("MAIL FROM:<carol@example.org>");
    client->readLine();
    client->sendLine("RCPT TO:<alice@example.com>");
    client->readLine();
    return client;
  }

  // The same past the DATA reply: what it sends next is the message.
  static std::unique_ptr<LineClient> connectInData() {
    auto client = connectWithRecipient();
    client->sendLine("DATA");
    client->readLine();
    return client;
  }

  // The outgoing record whose subject is subject.
  static std::optional<Record> recordWithSubject(const std::string& subject) {
    std::optional<Record> found;
    test::eventually([&] {
      for (const Record& record : server_->messages())
        if (record.at("SUBJECT") == subject) found = record;
      return found.has_value();
    }, 5s);
    return found;
  }

  static std::string messageText(const std::string& subject, const std::string& extraHeaders = "") {
    return "From: Carol <carol@example.org>\r\nTo: alice@example.com\r\n" + extraHeaders +
           "Subject: " + subject + "\r\n\r\nBody of " + subject + "\r\n";
  }

  // Sends one message through a raw session; the reply to the data.
  static std::string sendRaw(const std::vector<std::string>& recipients, const std::string& text) {
    auto client = connect();
    client->sendLine("HELO test");
    client->readLine();
    client->sendLine("MAIL FROM:<carol@example.org>");
    client->readLine();
    for (const auto& to : recipients) {
      client->sendLine("RCPT TO:<" + to + ">");
      client->readLine();
    }
    client->sendLine("DATA");
    EXPECT_EQ(client->readLine().value_or(""), "354 OK Ready to receive data");
    client->send(text + ".\r\n");
    std::string reply = client->readLine().value_or("(none)");
    client->sendLine("QUIT");
    return reply;
  }

  static MailServer* server_;
};

MailServer* SmtpServerTest::server_ = nullptr;

// --- the dialect, as raw exchanges ----------------------------------------------

struct Step {
  std::string send;
  std::string expect;  // exact reply; "" expects no reply at all
};

struct DialogueCase {
  const char* name;
  std::vector<Step> steps;
};

class SmtpDialogueTest : public SmtpServerTest,
                         public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(SmtpDialogueTest, RepliesAsTheDialectDoes) {
  auto client = connect();
  for (const Step& step : GetParam().steps) {
    client->sendLine(step.send);
    if (step.expect.empty()) {
      EXPECT_TRUE(client->silentFor(300ms)) << "after " << step.send;
    } else {
      EXPECT_EQ(client->readLine().value_or("(none)"), step.expect) << "after " << step.send;
    }
  }
}

const std::string host = TQelSocket::LocalHostName();

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpDialogueTest,
    ::testing::Values(
        DialogueCase{"EhloTakenByHeloHandler",
                     {{"EHLO client.example.org", "250 Welcome EHLO "},
                      {"MAIL FROM:<carol@example.org>", "250 OK"}}},
        DialogueCase{"HeloWithArgument", {{"HELO client", "250 Welcome HELO "}}},
        DialogueCase{"EmptyMailFromGetsNoReply",
                     {{"HELO x", "250 Welcome HELO "},
                      {"MAIL FROM:", ""},
                      {"RSET", "250 Reset state"}}},
        DialogueCase{"MailFromWithBlankBeforeBracket",
                     {{"MAIL FROM: <carol@example.org>", "250 OK"}}},
        DialogueCase{"LocalAndMixedCaseRecipients",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<Alice@Example.COM>", "250 OK"},
                      {"RCPT TO:<alice@example.com>", "250 OK"},
                      {"RCPT TO:<someone@elsewhere.org>", "250 OK"}}},
        DialogueCase{"RefusedRecipients",
                     {{"RCPT TO:<nobody@example.com>", "550 <nobody@example.com>... User unknown"},
                      {"RCPT TO:", "550 <>... User unknown"},
                      {"RCPT TO:@nowhere.org", "550 <>... User unknown"},
                      {"RCPT TO:<a@b@c.org>", "550 <a@b@c.org>... Address is not valid."},
                      {"RCPT TO:<john doe@example.org>",
                       "550 <john doe@example.org>... Address can not contain spaces."},
                      {"RCPT TO:<john doe@Fax>", "250 OK"}}},
        DialogueCase{"QuoteInAddressNeitherBreaksNorWidensTheQuery",
                     {{"RCPT TO:<o'brien@example.com>", "250 OK"},
                      {"RCPT TO:<o'hara@example.com>", "550 <o'hara@example.com>... User unknown"},
                      {"RCPT TO:<x' .OR. 'a'='a@example.com>",
                       "550 <x' .or. 'a'='a@example.com>... Address can not contain spaces."},
                      {"RCPT TO:<x'.or.'a'='a@example.com>",
                       "550 <x'.or.'a'='a@example.com>... User unknown"}}},
        DialogueCase{"UnrecognisedLineRunsCurrentHandler",
                     {{"RSET", "250 Reset state"}, {"NOOP", "250 Reset state"}}},
        DialogueCase{"DotLineIsIgnored", {{".", ""}, {"HELO x", "250 Welcome HELO "}}},
        DialogueCase{"Quit",
                     {{"QUIT", "221 " + host + " Nice talking to you Closing connection"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpServerTest, TwelfthCountedRefusalClosesTheSession) {
  auto client = connect();
  for (int i = 1; i <= 12; ++i) {
    client->sendLine("RCPT TO:<a@b@c.org>");
    EXPECT_EQ(client->readLine().value_or("(none)"), "550 <a@b@c.org>... Address is not valid.")
        << "refusal " << i;
  }
  EXPECT_TRUE(client->closedByPeer());
}

TEST_F(SmtpServerTest, UnknownLocalUserIsNotCounted) {
  auto client = connect();
  for (int i = 1; i <= 14; ++i) {
    client->sendLine("RCPT TO:<nobody@example.com>");
    EXPECT_EQ(client->readLine().value_or("(none)"), "550 <nobody@example.com>... User unknown");
  }
  client->sendLine("RSET");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 Reset state");
}

TEST_F(SmtpServerTest, OverlongCommandLineIsRefusedAndEndsTheSession) {
  auto client = connect();
  client->sendLine("HELO " + std::string(100000, 'x'));
  EXPECT_EQ(client->readLine().value_or("(none)"), "500 Line too long.");
  EXPECT_TRUE(client->closedByPeer());
  // A long line within the bound is still a command.
  auto other = connect();
  other->sendLine("MAIL FROM:<" + std::string(3000, 'y') + "@example.org>");
  EXPECT_EQ(other->readLine().value_or("(none)"), "250 OK");
}

// --- what is stored --------------------------------------------------------------

struct FlagsCase {
  const char* name;
  std::vector<std::string> recipients;
  std::string flags;
  std::vector<std::string> localOks;  // field 7 of each TOREC line, in order
};

class SmtpFlagsTest : public SmtpServerTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(SmtpFlagsTest, RecordClassesEachRecipient) {
  const FlagsCase& c = GetParam();
  std::string subject = std::string("flags ") + c.name;
  ASSERT_EQ(sendRaw(c.recipients, messageText(subject)), "250 OK");
  auto record = recordWithSubject(subject);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("INOUT"), "Out");
  EXPECT_EQ(record->at("STATUS"), "1");
  EXPECT_EQ(record->at("TOREL"), "1");
  EXPECT_EQ(record->at("FLAGS"), c.flags);
  auto lines = SplitMemoLines(record->at("TOREC"));
  ASSERT_EQ(lines.size(), c.localOks.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fields = SplitTabFields(lines[i]);
    ASSERT_EQ(fields.size(), 7u) << lines[i];
    EXPECT_EQ(fields[kRecStatus], "Ready");
    EXPECT_EQ(fields[kRecMailSystem], "Internet");
    EXPECT_EQ(fields[kRecLocalOK], c.localOks[i]) << lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpFlagsTest,
    ::testing::Values(
        FlagsCase{"LocalOnly", {"alice@example.com", "BOB@example.com"}, "1", {"DW", "DW"}},
        FlagsCase{"LocalAndFax", {"alice@example.com", "555 1234@fax"}, "12", {"DW", "FX"}},
        FlagsCase{"FaxAndInternet", {"555 1234@fax", "x@elsewhere.org"}, "2", {"FX", ""}},
        FlagsCase{"InternetOnly", {"x@elsewhere.org", "x@elsewhere.org"}, "", {""}},
        FlagsCase{"FaxListedTwice", {"555@fax", "555@fax"}, "2", {"FX", "FX"}},
        FlagsCase{"RefusedLocalTakenAsInternet", {"nobody@example.com"}, "", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpServerTest, RecipientLinesNameTheirHeaderList) {
  std::string text =
      "From: carol@example.org\r\nTo: Alice A <alice@example.com>\r\nCc: bob@example.com\r\n"
      "Subject: lists\r\n\r\nhi\r\n";
  ASSERT_EQ(sendRaw({"bob@example.com", "alice@example.com", "x@elsewhere.org"}, text), "250 OK");
  auto record = recordWithSubject("lists");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("TOREC"),
            "\tCC\t\tReady\tInternet\tbob@example.com\tDW\r\n"
            "Alice A\tMain\t\tReady\tInternet\talice@example.com\tDW\r\n"
            "\tMain\t\tReady\tInternet\tx@elsewhere.org\t\r\n");
  EXPECT_EQ(record->at("FRID"), "carol@example.org");
}

TEST_F(SmtpServerTest, SpoolFileHoldsSessionMessageIdTraceAndEndLine) {
  std::string text =
      "Message-ID: <client@example.org>\r\nSender: carol@example.org\r\nTo: alice@example.com\r\n"
      "Subject: spool\r\n\r\nfirst\r\n..stuffed\r\n";
  ASSERT_EQ(sendRaw({"alice@example.com"}, text), "250 OK");
  auto record = recordWithSubject("spool");
  ASSERT_TRUE(record);
  std::string spool = test::readFile(server_->messageFile(std::stoi(record->at("ID"))));
  auto lines = SplitMemoLines(spool);
  ASSERT_GE(lines.size(), 12u);
  // The trace block begins with two blanks between "from" and "by".
  EXPECT_EQ(lines[0], "Received: from  by " + host);
  EXPECT_EQ(lines[1].rfind("       with SMTP id ", 0), 0u);
  EXPECT_EQ(lines[2], "       for <hidden> ");
  // The client's Message-ID gave way to the session's, placed one line
  // below where it stood; a From line was made from the Sender line at the
  // Sender line's place.
  EXPECT_EQ(lines[4], "From:  carol@example.org");
  EXPECT_EQ(lines[5], "Sender: carol@example.org");
  EXPECT_EQ(lines[6], "Message-ID: <" + lines[1].substr(20) + ">");
  EXPECT_EQ(spool.find("client@example.org"), std::string::npos);
  EXPECT_EQ(record->at("FRID"), "carol@example.org");
  // Transmission form: stuffed lines stay, the end line too.
  EXPECT_NE(spool.find("\r\n..stuffed\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(spool.substr(spool.size() - 3), ".\r\n");
}

TEST_F(SmtpServerTest, QuitBehindTheDataIsTakenOffTheSpoolFile) {
  auto client = connectInData();
  client->send(messageText("quit behind") + ".\r\nQUIT\r\n");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  auto record = recordWithSubject("quit behind");
  ASSERT_TRUE(record);
  std::string spool = test::readFile(server_->messageFile(std::stoi(record->at("ID"))));
  EXPECT_EQ(spool.find("QUIT"), std::string::npos);
  const std::string ending = "Body of quit behind\r\n";
  EXPECT_EQ(spool.substr(spool.size() - ending.size()), ending);
}

TEST_F(SmtpServerTest, LineAfterStoredMessageStartsAnotherData) {
  auto client = connectInData();
  client->send(messageText("first of two") + ".\r\n");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  client->sendLine("NOOP");
  EXPECT_EQ(client->readLine().value_or("(none)"), "354 OK Ready to receive data");
  client->send(messageText("second of two") + ".\r\n");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  auto second = recordWithSubject("second of two");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("TOREC"), "\tMain\t\tReady\tInternet\talice@example.com\tDW\r\n");
}

TEST_F(SmtpServerTest, AttachmentsAreStoredWithTheirLines) {
  std::string text =
      "From: carol@example.org\r\nTo: alice@example.com\r\nSubject: with file\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\nAAECAwQ=\r\n--b1--\r\n";
  ASSERT_EQ(sendRaw({"alice@example.com"}, text), "250 OK");
  auto record = recordWithSubject("with file");
  ASSERT_TRUE(record);
  int id = std::stoi(record->at("ID"));
  std::string stored = AttachmentStoredName(id, 1);
  EXPECT_EQ(record->at("ATTACH"), stored + "\tdata.bin\tapplication/octet-stream\tNone\tNone\tNone\t\tReady\t\r\n");
  EXPECT_EQ(test::readFile(AttachmentFilePath(server_->dataPath(), stored)),
            std::string("\x00\x01\x02\x03\x04", 5));
}

// A message whose record cannot be written is never acknowledged: the
// client gets a 451 reply (and may send it again), and the session then
// takes the next unrecognised line as QUIT.
TEST_F(SmtpServerTest, RecordThatCannotBeWrittenGets451) {
  auto table = server_->data() / "MESSAGES.DBF";
  auto aside = server_->data() / "MESSAGES.DBF.aside";
  std::filesystem::rename(table, aside);
  auto client = connectInData();
  client->send(messageText("not stored") + ".\r\n");
  std::string reply = client->readLine().value_or("(none)");
  std::filesystem::rename(aside, table);
  EXPECT_EQ(reply.rfind("451 ", 0), 0u) << reply;
  client->sendLine("NOOP");
  EXPECT_EQ(client->readLine().value_or("(none)"),
            "221 " + host + " Nice talking to you Closing connection");
  EXPECT_TRUE(client->closedByPeer());
  for (const Record& record : server_->messages()) EXPECT_NE(record.at("SUBJECT"), "not stored");
}

// A spool file that cannot be written (here every spool file the session
// could take is the full device): a 451 reply with the cause, so the
// client keeps the message, and the session ends.
TEST_F(SmtpServerTest, SpoolFileThatCannotBeWrittenGets451) {
  // The identifiers the server may hand out next lie around the counter.
  int counter = NextCounterID(server_->dataPath(), kMessagesCounter);
  std::vector<std::filesystem::path> full;
  for (int id = std::max(1, counter - 40); id <= counter + 40; ++id) {
    auto path = server_->messageFile(id);
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) continue;
    std::filesystem::create_symlink("/dev/full", path);
    full.push_back(path);
  }
  auto client = connectWithRecipient();
  client->sendLine("DATA");
  std::string reply = client->readLine().value_or("(none)");
  bool closed = client->closedByPeer();
  for (const auto& path : full) std::filesystem::remove(path);
  EXPECT_EQ(reply.rfind("451 ", 0), 0u) << reply;
  EXPECT_NE(reply.find(std::strerror(ENOSPC)), std::string::npos) << reply;
  EXPECT_TRUE(closed);
}

// Sessions storing at the same time share identifier blocks and record
// flushes: every acknowledged message has one record of its own, with an
// identifier no other record has and its own spool file.
TEST_F(SmtpServerTest, ConcurrentSessionsStoreEveryMessageOnce) {
  constexpr int kThreads = 10;
  constexpr int kEach = 5;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n)
        if (sendRaw({"alice@example.com"},
                    messageText("parallel " + std::to_string(t) + "-" + std::to_string(n))) ==
            "250 OK")
          ++acknowledged;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(acknowledged.load(), kThreads * kEach);
  std::set<std::string> ids;
  std::set<std::string> subjects;
  for (const Record& record : server_->messages()) {
    EXPECT_TRUE(ids.insert(record.at("ID")).second) << "ID " << record.at("ID") << " twice";
    if (record.at("SUBJECT").rfind("parallel ", 0) != 0) continue;
    EXPECT_TRUE(subjects.insert(record.at("SUBJECT")).second) << record.at("SUBJECT");
    std::string spool = test::readFile(server_->messageFile(std::stoi(record.at("ID"))));
    EXPECT_NE(spool.find("Subject: " + record.at("SUBJECT") + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kThreads * kEach));
}

// --- real clients ----------------------------------------------------------------

struct ClientCase {
  const char* name;
  const char* program;  // must be on PATH
  std::string command;  // %PORT%, %FILE%
};

class SmtpClientTest : public SmtpServerTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(SmtpClientTest, ClientHandsInItsMessage) {
  const ClientCase& c = GetParam();
  if (test::runCommand(std::string("command -v ") + c.program).status != 0)
    GTEST_SKIP() << c.program << " is not installed";
  test::TempDir dir;
  std::string subject = std::string("sent by ") + c.name;
  test::writeFile(dir.path() / "message.txt", messageText(subject));
  std::string command = c.command;
  auto replace = [&](const std::string& key, const std::string& value) {
    for (std::size_t at; (at = command.find(key)) != std::string::npos;)
      command.replace(at, key.size(), value);
  };
  replace("%PORT%", std::to_string(server_->smtpPort()));
  replace("%FILE%", (dir.path() / "message.txt").string());
  replace("%SUBJECT%", subject);
  auto result = test::runCommand(command + " 2>&1");
  ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
  auto record = recordWithSubject(subject);
  ASSERT_TRUE(record) << result.output;
  EXPECT_EQ(record->at("TOREC"), "\tMain\t\tReady\tInternet\talice@example.com\tDW\r\n");
  EXPECT_NE(record->at("MESSAGE").find("Body of " + subject), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SmtpClientTest,
    ::testing::Values(
        ClientCase{"curl", "curl",
                   "curl -sS --max-time 20 smtp://127.0.0.1:%PORT% --mail-from carol@example.org "
                   "--mail-rcpt alice@example.com --upload-file %FILE%"},
        ClientCase{"swaks", "swaks",
                   "swaks --server 127.0.0.1 --port %PORT% --from carol@example.org "
                   "--to alice@example.com --data @%FILE% --timeout 20"},
        ClientCase{"msmtp", "msmtp",
                   "msmtp --host=127.0.0.1 --port=%PORT% --auth=off --tls=off "
                   "--from=carol@example.org alice@example.com < %FILE%"},
        ClientCase{"smtplib", "/usr/bin/python3",
                   "/usr/bin/python3 -c \"import smtplib,sys; s=smtplib.SMTP('127.0.0.1',%PORT%,"
                   "timeout=20); s.sendmail('carol@example.org',['alice@example.com'],"
                   "open('%FILE%','rb').read()); s.quit()\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp
