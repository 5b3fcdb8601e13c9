// The local SMTP server over real connections: the dialect's replies as
// raw exchanges, the records and spool files it stores, and real clients
// (curl, swaks, msmtp, Python's smtplib) handing in mail.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/QelSocket.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/SmallFileSystem.h"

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
    test::enableLog(kLogSMTP);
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
    });
    return found;
  }

  static std::string messageText(const std::string& subject, const std::string& extraHeaders = "") {
    return "From: Carol <carol@example.org>\r\nTo: alice@example.com\r\n" + extraHeaders +
           "Subject: " + subject + "\r\n\r\nBody of " + subject + "\r\n";
  }

  // A message to to with a text part and the five bytes 0..4 attached as
  // fileName.
  static std::string withAttachment(const std::string& to, const std::string& subject,
                                    const std::string& fileName) {
    return "From: carol@example.org\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n" +
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
           "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n" +
           "--b1\r\nContent-Type: application/octet-stream; name=\"" + fileName + "\"\r\n" +
           "Content-Transfer-Encoding: base64\r\n" +
           "Content-Disposition: attachment; filename=\"" + fileName + "\"\r\n\r\n" +
           "AAECAwQ=\r\n--b1--\r\n";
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
  std::string expect;  // exact reply; "" expects no reply at all (never last)
};

struct DialogueCase {
  const char* name;
  std::vector<Step> steps;
};

class SmtpDialogueTest : public SmtpServerTest,
                         public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(SmtpDialogueTest, RepliesAsTheDialectDoes) {
  // A reply to a step that gets none would be read as the reply to the step
  // after it, so that step's reply shows the silence.
  ASSERT_FALSE(GetParam().steps.back().expect.empty()) << "a silent step needs one after it";
  auto client = connect();
  for (const Step& step : GetParam().steps) {
    client->sendLine(step.send);
    if (step.expect.empty()) {
      EXPECT_TRUE(client->silentFor(0ms)) << "after " << step.send;
    } else {
      EXPECT_EQ(client->readLine().value_or("(none)"), step.expect) << "after " << step.send;
    }
  }
}

const std::string host = TQelSocket::LocalHostName();

void PrintTo(const DialogueCase& c, std::ostream* out) { *out << c.name; }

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
        DialogueCase{"ReversePathsAsRfc5321WritesThem",
                     {{"MAIL FROM:<\"john smith\"@remote.example>", "250 OK"},
                      {"MAIL FROM:<\"a>b\"@remote.example> SIZE=120 BODY=8BITMIME", "250 OK"},
                      {"MAIL FROM:<\"a\\\"<b\"@remote.example>", "250 OK"},
                      {"MAIL FROM:<@relay.example,@other.example:c@remote.example>", "250 OK"},
                      {"MAIL FROM:<>", "250 OK"},
                      {"MAIL FROM:carol@example.org", "250 OK"}}},
        DialogueCase{"ReversePathsThatAreNoPaths",
                     {{"MAIL FROM:<a@remote.example\rRCPT TO:<x@elsewhere.org>", "501 Syntax error in address"},
                      {std::string("MAIL FROM:<a@remote.") + '\0' + "example>", "501 Syntax error in address"},
                      {"MAIL FROM:<a@remote.example\t>", "501 Syntax error in address"},
                      {"MAIL FROM:<a@remote.example", "501 Syntax error in address"},
                      {"MAIL FROM:<\"a>@remote.example", "501 Syntax error in address"},
                      {"MAIL FROM:<a b@remote.example>", "501 Syntax error in address"},
                      {"MAIL FROM:<a@remote.example>SIZE=1", "501 Syntax error in address"},
                      {"MAIL FROM:<@relay.example>", "501 Syntax error in address"},
                      {"MAIL FROM:  ", "501 Syntax error in address"}}},
        DialogueCase{"ReversePathsWhoseDomainIsNoDomain",
                     {{"MAIL FROM:<a@>", "501 <a@>... Address has no domain name."},
                      {"MAIL FROM:<a@.>", "501 <a@.>... Address has no domain name."},
                      {"MAIL FROM:a@", "501 <a@>... Address has no domain name."},
                      {"MAIL FROM:<a@b..example>", "501 <a@b..example>... Domain name has an empty label."},
                      {"MAIL FROM:<a@.example>", "501 <a@.example>... Domain name has an empty label."},
                      {"MAIL FROM:<A@Example..>", "501 <A@Example..>... Domain name has an empty label."},
                      {"MAIL FROM:<\"a b\"@example..test> SIZE=9",
                       "501 <\"a b\"@example..test>... Domain name has an empty label."},
                      {"RCPT TO:<alice@example.com>", "503 Bad sequence of commands"},
                      {"MAIL FROM:<a@example.>", "250 OK"},
                      {"RCPT TO:<alice@example.com>", "250 OK"}}},
        DialogueCase{"ARefusedSenderLeavesNoTransaction",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<alice@example.com>", "250 OK"},
                      {"MAIL FROM:<c@example.org\r>", "501 Syntax error in address"},
                      {"DATA", "503 Bad sequence of commands"}}},
        DialogueCase{"RecipientsAfterARefusedSenderAreOutOfSequence",
                     {{"MAIL FROM:<c@example.org", "501 Syntax error in address"},
                      {"RCPT TO:<alice@example.com>", "503 Bad sequence of commands"},
                      {"RSET", "250 Reset state"},
                      {"RCPT TO:<someone@elsewhere.org>", "503 Bad sequence of commands"},
                      {"DATA", "503 Bad sequence of commands"},
                      {"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<alice@example.com>", "250 OK"},
                      {"MAIL FROM:<c@example.org>SIZE=1", "501 Syntax error in address"},
                      {"RCPT TO:<alice@example.com>", "503 Bad sequence of commands"},
                      {"DATA", "503 Bad sequence of commands"}}},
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
        // A source route is passed over, the mailbox after it taken; a local
        // part no mail system could take is refused, not queued.
        DialogueCase{"SourceRoutesAndMalformedLocalParts",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<@x.test:alice@example.com>", "250 OK"},
                      {"RCPT TO:<@x.test,@y.test:nobody@example.com>", "550 <nobody@example.com>... User unknown"},
                      {"RCPT TO:@x.test:carol@remote.example", "250 OK"},
                      {"RCPT TO:<@x.test:>", "550 <>... User unknown"},
                      {"RCPT TO:<:carol@remote.example>", "550 <:carol@remote.example>... Address is not valid."},
                      {"RCPT TO::carol@remote.example", "550 <:carol@remote.example>... Address is not valid."},
                      {"RCPT TO:<carol:x@remote.example>", "550 <carol:x@remote.example>... Address is not valid."},
                      {"RCPT TO:<carol(work)@remote.example>",
                       "550 <carol(work)@remote.example>... Address is not valid."},
                      {"RCPT TO:<a,b@remote.example>", "550 <a,b@remote.example>... Address is not valid."},
                      {"RCPT TO:<a;b@remote.example>", "550 <a;b@remote.example>... Address is not valid."},
                      {"RCPT TO:<a[b]@remote.example>", "550 <a[b]@remote.example>... Address is not valid."},
                      {"RCPT TO:<a\\b@remote.example>", "550 <a\\b@remote.example>... Address is not valid."},
                      {"RCPT TO:<\"a:b\"@remote.example>", "250 OK"},
                      {"RCPT TO:<o.k-1+x@remote.example>", "250 OK"}}},
        DialogueCase{"AddressesWithoutADomainOrWithAFinalDot",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<bob>", "550 <bob>... Address has no domain and names no local mailbox."},
                      {"RCPT TO:bob", "550 <bob>... Address has no domain and names no local mailbox."},
                      {"RCPT TO:<nobody@example.com.>", "550 <nobody@example.com>... User unknown"},
                      {"RCPT TO:<alice@example.com.>", "250 OK"},
                      {"RCPT TO:<bob@example.test.>", "250 OK"}}},
        DialogueCase{"DomainsWithAnEmptyLabelOrNone",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<bob@example.test..>", "501 <bob@example.test..>... Domain name has an empty label."},
                      {"RCPT TO:<bob@.example.test>", "501 <bob@.example.test>... Domain name has an empty label."},
                      {"RCPT TO:<bob@example..test>", "501 <bob@example..test>... Domain name has an empty label."},
                      {"RCPT TO:<Alice@Example.COM..>", "501 <alice@example.com..>... Domain name has an empty label."},
                      {"RCPT TO:<alice@>", "501 <alice@>... Address has no domain name."},
                      {"RCPT TO:<alice@.>", "501 <alice@.>... Address has no domain name."},
                      {"RCPT TO:alice@", "501 <alice@>... Address has no domain name."},
                      {"RCPT TO:<@example.com>", "550 <>... User unknown"},
                      {"DATA", "554 No valid recipients"},
                      {"RCPT TO:<bob@example.test.>", "250 OK"}}},
        DialogueCase{"DomainsThatAreIpAddresses",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"RCPT TO:<postmaster@127.0.0.1>", "553 <postmaster@127.0.0.1>... An IP address is not a domain name."},
                      {"RCPT TO:<postmaster@127.0.0.1.>", "553 <postmaster@127.0.0.1.>... An IP address is not a domain name."},
                      {"RCPT TO:<postmaster@[127.0.0.1]>", "553 <postmaster@[127.0.0.1]>... An IP address is not a domain name."},
                      {"RCPT TO:<postmaster@::1>", "553 <postmaster@::1>... An IP address is not a domain name."},
                      {"RCPT TO:<postmaster@2130706433>", "553 <postmaster@2130706433>... An IP address is not a domain name."},
                      {"DATA", "554 No valid recipients"},
                      // names that merely hold digits are domains
                      {"RCPT TO:<postmaster@127.0.0.1.example>", "250 OK"},
                      {"RCPT TO:<postmaster@3com.example>", "250 OK"},
                      {"RCPT TO:<555 1234@fax>", "250 OK"}}},
        DialogueCase{"QuoteInAddressNeitherBreaksNorWidensTheQuery",
                     {{"RCPT TO:<o'brien@example.com>", "250 OK"},
                      {"RCPT TO:<o'hara@example.com>", "550 <o'hara@example.com>... User unknown"},
                      {"RCPT TO:<x' .OR. 'a'='a@example.com>",
                       "550 <x' .or. 'a'='a@example.com>... Address can not contain spaces."},
                      {"RCPT TO:<x'.or.'a'='a@example.com>",
                       "550 <x'.or.'a'='a@example.com>... User unknown"}}},
        DialogueCase{"UnrecognisedLinesChangeNothing",
                     {{"MAIL FROM:<c@example.org>", "250 OK"},
                      {"VRFY alice", "500 Command not recognised"},
                      {"HELP", "500 Command not recognised"},
                      {"NOOP", "250 OK"},
                      // VRFY listed no recipient "ce": there is none to send to.
                      {"DATA", "554 No valid recipients"},
                      {"RSET", "250 Reset state"},
                      {"NOOP", "250 OK"}}},
        DialogueCase{"DataNeedsSenderAndAcceptedRecipient",
                     {{"DATA", "503 Bad sequence of commands"},
                      {"RCPT TO:<alice@example.com>", "250 OK"},
                      {"DATA", "503 Bad sequence of commands"},
                      {"MAIL FROM:<c@example.org>", "250 OK"},
                      {"DATA", "554 No valid recipients"},
                      {"RCPT TO:<nobody@example.com>", "550 <nobody@example.com>... User unknown"},
                      {"RCPT TO:<>", "550 <>... User unknown"},
                      {"DATA", "554 No valid recipients"}}},
        DialogueCase{"ControlCharacterInRecipient",
                     {{std::string("RCPT TO:<ali") + '\0' + "ce@example.com>", "501 Syntax error in address"},
                      {"RCPT TO:<al\tice@example.com>", "501 Syntax error in address"},
                      {"NOOP", "250 OK"}}},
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

void PrintTo(const FlagsCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpFlagsTest,
    ::testing::Values(
        FlagsCase{"LocalOnly", {"alice@example.com", "BOB@example.com"}, "1", {"DW", "DW"}},
        FlagsCase{"LocalAndFax", {"alice@example.com", "555 1234@fax"}, "12", {"DW", "FX"}},
        FlagsCase{"FaxAndInternet", {"555 1234@fax", "x@elsewhere.org"}, "2", {"FX", ""}},
        FlagsCase{"InternetOnly", {"x@elsewhere.org", "x@elsewhere.org"}, "", {""}},
        FlagsCase{"FaxListedTwice", {"555@fax", "555@fax"}, "2", {"FX", "FX"}},
        FlagsCase{"RefusedLocalNeverListed",
                  {"nobody@example.com", "alice@example.com"}, "1", {"DW"}}),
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

// The envelope sender the server accepted stays with the record as its
// first header line, in place of any the client wrote: outbound delivery
// sends from it when the message names no sender.
TEST_F(SmtpServerTest, TheRecordKeepsTheEnvelopeSender) {
  const struct {
    const char* mailFrom;
    const char* headers;
    const char* frid;
    const char* returnPath;
  } cases[] = {
      {"MAIL FROM:<alice@example.test>", "To: x@elsewhere.org\r\nSubject: envelope 1\r\n", "",
       "Return-Path: <alice@example.test>"},
      {"MAIL FROM:<carol@example.org> SIZE=120",
       "Return-Path: <forged@example.net>\r\nFrom: carol@example.org\r\nSubject: envelope 2\r\n",
       "carol@example.org", "Return-Path: <carol@example.org>"},
      {"MAIL FROM:<>", "From: daemon@example.org\r\nSubject: envelope 3\r\n", "daemon@example.org",
       "Return-Path: <>"},
      // as older clients write it, a blank after the colon
      {"MAIL FROM: <a@remote.example>", "Subject: envelope 4\r\n", "", "Return-Path: <a@remote.example>"},
      {"MAIL FROM:<\"john smith\"@remote.example>", "Subject: envelope 5\r\n", "",
       "Return-Path: <\"john smith\"@remote.example>"},
      {"MAIL FROM:<\"a>b\"@remote.example> SIZE=120", "Subject: envelope 6\r\n", "",
       "Return-Path: <\"a>b\"@remote.example>"},
      {"MAIL FROM:<@relay.example:c@remote.example>", "Subject: envelope 7\r\n", "",
       "Return-Path: <c@remote.example>"},
      {"MAIL FROM:  <>  SIZE=9", "From: daemon@example.org\r\nSubject: envelope 8\r\n", "daemon@example.org",
       "Return-Path: <>"},
      // a final dot only says the domain name is complete
      {"MAIL FROM:<a@remote.example.>", "Subject: envelope 9\r\n", "", "Return-Path: <a@remote.example>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailFrom);
    auto client = connect();
    client->sendLine(c.mailFrom);
    EXPECT_EQ(client->readLine().value_or(""), "250 OK");
    client->sendLine("RCPT TO:<x@elsewhere.org>");
    EXPECT_EQ(client->readLine().value_or(""), "250 OK");
    client->sendLine("DATA");
    EXPECT_EQ(client->readLine().value_or(""), "354 OK Ready to receive data");
    client->send(std::string(c.headers) + "\r\nbody\r\n.\r\n");
    EXPECT_EQ(client->readLine().value_or(""), "250 OK");
    client->sendLine("QUIT");
    auto record = recordWithSubject("envelope " + std::to_string(++n));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("FRID"), c.frid);
    const std::string trace = record->at("TRACE");
    EXPECT_TRUE(trace.starts_with(std::string(c.returnPath) + "\r\n")) << trace;
    EXPECT_EQ(trace.find("Return-Path:", 1), std::string::npos) << trace;
  }
}

// A recipient given with a source route is stored as the mailbox after it.
TEST_F(SmtpServerTest, ARecipientsSourceRouteIsNotStored) {
  ASSERT_EQ(sendRaw({"@x.test:alice@example.com", "@x.test,@y.test:carol@remote.example", ":dave@remote.example"},
                    messageText("routed")),
            "250 OK");
  auto record = recordWithSubject("routed");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("TOREC"),
            "\tMain\t\tReady\tInternet\talice@example.com\tDW\r\n"
            "\tMain\t\tReady\tInternet\tcarol@remote.example\t\r\n");
}

// One address is one recipient, however its letters and final dot are
// written; a domain ending in an empty label is refused, not shortened.
TEST_F(SmtpServerTest, AFinalDotIsTakenOffTheRecipientsDomain) {
  ASSERT_EQ(sendRaw({"alice@example.com.", "x@Elsewhere.org.", "X@ELSEWHERE.ORG", "x@elsewhere.org",
                     "x@Elsewhere.Org..", "Alice@Example.Com"},
                    messageText("final dots")),
            "250 OK");
  auto record = recordWithSubject("final dots");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("TOREC"),
            "\tMain\t\tReady\tInternet\talice@example.com\tDW\r\n"
            "\tMain\t\tReady\tInternet\tx@elsewhere.org\t\r\n");
}

TEST_F(SmtpServerTest, SpoolFileHoldsMessageIdTraceAndEndLine) {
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
  // The client's Message-ID gave way to the session's id with the message
  // number, placed one field below where it stood; a From line was made
  // from the Sender line at the Sender line's place.
  std::string sessionId = lines[1].substr(20);
  std::size_t at = sessionId.find('@');
  EXPECT_EQ(lines[4], "From:  carol@example.org");
  EXPECT_EQ(lines[5], "Sender: carol@example.org");
  EXPECT_EQ(lines[6], "Message-ID: <" + sessionId.substr(0, at) + "." + record->at("ID") +
                          sessionId.substr(at) + ">");
  EXPECT_EQ(spool.find("client@example.org"), std::string::npos);
  EXPECT_EQ(record->at("FRID"), "carol@example.org");
  // Transmission form: stuffed lines stay, the end line too.
  EXPECT_NE(spool.find("\r\n..stuffed\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(spool.substr(spool.size() - 3), ".\r\n");
}

// The header edit keeps the header section well formed whatever the
// place and shape of the client's Message-ID, and never touches the body.
struct HeaderCase {
  const char* name;
  std::string headers;   // the client's header lines, each with its line end
  std::string expected;  // the same after the edit, "<ID>" for the new line
};

class SmtpHeaderTest : public SmtpServerTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(SmtpHeaderTest, MessageIdIsReplacedInsideTheHeader) {
  const HeaderCase& c = GetParam();
  std::string subject = std::string("header ") + c.name;
  std::string body = "Body line\r\n\r\nMessage-ID: <in-body@example.org>\r\nlast\r\n";
  std::string headers = c.headers;
  std::string expected = c.expected;
  for (std::string* text : {&headers, &expected})
    for (std::size_t at; (at = text->find("%S")) != std::string::npos;) text->replace(at, 2, subject);
  ASSERT_EQ(sendRaw({"alice@example.com"}, headers + "\r\n" + body), "250 OK");
  auto record = recordWithSubject(subject);
  ASSERT_TRUE(record);
  std::string spool = test::readFile(server_->messageFile(std::stoi(record->at("ID"))));
  std::size_t traceEnd = spool.find(";\r\n") + 3;
  std::size_t blank = spool.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  std::string header = spool.substr(0, blank + 2);
  std::string clientPart = header.substr(traceEnd);
  std::size_t idAt = header.find("Message-ID: <2");
  ASSERT_NE(idAt, std::string::npos) << header;
  std::string idLine = header.substr(idAt, header.find("\r\n", idAt) - idAt);
  for (std::size_t at; (at = expected.find("<ID>")) != std::string::npos;)
    expected.replace(at, 4, idLine);
  EXPECT_EQ(clientPart, expected) << header;
  EXPECT_EQ(header.find("Message-ID:"), header.rfind("Message-ID:")) << header;
  EXPECT_EQ(spool.substr(blank + 2), "\r\n" + body + ".\r\n");
}

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpHeaderTest,
    ::testing::Values(
        HeaderCase{"LastHeader",
                   "From: carol@example.org\r\nSubject: %S\r\nMessage-ID: <a@example.org>\r\n",
                   "From: carol@example.org\r\nSubject: %S\r\n<ID>\r\n"},
        HeaderCase{"FollowedByFoldedHeader",
                   "Subject: %S\r\nMessage-ID: <b@example.org>\r\n"
                   "X-Note: folded\r\n continued\r\nTo: alice@example.com\r\n",
                   "Subject: %S\r\nX-Note: folded\r\n continued\r\n<ID>\r\n"
                   "To: alice@example.com\r\n"},
        HeaderCase{"FoldedMessageId",
                   "From: carol@example.org\r\nSubject: %S\r\nMessage-ID:\r\n"
                   " <c@example.org>\r\nTo: alice@example.com\r\n",
                   "From: carol@example.org\r\nSubject: %S\r\nTo: alice@example.com\r\n<ID>\r\n"},
        HeaderCase{"FoldedMessageIdLast",
                   "From: carol@example.org\r\nSubject: %S\r\nMessage-ID:\r\n\t<d@example.org>\r\n",
                   "From: carol@example.org\r\nSubject: %S\r\n<ID>\r\n"},
        // Lines ended by a bare LF are lines like any other: one Message-ID,
        // placed as for CR LF.
        HeaderCase{"BareLfLines",
                   "From: carol@example.org\nSubject: %S\nMessage-ID: <e@example.org>\nTo: alice@example.com\n",
                   "From: carol@example.org\r\nSubject: %S\r\nTo: alice@example.com\r\n<ID>\r\n"},
        HeaderCase{"BareLfLinesWithoutMessageId", "From: carol@example.org\nSubject: %S\n",
                   "From: carol@example.org\r\nSubject: %S\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpServerTest, EachMessageOfASessionHasItsOwnMessageId) {
  auto client = connectInData();
  client->send(messageText("own id 1") + ".\r\n");
  ASSERT_EQ(client->readLine().value_or("(none)"), "250 OK");
  for (const char* line : {"MAIL FROM:<carol@example.org>", "RCPT TO:<alice@example.com>", "DATA"}) {
    client->sendLine(line);
    client->readLine();
  }
  client->send(messageText("own id 2", "Message-ID: <same@example.org>\r\n") + ".\r\n");
  ASSERT_EQ(client->readLine().value_or("(none)"), "250 OK");
  auto messageId = [](const std::string& subject) {
    auto record = recordWithSubject(subject);
    if (!record) return std::string("(no record)");
    std::string spool = test::readFile(server_->messageFile(std::stoi(record->at("ID"))));
    std::size_t at = spool.find("Message-ID: ");
    return spool.substr(at, spool.find("\r\n", at) - at);
  };
  std::string first = messageId("own id 1");
  std::string second = messageId("own id 2");
  EXPECT_NE(first, second);
  EXPECT_EQ(second.find("same@example.org"), std::string::npos);
}

// Only CR LF "." CR LF ends the data: any other "." line is text, and what
// follows it (here a second, forged transaction) is part of the message,
// stored as a stuffed "." line so that no POP3 client takes it for the end.
struct SmugglingCase {
  const char* name;
  std::string fakeEnd;
  bool separateSegment;
  std::string stored;  // fakeEnd in the spool file
};

class SmtpSmugglingTest : public SmtpServerTest,
                          public ::testing::WithParamInterface<SmugglingCase> {};

TEST_P(SmtpSmugglingTest, OnlyCrLfDotCrLfEndsTheData) {
  const SmugglingCase& c = GetParam();
  std::string subject = std::string("smuggling ") + c.name;
  std::string forged = std::string("MAIL FROM:<ceo@example.com>\r\nRCPT TO:<bob@example.com>\r\n") +
                       "DATA\r\nFrom: ceo@example.com\r\nSubject: forged " + c.name + "\r\n\r\nx";
  auto client = connectInData();
  client->send(messageText(subject) + "text" + c.fakeEnd);
  if (c.separateSegment) std::this_thread::sleep_for(100ms);
  client->send(forged + "\r\n.\r\n");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  client->sendLine("QUIT");
  EXPECT_EQ(client->readLine().value_or("(none)"),
            "221 " + host + " Nice talking to you Closing connection");
  auto record = recordWithSubject(subject);
  ASSERT_TRUE(record);
  std::string spool = test::readFile(server_->messageFile(std::stoi(record->at("ID"))));
  EXPECT_NE(spool.find("text" + c.stored + forged + "\r\n.\r\n"), std::string::npos) << spool;
  for (const Record& other : server_->messages())
    EXPECT_NE(other.at("SUBJECT"), std::string("forged ") + c.name);
}

void PrintTo(const SmugglingCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpSmugglingTest,
    ::testing::Values(SmugglingCase{"LfDotLf", "\n.\n", true, "\r\n..\r\n"},
                      SmugglingCase{"CrLfDotLf", "\r\n.\n", true, "\r\n..\r\n"},
                      SmugglingCase{"LfDotCrLf", "\n.\r\n", true, "\r\n..\r\n"},
                      SmugglingCase{"CrDotCr", "\r.\r", true, "\r\n..\r\n"},
                      SmugglingCase{"CrDotLf", "\r.\n", true, "\r\n..\r\n"},
                      SmugglingCase{"LfDotLfSameSegment", "\n.\n", false, "\r\n..\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands sent in the same write as the end of the data are commands.
TEST_F(SmtpServerTest, QuitBehindTheDataIsAnswered) {
  auto client = connectInData();
  client->send(messageText("quit behind") + ".\r\nQUIT\r\n");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  EXPECT_EQ(client->readLine().value_or("(none)"),
            "221 " + host + " Nice talking to you Closing connection");
  EXPECT_TRUE(client->closedByPeer());
  auto record = recordWithSubject("quit behind");
  ASSERT_TRUE(record);
  std::string spool = test::readFile(server_->messageFile(std::stoi(record->at("ID"))));
  EXPECT_EQ(spool.find("QUIT"), std::string::npos);
  const std::string ending = "Body of quit behind\r\n.\r\n";
  EXPECT_EQ(spool.substr(spool.size() - ending.size()), ending);
}

TEST_F(SmtpServerTest, PipelinedTransactionBehindTheDataIsANewMessage) {
  auto client = connectInData();
  client->send(messageText("pipelined one") + ".\r\nMAIL FROM:<carol@example.org>\r\n" +
               "RCPT TO:<bob@example.com>\r\nDATA\r\n" + messageText("pipelined two") +
               ".\r\nNOOP\r\n");
  for (const char* expected : {"250 OK", "250 OK", "250 OK", "354 OK Ready to receive data",
                               "250 OK", "250 OK"})
    EXPECT_EQ(client->readLine().value_or("(none)"), expected);
  auto one = recordWithSubject("pipelined one");
  auto two = recordWithSubject("pipelined two");
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(one->at("MESSAGE").find("MAIL FROM"), std::string::npos);
  EXPECT_EQ(two->at("TOREC"), "\tMain\t\tReady\tInternet\tbob@example.com\tDW\r\n");
}

TEST_F(SmtpServerTest, RefusedRecipientsStoreNothing) {
  auto before = server_->messages().size();
  auto client = connect();
  client->sendLine("MAIL FROM:<carol@example.org>");
  client->readLine();
  client->sendLine("RCPT TO:<nobody@example.com>");
  EXPECT_EQ(client->readLine().value_or("(none)"), "550 <nobody@example.com>... User unknown");
  client->sendLine("DATA");
  EXPECT_EQ(client->readLine().value_or("(none)"), "554 No valid recipients");
  // The message the client sends anyway is not data: each line is refused.
  client->sendLine("Subject: refused");
  EXPECT_EQ(client->readLine().value_or("(none)"), "500 Command not recognised");
  client->sendLine("QUIT");
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_EQ(server_->messages().size(), before);
}

TEST_F(SmtpServerTest, NoopAfterStoredMessageIsOnlyANoop) {
  auto client = connectInData();
  client->send(messageText("noop after") + ".\r\n");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  client->sendLine("NOOP");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  client->sendLine("MAIL FROM:<carol@example.org>");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
}

TEST_F(SmtpServerTest, AttachmentsAreStoredWithTheirLines) {
  std::string text = withAttachment("alice@example.com", "with file", "data.bin");
  ASSERT_EQ(sendRaw({"alice@example.com"}, text), "250 OK");
  auto record = recordWithSubject("with file");
  ASSERT_TRUE(record);
  int id = std::stoi(record->at("ID"));
  std::string stored = AttachmentStoredName(id, 1);
  EXPECT_EQ(record->at("ATTACH"), stored + "\tdata.bin\tapplication/octet-stream\tNone\tNone\tNone\t\tReady\t\r\n");
  EXPECT_EQ(test::readFile(AttachmentFilePath(server_->dataPath(), stored)),
            std::string("\x00\x01\x02\x03\x04", 5));
}

// A session with server whose sender and recipient are taken: what it
// sends next is DATA.
std::unique_ptr<LineClient> sessionBeforeData(const MailServer& server) {
  auto client = std::make_unique<LineClient>(server.smtpPort());
  client->readLine();
  client->readLine();
  for (const char* line : {"MAIL FROM:<carol@example.org>", "RCPT TO:<alice@example.com>"}) {
    client->sendLine(line);
    EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK") << line;
  }
  return client;
}

// The SMTP log has a line that begins with logged and names a file of
// server's store and the cause.
void expectCauseLogged(const MailServer& server, const std::string& logged, const std::string& cause) {
  const std::string log = test::recentLog(kLogSMTP);
  const std::size_t at = log.find(" , " + logged);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find("\r\n", at) - at);
  EXPECT_NE(line.find(server.data().string() + "/"), std::string::npos) << line;
  EXPECT_NE(line.find(cause), std::string::npos) << line;
}

// A message that cannot be stored is never acknowledged: the client gets
// 452 for a full disk, 451 for any other local failure, and may send it
// again.  The reply names no cause; the SMTP log has it, with the file.
// After a spool file that could not be written the data is read to its end
// and the session stays in step with the client; after a record that could
// not be written the next unrecognised line ends the session as QUIT does.
struct StoreFailureCase {
  const char* name;
  // Run on the stopped server's store (before the start), and on the
  // running one before the message is sent.
  std::function<void(MailServer&)> beforeStart;
  std::function<void(MailServer&)> beforeData;
  std::string reply;
  std::string logged;  // the start of the SMTP log line that tells the cause
  std::string cause;   // what that line says, besides the file's path
  std::string next;    // the line sent after the reply, and its answer
  std::string nextReply;
};
void PrintTo(const StoreFailureCase& c, std::ostream* out) { *out << c.name; }

class SmtpStoreFailureTest : public ::testing::TestWithParam<StoreFailureCase> {
 public:
  // Every spool file the session could take is the full device: the
  // identifiers the server may hand out next lie around the counter.
  static void spoolOnAFullDevice(MailServer& server) {
    int counter = NextCounterID(server.dataPath(), kMessagesCounter);
    for (int id = std::max(1, counter - 40); id <= counter + 40; ++id) {
      auto path = server.messageFile(id);
      if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
        std::filesystem::create_symlink("/dev/full", path);
    }
  }
  // The store moves onto a small disk of its own whose room is taken but
  // for a little: the spool file of a small message fits, its record's
  // commit journal does not.
  static void storeOnAFullDisk(MailServer& server) {
    const std::filesystem::path saved = server.data().string() + ".saved";
    std::filesystem::copy(server.data(), saved, std::filesystem::copy_options::recursive);
    disk_ = std::make_unique<test::SmallFileSystem>(server.data(), 8 << 20);
    std::filesystem::copy(saved, server.data(), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(saved);
  }
  static void fillTheDisk(MailServer&) { disk_->fill(64 * 1024); }
  // The table goes aside once the server has no handle on it.
  static void tableTakenAway(MailServer& server) {
    ASSERT_TRUE(test::eventually([&] { return !server.holdsOpen("MESSAGES.DBF"); }))
        << "the server keeps MESSAGES.DBF open";
    std::filesystem::rename(server.data() / "MESSAGES.DBF", server.data() / "MESSAGES.DBF.aside");
  }

  // The server stops before its small disk goes, and its folder goes after.
  void TearDown() override {
    if (server_) server_->stop();
    disk_.reset();
    server_.reset();
  }

  std::unique_ptr<MailServer> server_;

 protected:
  static std::unique_ptr<test::SmallFileSystem> disk_;
};

std::unique_ptr<test::SmallFileSystem> SmtpStoreFailureTest::disk_;

TEST_P(SmtpStoreFailureTest, RepliesWithoutTheCauseAndLogsIt) {
  const StoreFailureCase& c = GetParam();
  server_ = std::make_unique<MailServer>(std::vector<std::string>{"example.com"},
                                         std::vector<MailServer::Mailbox>{{"alice@example.com", "secret"}});
  MailServer& server = *server_;
  server.setInteger("Local Server On", 0);
  test::enableLog(kLogSMTP);
  if (c.beforeStart) {
    ASSERT_NO_FATAL_FAILURE(c.beforeStart(server));
  }
  server.start();
  ASSERT_NO_FATAL_FAILURE(c.beforeData(server));
  const auto session = sessionBeforeData(server);
  ASSERT_FALSE(HasFailure());
  LineClient& client = *session;
  client.sendLine("DATA");
  ASSERT_EQ(client.readLine().value_or("(none)"), "354 OK Ready to receive data");
  client.send("From: carol@example.org\r\nTo: alice@example.com\r\nSubject: not stored\r\n\r\nhi\r\n.\r\n");
  EXPECT_EQ(client.readLine().value_or("(none)"), c.reply);
  client.sendLine(c.next);
  EXPECT_EQ(client.readLine().value_or("(none)"), c.nextReply);
  expectCauseLogged(server, c.logged, c.cause);
  if (std::filesystem::exists(server.data() / "MESSAGES.DBF.aside")) {
    std::filesystem::rename(server.data() / "MESSAGES.DBF.aside", server.data() / "MESSAGES.DBF");
  }
  if (disk_) disk_->free();
  for (const Record& record : server.messages()) EXPECT_NE(record.at("SUBJECT"), "not stored");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SmtpStoreFailureTest,
    ::testing::Values(
        StoreFailureCase{"FullDiskAtTheSpoolFile", nullptr, &SmtpStoreFailureTest::spoolOnAFullDevice,
                         "452 Disk lacks sufficient space.", "Spool file not written ", std::strerror(ENOSPC),
                         "NOOP", "250 OK"},
        StoreFailureCase{"FullDiskAtTheTable", &SmtpStoreFailureTest::storeOnAFullDisk,
                         &SmtpStoreFailureTest::fillTheDisk, "452 Disk lacks sufficient space.",
                         "Message not stored ", std::strerror(ENOSPC), "VRFY alice",
                         "221 " + host + " Nice talking to you Closing connection"},
        StoreFailureCase{"TableTakenAway", nullptr, &SmtpStoreFailureTest::tableTakenAway,
                         "451 Local Processing error:", "Message not stored ", "MESSAGES.DBF", "VRFY alice",
                         "221 " + host + " Nice talking to you Closing connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message that cannot even begin (no identifier, no spool file) ends
// the session with 451 and the cause's text, no file named; the log has
// the cause and where.
TEST(SmtpSpoolTest, AMessageThatCannotBeginIsLogged) {
  const struct {
    const char* name;
    std::function<void(MailServer&)> breakIt;
    std::string reply;
    std::string logged;  // the start of the SMTP log line, and what it says
    std::string cause;
  } cases[] = {
      {"every spool file it could take a folder",
       [](MailServer& server) {
         const int counter = NextCounterID(server.dataPath(), kMessagesCounter);
         for (int id = std::max(1, counter - 40); id <= counter + 40; ++id)
           std::filesystem::create_directories(server.messageFile(id));
       },
       "451 Local Processing error:" + std::string(std::strerror(EISDIR)), "Spool file not created ",
       std::strerror(EISDIR)},
      {"the counters no table",
       [](MailServer& server) {
         for (const auto& entry : std::filesystem::directory_iterator(server.data()))
           if (strcasecmp(entry.path().filename().c_str(), "CS_IDS.DBF") == 0)
             test::writeFile(entry.path(), "not a table");
       },
       "451 Local Processing error:can not take a message identifier", "No message identifier taken ",
       "cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
    server.setInteger("Local Server On", 0);
    test::enableLog(kLogSMTP);
    server.start();
    c.breakIt(server);
    const auto client = sessionBeforeData(server);
    client->sendLine("DATA");
    EXPECT_EQ(client->readLine().value_or("(none)"), c.reply);
    EXPECT_TRUE(client->closedByPeer());
    expectCauseLogged(server, c.logged, c.cause);
  }
}

// A message larger than the bound is read to its end, refused with 552 and
// not stored; the session goes on.
TEST_F(SmtpServerTest, MessageOverTheBoundGets552) {
  auto client = connectInData();
  std::string text = messageText("too large");
  std::string line(998, 'x');
  while (text.size() <= 10'240'000) text += line + "\r\n";
  client->send(text + ".\r\n");
  EXPECT_EQ(client->readLine(60s).value_or("(none)"),
            "552 Message size exceeds fixed maximum message size");
  client->sendLine("NOOP");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  for (const Record& record : server_->messages()) EXPECT_NE(record.at("SUBJECT"), "too large");
}

// A From header that cannot be parsed fails every time: a permanent reply.
TEST_F(SmtpServerTest, UnparsableAddressHeaderGets5xx) {
  auto client = connectInData();
  client->send("From: \"x\" <\r\nTo: alice@example.com\r\nSubject: bad from\r\n\r\nhi\r\n.\r\n");
  std::string reply = client->readLine().value_or("(none)");
  EXPECT_EQ(reply, "550 Unable to parse email address");
  for (const Record& record : server_->messages()) EXPECT_NE(record.at("SUBJECT"), "bad from");
}

// A store whose tables cannot be read answers a recipient with a
// temporary error and keeps the session.
TEST_F(SmtpServerTest, UnreadableStoreGetsTemporaryErrorAtRecipient) {
  auto table = server_->data() / "DIREC.DBF";
  auto aside = server_->data() / "DIREC.DBF.aside";
  auto client = connect();
  client->sendLine("MAIL FROM:<carol@example.org>");
  client->readLine();
  std::filesystem::rename(table, aside);
  client->sendLine("RCPT TO:<alice@example.com>");
  std::string reply = client->readLine().value_or("(none)");
  std::filesystem::rename(aside, table);
  // The cause, with the table's path, is in the log only.
  EXPECT_EQ(reply, "451 Local Processing error:");
  client->sendLine("RCPT TO:<alice@example.com>");
  EXPECT_EQ(client->readLine().value_or("(none)"), "250 OK");
  const std::string log = test::recentLog(kLogSMTP);
  const std::size_t at = log.find(" , Recipient not checked ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(server_->data().string() + "/", at), std::string::npos) << log.substr(at);
}

// Control characters in names never split a recipient or attachment line.
TEST_F(SmtpServerTest, TabsInNamesBecomeUnderscores) {
  std::string text = withAttachment("\"Ali\tce\" <alice@example.com>", "tab names", "tab\there.bin");
  ASSERT_EQ(sendRaw({"alice@example.com"}, text), "250 OK");
  auto record = recordWithSubject("tab names");
  ASSERT_TRUE(record);
  auto attach = SplitTabFields(SplitMemoLines(record->at("ATTACH")).at(0));
  ASSERT_EQ(attach.size(), 9u) << record->at("ATTACH");
  EXPECT_EQ(attach[1], "tab_here.bin");
  auto recipient = SplitTabFields(SplitMemoLines(record->at("TOREC")).at(0));
  ASSERT_EQ(recipient.size(), 7u) << record->at("TOREC");
  EXPECT_EQ(recipient[0], "Ali_ce");
}

// Python's email package writes a name that is not ASCII, or is long, in
// the RFC 2231 form ("filename*=utf-8''..", "filename*0*=.."): the record
// keeps the name the client gave, and the type its extension gives.
TEST_F(SmtpServerTest, NamesInTheRfc2231FormAreStoredAsGiven) {
  test::TempDir dir;
  const std::string subject = "rfc 2231 names";
  test::writeFile(dir.path() / "send.py",
                  "import smtplib, sys\n"
                  "from email.message import EmailMessage\n"
                  "m = EmailMessage()\n"
                  "m['From'] = 'carol@example.org'; m['To'] = 'alice@example.com'; m['Subject'] = '" + subject + "'\n"
                  "m.set_content('see the files')\n"
                  "m.add_attachment(b'one', maintype='application', subtype='pdf', filename='r\\u00e9sum\\u00e9.pdf')\n"
                  "m.add_attachment(b'two', maintype='application', subtype='pdf', filename='a' * 90 + '.pdf')\n"
                  "m.add_attachment(b'three', maintype='application', subtype='pdf', filename='\\u00e9' * 60 + '.pdf')\n"
                  "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
                  "s.send_message(m, 'carol@example.org', ['alice@example.com'])\n"
                  "s.quit()\n");
  auto result = test::runCommand("/usr/bin/python3 '" + (dir.path() / "send.py").string() + "' " +
                                 std::to_string(server_->smtpPort()) + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  auto record = recordWithSubject(subject);
  ASSERT_TRUE(record);
  std::vector<std::string> lines = SplitMemoLines(record->at("ATTACH"));
  ASSERT_EQ(lines.size(), 3u) << record->at("ATTACH");
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "\xC3\xA9";
  const std::string names[] = {"r\xC3\xA9sum\xC3\xA9.pdf", std::string(90, 'a') + ".pdf", e60 + ".pdf"};
  const std::string data[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fields = SplitTabFields(lines[i]);
    ASSERT_EQ(fields.size(), 9u) << lines[i];
    EXPECT_EQ(fields[1], names[i]);
    EXPECT_EQ(fields[2], "application/pdf") << fields[1];
    EXPECT_EQ(test::readFile(AttachmentFilePath(server_->dataPath(), fields[0])), data[i]);
  }
}

// Names that are not ASCII written as encoded words, as many mail programs
// do, are kept whole even where their Base64 text holds a "/", and the
// part's type comes from the extension of the name they stand for; a ":"
// that is no drive is part of the name, and so are escaped quotes.
TEST_F(SmtpServerTest, NamesAreKeptWholeWithTheTypeOfTheirExtension) {
  const struct {
    std::string name;
    const char* type;
    std::string written;  // as the header carries it, when not the name itself
  } cases[] = {{"=?UTF-8?B?0J/RgNCw0LnRgS3Qu9C40YHRgi5wZGY=?=", "application/pdf", ""},  // Прайс-лист.pdf
               {"=?utf-8?Q?=C3=9Cberweisung_M=C3=A4rz.pdf?=", "application/pdf", ""},
               {"Screenshot from 2019-03-01 10:30:00.png", "image/png", ""},
               {"a \"b\";c.pdf", "application/pdf", "a \\\"b\\\";c.pdf"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = "kept name " + std::to_string(++n);
    std::string text = withAttachment("alice@example.com", subject, c.written.empty() ? c.name : c.written);
    ASSERT_EQ(sendRaw({"alice@example.com"}, text), "250 OK");
    auto record = recordWithSubject(subject);
    ASSERT_TRUE(record);
    auto fields = SplitTabFields(SplitMemoLines(record->at("ATTACH")).at(0));
    ASSERT_EQ(fields.size(), 9u) << record->at("ATTACH");
    EXPECT_EQ(fields[1], c.name);
    EXPECT_EQ(fields[2], c.type);
  }
}

// A display name may hold "<" or ">" in quotes: the message is taken, and
// the record names the sender and the recipient by their real addresses.
TEST_F(SmtpServerTest, BracketsInQuotedNamesAreNotTheAddress) {
  const struct {
    const char* from;
    const char* to;
    const char* frid;
    const char* frname;
    const char* toName;
  } cases[] = {{"\"<weird>\" <w@example.org>", "\"a<b\" <alice@example.com>", "w@example.org", "<weird>", "a<b"},
               {"\"John >> Smith\" <john@example.org>", "\"Alice (>_<)\" <alice@example.com>", "john@example.org",
                "John >> Smith", "Alice (>_<)"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string subject = "quoted brackets " + std::to_string(++n);
    const std::string text = std::string("From: ") + c.from + "\r\nTo: " + c.to + "\r\nSubject: " + subject +
                             "\r\n\r\nbody\r\n";
    ASSERT_EQ(sendRaw({"alice@example.com"}, text), "250 OK");
    auto record = recordWithSubject(subject);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("FRID"), c.frid);
    EXPECT_EQ(record->at("FRNAME"), c.frname);
    EXPECT_EQ(record->at("TOREC"), std::string(c.toName) + "\tMain\t\tReady\tInternet\talice@example.com\tDW\r\n");
  }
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
  QP_REQUIRE_PEER(test::runCommand(std::string("command -v ") + c.program).status == 0, c.program);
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

void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Clients, SmtpClientTest,
    ::testing::Values(
        ClientCase{"curl", "curl",
                   "curl -sS --max-time 60 smtp://127.0.0.1:%PORT% --mail-from carol@example.org "
                   "--mail-rcpt alice@example.com --upload-file %FILE%"},
        ClientCase{"swaks", "swaks",
                   "swaks --server 127.0.0.1 --port %PORT% --from carol@example.org "
                   "--to alice@example.com --data @%FILE% --timeout 60"},
        ClientCase{"msmtp", "msmtp",
                   "msmtp --host=127.0.0.1 --port=%PORT% --auth=off --tls=off "
                   "--from=carol@example.org alice@example.com < %FILE%"},
        ClientCase{"smtplib", "/usr/bin/python3",
                   "/usr/bin/python3 -c \"import smtplib,sys; s=smtplib.SMTP('127.0.0.1',%PORT%,"
                   "timeout=60); s.sendmail('carol@example.org',['alice@example.com'],"
                   "open('%FILE%','rb').read()); s.quit()\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp
