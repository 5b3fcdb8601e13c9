// The local POP3 server over real connections: the dialect's replies as
// raw exchanges, the login with its automatic mailbox creation, deletions
// applied only at QUIT, message files composed from their records, and
// real clients (curl, Python's poplib, fetchmail, mpop) collecting mail.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <sstream>
#include <thread>

#include "base/QelSocket.h"
#include "mail/Message.h"
#include "mail/TransmissionText.h"
#include "platform/AsciiText.h"
#include "store/StoreQueries.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/SmallFileSystem.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::MailServer;

std::string messageText(const std::string& subject, const std::string& body) {
  return "Message-ID: <" + subject + "@example.org>\r\nFrom: sender@example.org\r\n"
         "To: someone@example.com\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n.\r\n";
}

class PopServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MailServer({"example.com"}, {{"alice@example.com", "secret"},
                                               {"bob@example.com", "secret"},
                                               {"carol@example.com", "secret"},
                                               {"dave@example.com", "secret"},
                                               {"erin@example.com", "secret"},
                                               {"frank@example.com", "secret"},
                                               {"olga@example.com", "secret"},
                                               {"henry@example.com", "secret"},
                                               {"iris@example.com", "secret"},
                                               {"o'brien@example.com", "secret"},
                                               {"kate@example.com", "secret"},
                                               {"liam@example.com", "secret"},
                                               {"mia@example.com", "secret"},
                                               {"nina@example.com", "secret"}});
    // A commit that meets a locked record gives up soon.
    server_->addEnvironment("QP_TEST_POP_COMMIT_LOCK_SECONDS=1");
    server_->setInteger("Local Server On", 0);
    server_->setInteger("Login Auto Create", 1);
    test::enableLog(kLogPOP);  // the log shows why a session has ended
    server_->start();
    // alice's two messages are only ever read.
    aliceIds_[0] = server_->addIncoming("alice@example.com", messageText("one", "first body"));
    aliceIds_[1] = server_->addIncoming("alice@example.com", messageText("two", "second\r\nbody"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::unique_ptr<LineClient> connect() {
    auto client = std::make_unique<LineClient>(server_->popPort());
    auto greeting = client->readLine();
    EXPECT_TRUE(greeting && greeting->rfind("+OK Tarvel Quillpost POP server (version ", 0) == 0)
        << greeting.value_or("(none)");
    return client;
  }

  static std::unique_ptr<LineClient> login(const std::string& user) {
    auto client = connect();
    client->sendLine("USER " + user);
    client->readLine();
    client->sendLine("PASS secret");
    auto reply = client->readLine();
    EXPECT_TRUE(reply && reply->rfind("+OK " + user + " has ", 0) == 0) << reply.value_or("(none)");
    return client;
  }

  static std::string reply(LineClient& client, const std::string& line) {
    client.sendLine(line);
    return client.readLine().value_or("(none)");
  }

  static bool recordExists(int id) {
    for (const auto& record : server_->messages())
      if (record.at("ID") == std::to_string(id)) return true;
    return false;
  }

  // The octets of a stored message as RETR sends it (RFC 1939): its lines
  // up to the end line, CR LF ended, a stuffed line without its first dot.
  static std::int64_t retrOctets(int id) {
    const std::string text = test::readFile(server_->messageFile(id));
    std::int64_t octets = 0;
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (line == ".") break;
      octets += static_cast<std::int64_t>(line.size() + 2 - (line.starts_with(".") ? 1 : 0));
    }
    return octets;
  }

  static MailServer* server_;
  static int aliceIds_[2];
};

MailServer* PopServerTest::server_ = nullptr;
int PopServerTest::aliceIds_[2] = {0, 0};

// --- the dialect, as raw exchanges ----------------------------------------------

struct Step {
  std::string send;
  std::string expect;  // exact reply (%1 %2 %T: sizes of alice's messages and
                       // their total, %U: the first one's ID); "" no reply
                       // (never last); "CLOSED" the session ends
};

struct DialogueCase {
  const char* name;
  std::vector<Step> steps;
};

class PopDialogueTest : public PopServerTest, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(PopDialogueTest, RepliesAsTheDialectDoes) {
  auto client = connect();
  auto sizes = [&](std::string text) {
    std::int64_t one = retrOctets(aliceIds_[0]);
    std::int64_t two = retrOctets(aliceIds_[1]);
    for (auto [key, value] : {std::pair<std::string, std::int64_t>{"%1", one},
                              {"%2", two}, {"%T", one + two}, {"%U", aliceIds_[0]}})
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), std::to_string(value));
    return text;
  };
  // A reply to a step that gets none would be read as the reply to the step
  // after it, so that step's reply shows the silence.
  ASSERT_FALSE(GetParam().steps.back().expect.empty()) << "a silent step needs one after it";
  for (const Step& step : GetParam().steps) {
    client->sendLine(step.send);
    if (step.expect.empty()) {
      EXPECT_TRUE(client->silentFor(0ms)) << "after " << step.send;
    } else if (step.expect == "CLOSED") {
      EXPECT_TRUE(client->closedByPeer()) << "after " << step.send;
    } else {
      EXPECT_EQ(client->readLine().value_or("(none)"), sizes(step.expect)) << "after " << step.send;
    }
  }
}

const std::string host = TQelSocket::LocalHostName();

void PrintTo(const DialogueCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PopDialogueTest,
    ::testing::Values(
        DialogueCase{"FirstUnknownLineIsBad",
                     {{"CAPA", "-ERR Invalid command."}, {"AUTH", "-ERR Invalid command."}}},
        DialogueCase{"LoginAndCounts",
                     {{"USER", "-ERR User name required."},
                      {"PASS", "-ERR Password required."},
                      {"USER alice", "+OK Password  required for alice."},
                      {"PASS SeCrEt", "+OK alice has 2 message(s) (%T octets)."},
                      {"STAT", "+OK 2 %T"},
                      {"LIST 2", "+OK 2 %2"},
                      {"UIDL 1", "+OK 1 %U"},
                      {"NOOP", "+OK"},
                      {"LAST", "+OK 0"},
                      {"QUIT", "+OK Tarvel Quillpost POP Server signing off."},
                      {"", "CLOSED"}}},
        // Before a login no command tells of a mailbox: a refused login is
        // never taken for an empty mailbox, and the session goes on.
        DialogueCase{"MailboxCommandsNeedALogin",
                     {{"STAT", "-ERR Not logged in."},
                      {"LIST", "-ERR Not logged in."},
                      {"LIST 1", "-ERR Not logged in."},
                      {"UIDL", "-ERR Not logged in."},
                      {"UIDL 1", "-ERR Not logged in."},
                      {"DELE 1", "-ERR Not logged in."},
                      {"RETR 1", "-ERR Not logged in."},
                      {"TOP 1 0", "-ERR Not logged in."},
                      {"LAST", "-ERR Not logged in."},
                      {"RSET", "-ERR Not logged in."},
                      {"NOOP", "+OK"},
                      {"USER alice", "+OK Password  required for alice."},
                      {"STAT", "-ERR Not logged in."},
                      {"PASS secret", "+OK alice has 2 message(s) (%T octets)."},
                      {"STAT", "+OK 2 %T"},
                      {"LAST", "+OK 0"}}},
        DialogueCase{"RefusedLoginShowsNoMailbox",
                     {{"USER no one", "+OK Password  required for no one."},
                      {"PASS secret", "-ERR Password supplied for no one is incorrect."},
                      {"STAT", "-ERR Not logged in."},
                      {"LIST", "-ERR Not logged in."},
                      {"UIDL", "-ERR Not logged in."},
                      {"NOOP", "+OK"}}},
        DialogueCase{"QuitBeforeALoginSignsOff",
                     {{"USER alice", "+OK Password  required for alice."},
                      {"QUIT", "+OK Tarvel Quillpost POP Server signing off."},
                      {"", "CLOSED"}}},
        DialogueCase{"RefusedPasswordThenLineTakenAsPassword",
                     {{"USER alice", "+OK Password  required for alice."},
                      {"PASS wrong", "-ERR Password supplied for alice is incorrect."},
                      {"xxxx secret", "+OK alice has 2 message(s) (%T octets)."},
                      {"bogus", "-ERR Invalid command."}}},
        // Were the quote to widen the login query, the first mailbox (alice's,
        // with its two messages) would answer; no mailbox is made for a login
        // that is no address either.
        DialogueCase{"QuoteInLoginDoesNotWidenTheQuery",
                     {{"USER x' .OR. 'a'='a", "+OK Password  required for x' .OR. 'a'='a."},
                      {"PASS secret", "-ERR Password supplied for x' .OR. 'a'='a is incorrect."}}},
        DialogueCase{"WrongPasswordOfQuotedLogin",
                     {{"USER o'brien", "+OK Password  required for o'brien."},
                      {"PASS wrong", "-ERR Password supplied for o'brien is incorrect."}}},
        DialogueCase{"TopsIsTop",
                     {{"USER alice", "+OK Password  required for alice."},
                      {"PASS secret", "+OK alice has 2 message(s) (%T octets)."},
                      {"TOPS 3 0", "-ERR Message does not exist."},
                      {"", "CLOSED"}}},
        DialogueCase{"OverlongLine", {{"USER " + std::string(50000, 'u'), "-ERR Line too long."},
                                      {"NOOP", "CLOSED"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PopServerTest, ListingsRetrAndTop) {
  auto client = login("alice");
  client->sendLine("LIST");
  EXPECT_EQ(client->readLine().value_or(""),
            "+OK 2 messages (" + std::to_string(retrOctets(aliceIds_[0]) + retrOctets(aliceIds_[1])) +
                " octets)");
  EXPECT_EQ(client->readMultiline(),
            (std::vector<std::string>{"1 " + std::to_string(retrOctets(aliceIds_[0])),
                                      "2 " + std::to_string(retrOctets(aliceIds_[1]))}));
  client->sendLine("UIDL");
  EXPECT_EQ(client->readLine().value_or(""), "+OK ");
  EXPECT_EQ(client->readMultiline(),
            (std::vector<std::string>{"1 " + std::to_string(aliceIds_[0]),
                                      "2 " + std::to_string(aliceIds_[1])}));
  EXPECT_EQ(reply(*client, "RETR 2"), "+OK " + std::to_string(retrOctets(aliceIds_[1])) + " octets");
  auto text = client->readMultiline();
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text[text.size() - 2], "second");
  EXPECT_EQ(text.back(), "body");
  EXPECT_EQ(reply(*client, "LAST"), "+OK 2");
  EXPECT_EQ(reply(*client, "TOP 1 0"), "+OK " + std::to_string(retrOctets(aliceIds_[0])) + " octets");
  auto header = client->readMultiline();
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header.front(), "Message-ID: <one@example.org>");
  EXPECT_EQ(std::find(header.begin(), header.end(), "first body"), header.end());
  EXPECT_EQ(reply(*client, "RSET"), "+OK alice has 2 message(s) (" +
                                        std::to_string(retrOctets(aliceIds_[0]) + retrOctets(aliceIds_[1])) +
                                        " octets).");
  EXPECT_EQ(reply(*client, "LAST"), "+OK 0");
  EXPECT_EQ(reply(*client, "RETR 3"), "-ERR Message does not exist.");
  EXPECT_TRUE(client->closedByPeer());
}

TEST_F(PopServerTest, SecondPassAppendsTheListingAgain) {
  auto client = login("alice");
  std::string total =
      std::to_string(retrOctets(aliceIds_[0]) + retrOctets(aliceIds_[1]));
  EXPECT_EQ(reply(*client, "PASS secret"), "+OK alice has 2 message(s) (" + total + " octets).");
  client->sendLine("UIDL");
  client->readLine();
  std::string one = std::to_string(aliceIds_[0]);
  std::string two = std::to_string(aliceIds_[1]);
  EXPECT_EQ(client->readMultiline(),
            (std::vector<std::string>{"1 " + one, "2 " + two, "1 " + one, "2 " + two}));
  EXPECT_EQ(reply(*client, "STAT"), "+OK 2 " + total);
}

TEST_F(PopServerTest, DeleteTakesEffectOnlyAtQuit) {
  int keep = server_->addIncoming("bob@example.com", messageText("keep", "kept"));
  int gone = server_->addIncoming("bob@example.com", messageText("gone", "deleted"));
  auto client = login("bob");
  std::string stat = reply(*client, "STAT");
  EXPECT_EQ(reply(*client, "DELE 2"), "+OK Message 2 has been deleted.");
  // Neither the counts nor the listing change, and the message is still sent.
  EXPECT_EQ(reply(*client, "STAT"), stat);
  EXPECT_EQ(reply(*client, "RETR 2"), "+OK " + std::to_string(retrOctets(gone)) + " octets");
  client->readMultiline();
  EXPECT_TRUE(recordExists(gone));
  EXPECT_EQ(reply(*client, "QUIT"), "+OK Tarvel Quillpost POP Server signing off.");
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_FALSE(recordExists(gone));
  EXPECT_FALSE(std::filesystem::exists(server_->messageFile(gone)));
  EXPECT_TRUE(recordExists(keep));
  EXPECT_TRUE(std::filesystem::exists(server_->messageFile(keep)));
}

// The UIDL listing of a session, as "id" texts in order.
std::vector<std::string> uidlIds(LineClient& client) {
  client.sendLine("UIDL");
  EXPECT_EQ(client.readLine().value_or("(none)"), "+OK ");
  std::vector<std::string> ids;
  for (const std::string& entry : client.readMultiline()) ids.push_back(entry.substr(entry.find(' ') + 1));
  return ids;
}

// QUIT answers +OK only once the deletions are on disk: a session opened
// the moment the sign-off arrives finds none of the deleted messages, not
// in STAT, LIST nor UIDL, though the mailbox's listing was kept from
// before (a login without deletions comes first in every round).
TEST_F(PopServerTest, SessionAfterTheSignOffSeesNoDeletedMessage) {
  constexpr int kMessages = 45;
  constexpr int kDeleted = 40;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> kept;
    std::vector<int> deleted;
    for (int i = 0; i < kMessages; ++i) {
      int id = server_->addIncoming("kate@example.com", messageText("bulk" + std::to_string(i), "text"));
      if (i < kDeleted)
        deleted.push_back(id);
      else
        kept.push_back(std::to_string(id));
    }
    {
      auto warm = login("kate");
      EXPECT_EQ(reply(*warm, "QUIT"), "+OK Tarvel Quillpost POP Server signing off.");
    }
    auto client = login("kate");
    ASSERT_EQ(uidlIds(*client).size(), static_cast<std::size_t>(kMessages));
    for (int n = 1; n <= kDeleted; ++n)
      ASSERT_EQ(reply(*client, "DELE " + std::to_string(n)), "+OK Message " + std::to_string(n) + " has been deleted.");
    ASSERT_EQ(reply(*client, "QUIT"), "+OK Tarvel Quillpost POP Server signing off.");
    auto next = login("kate");
    EXPECT_EQ(uidlIds(*next), kept);
    EXPECT_EQ(reply(*next, "STAT").rfind("+OK " + std::to_string(kept.size()) + " ", 0), 0u);
    next->sendLine("LIST");
    EXPECT_EQ(next->readLine().value_or("(none)").rfind("+OK " + std::to_string(kept.size()) + " messages", 0), 0u);
    EXPECT_EQ(next->readMultiline().size(), kept.size());
    for (int id : deleted) {
      EXPECT_FALSE(recordExists(id)) << id;
      EXPECT_FALSE(std::filesystem::exists(server_->messageFile(id))) << id;
    }
    // The kept messages go too, for the next round.
    for (std::size_t n = 1; n <= kept.size(); ++n) reply(*next, "DELE " + std::to_string(n));
    ASSERT_EQ(reply(*next, "QUIT"), "+OK Tarvel Quillpost POP Server signing off.");
  }
}

// A commit that cannot be made is answered -ERR with its cause, logged as
// before, and removes nothing: every message is listed again.  Here one
// record of the deleted ones is held locked by another user of the table.
TEST_F(PopServerTest, FailedCommitAnswersErrAndKeepsEveryMessage) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(std::to_string(server_->addIncoming("liam@example.com", messageText("locked" + std::to_string(i), "x"))));
  auto client = login("liam");
  ASSERT_EQ(uidlIds(*client), ids);
  for (int n = 1; n <= 3; ++n) reply(*client, "DELE " + std::to_string(n));
  const std::size_t logged = test::countLogLines(kLogPOP, "New login Record ", true);
  std::string quit;
  {
    TStoreTable holder(server_->dataPath(), kMessagesTable);
    holder.SelectTag(kTagMessageId);
    ASSERT_TRUE(holder.Seek(ids[2]));
    holder.LockCurrent();
    quit = reply(*client, "QUIT");
    holder.ReleaseLocks();
  }
  EXPECT_EQ(quit.rfind("-ERR Record ", 0), 0u) << quit;
  EXPECT_NE(quit.find(" is locked"), std::string::npos) << quit;
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_EQ(test::countLogLines(kLogPOP, "New login Record ", true), logged + 1);
  auto again = login("liam");
  EXPECT_EQ(uidlIds(*again), ids);
  for (const std::string& id : ids) EXPECT_TRUE(std::filesystem::exists(server_->messageFile(std::stoi(id)))) << id;
}

// A login holding a control character names no mailbox: it is refused as
// an unknown one after PASS (not as a store that cannot be used), and the
// log shows the character as an escape, never the byte itself.
TEST_F(PopServerTest, LoginWithAControlCharacterIsRefusedAsUnknown) {
  const std::size_t mailboxes = server_->mailboxCount();
  const struct {
    std::string user;
    std::string logged;
  } cases[] = {{std::string("alice\0bob", 9), "alice\\x00bob PASS"},
               {"alice\x1b[0m", "alice\\x1b[0m PASS"},
               {"alice\x7f", "alice\\x7f PASS"}};
  for (const auto& c : cases) {
    auto client = connect();
    EXPECT_EQ(reply(*client, "USER " + c.user), "+OK Password  required for " + c.user + ".");
    EXPECT_EQ(reply(*client, "PASS secret"), "-ERR Password supplied for " + c.user + " is incorrect.");
    EXPECT_EQ(reply(*client, "STAT"), "-ERR Not logged in.");
    EXPECT_EQ(test::countLogLines(kLogPOP, c.logged), 1u) << c.logged;
  }
  EXPECT_EQ(test::recentLog(kLogPOP).find('\0'), std::string::npos);
  EXPECT_EQ(test::recentLog(kLogPOP).find('\x1b'), std::string::npos);
  EXPECT_EQ(server_->mailboxCount(), mailboxes);
}

TEST_F(PopServerTest, SessionEndingWithoutQuitRemovesNothing) {
  int id = server_->addIncoming("carol@example.com", messageText("stays", "still here"));
  const std::size_t ended = test::countLogLines(kLogPOP, "carol CLOSED");
  {
    auto client = login("carol");
    EXPECT_EQ(reply(*client, "DELE 1"), "+OK Message 1 has been deleted.");
  }  // the client disconnects
  ASSERT_TRUE(test::eventually([&] { return test::countLogLines(kLogPOP, "carol CLOSED") > ended; }))
      << "the session never ended";
  EXPECT_TRUE(recordExists(id));
  EXPECT_TRUE(std::filesystem::exists(server_->messageFile(id)));
  auto again = login("carol");
  EXPECT_EQ(reply(*again, "UIDL 1"), "+OK 1 " + std::to_string(id));
}

// Every change of the table (a new record, a deletion) shows at the next
// login.
TEST_F(PopServerTest, ListingFollowsEveryChangeOfTheTable) {
  int first = server_->addIncoming("erin@example.com", messageText("settled", "one"));
  auto count = [&] {
    auto client = login("erin");
    std::string stat = reply(*client, "STAT");
    reply(*client, "QUIT");
    return stat.substr(0, stat.rfind(' '));
  };
  EXPECT_EQ(count(), "+OK 1");
  EXPECT_EQ(count(), "+OK 1");
  int second = server_->addIncoming("erin@example.com", messageText("added", "two"));
  EXPECT_EQ(count(), "+OK 2");
  {
    auto client = login("erin");
    EXPECT_EQ(reply(*client, "DELE 1"), "+OK Message 1 has been deleted.");
    reply(*client, "QUIT");
    EXPECT_TRUE(client->closedByPeer());
  }
  EXPECT_EQ(count(), "+OK 1");
  auto client = login("erin");
  EXPECT_EQ(reply(*client, "UIDL 1"), "+OK 1 " + std::to_string(second));
  EXPECT_FALSE(recordExists(first));
}

TEST_F(PopServerTest, VMailRecordIsKeptAndHidden) {
  int id = server_->addIncoming("frank@example.com", messageText("vmail", "voice"), "vmail", "", true,
                                "vMail");
  auto client = login("frank");
  EXPECT_EQ(reply(*client, "DELE 1"), "+OK Message 1 has been deleted.");
  reply(*client, "QUIT");
  EXPECT_TRUE(client->closedByPeer());
  ASSERT_TRUE(recordExists(id));
  auto again = login("frank");
  EXPECT_EQ(reply(*again, "STAT"), "+OK 0 0");
}

// Files stored before mail was kept in transmission form (bare line ends, a
// "." line inside the text, no end line) go out whole and valid, each line
// ended by CR LF, with the octets LIST gives; the replies after them are in
// step.
struct OldFileCase {
  const char* name;
  std::string file;
  std::vector<std::string> lines;  // what the client receives
};

TEST_F(PopServerTest, OldFilesAreSentWholeWithTheirListedOctets) {
  const std::vector<OldFileCase> cases = {
      {"BareLf", "Subject: a\n\nx\n.\n\n+OK 1 octets\n", {"Subject: a", "", "x", ".", "", "+OK 1 octets"}},
      {"InnerEndLine", "Subject: b\r\n\r\nx\r\n.\r\ny\r\n.\r\n", {"Subject: b", "", "x", ".", "y"}},
      {"NoEndLine", "Subject: c\r\n\r\nlast", {"Subject: c", "", "last"}},
      {"BareCrs", "Subject: d\r\r\nx\ry\r\n.\r\n", {"Subject: d", "", "x", "y"}},
  };
  for (const OldFileCase& c : cases) server_->addIncoming("olga@example.com", c.file);
  auto client = login("olga");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OldFileCase& c = cases[i];
    const std::string n = std::to_string(i + 1);
    std::size_t octets = 0;
    for (const std::string& line : c.lines) octets += line.size() + 2;
    EXPECT_EQ(reply(*client, "LIST " + n), "+OK " + n + " " + std::to_string(octets)) << c.name;
    EXPECT_EQ(reply(*client, "RETR " + n), "+OK " + std::to_string(octets) + " octets") << c.name;
    EXPECT_EQ(client->readMultiline(), c.lines) << c.name;
    EXPECT_EQ(reply(*client, "TOP " + n + " 0"), "+OK " + std::to_string(octets) + " octets") << c.name;
    EXPECT_EQ(client->readMultiline(), std::vector<std::string>(c.lines.begin(), c.lines.begin() + 2)) << c.name;
    EXPECT_EQ(reply(*client, "NOOP"), "+OK") << c.name;
  }
}

TEST_F(PopServerTest, MissingMessageFileIsComposedWithItsAttachments) {
  // The attachment's own name holds a path: the copy made to compose the
  // message must stay inside its folder and go by the last part only.
  std::string stored = "00999999.001";
  test::writeFile(AttachmentFilePath(server_->dataPath(), stored), std::string("PDF\0\x01\xff", 6));
  // A name in encoded words may hold a "/" in its Base64 text: it is kept
  // whole ("Прайс-лист.pdf").
  const std::string encoded = "=?UTF-8?B?0J/RgNCw0LnRgS3Qu9C40YHRgi5wZGY=?=";
  test::writeFile(AttachmentFilePath(server_->dataPath(), "00999999.003"), "price list");
  std::string attach = MakeSmtpAttachLine(stored, "../../escaped/report.pdf", "application/pdf") +
                       "\r\n" + MakeSmtpAttachLine("00999999.002", "lost.txt", "text/plain") + "\r\n" +
                       MakeSmtpAttachLine("00999999.003", encoded, "application/pdf");
  int id = server_->addIncoming("dave@example.com",
                                "From: sender@example.org\r\nSubject: composed\r\n\r\nThe body\r\n",
                                "composed", attach, false);
  ASSERT_FALSE(std::filesystem::exists(server_->messageFile(id)));
  auto client = login("dave");
  EXPECT_TRUE(std::filesystem::exists(server_->messageFile(id)));
  EXPECT_FALSE(std::filesystem::exists(server_->data().parent_path() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(AttachDirectory(server_->dataPath()) / std::to_string(id)));
  EXPECT_EQ(reply(*client, "RETR 1"), "+OK " + std::to_string(retrOctets(id)) + " octets");
  auto lines = client->readMultiline();
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  test::TempDir dir;
  test::writeFile(dir.path() / "message.eml", text);
  auto parsed = test::runCommand(
      "/usr/bin/python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb'));"
      "print(m['Subject']);"
      "[print(p.get_filename(), p.get_payload(decode=True).hex()) for p in m.walk() if p.get_filename()]\" " +
      (dir.path() / "message.eml").string());
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_EQ(parsed.output, "composed\nreport.pdf 5044460001ff\n" + encoded + " 7072696365206c697374\n") << text;
}

// The fields of header lines called name (letter case aside), each with
// its continuation lines, in their order.
std::vector<std::string> fieldsCalled(const std::vector<std::string>& header, std::string_view name) {
  std::vector<std::string> fields;
  bool inField = false;
  for (const std::string& line : header) {
    if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
      inField = line.size() > name.size() && line[name.size()] == ':' && AsciiIStartsWith(line, name);
    if (inField) fields.push_back(line);
  }
  return fields;
}

struct RebuiltHeaderCase {
  const char* name;
  std::string header;  // the header lines the message came with
};

// A message file rebuilt from its record gives the owner the header the
// message came with: every field of it arrives as it was received (its
// recipients, its receipt and priority requests, its author and subject
// however the record's columns keep them), only the lines that describe
// the composed body are new.
TEST_F(PopServerTest, RebuiltMessageKeepsTheHeaderItCameWith) {
  const std::string longSubject = "A subject longer than its column " + std::string(280, 'x');
  const std::vector<RebuiltHeaderCase> cases = {
      {"ToOnly", "From: sender@example.org\r\nTo: nina@example.com\r\nSubject: to only\r\n"},
      {"CcOnly", "From: sender@example.org\r\nCc: Nina <nina@example.com>\r\nSubject: cc only\r\n"},
      {"ToAndCc",
       "From: \"Sender Name\" <sender@example.org>\r\nTo: \"Doe, Ann\" <ann@example.net>\r\n"
       "CC: nina@example.com\r\nSubject: both\r\n"},
      {"SeveralAddressesFolded",
       "From: sender@example.org\r\nTo: Ann <ann@example.net>,\r\n  \"Bob B.\" <bob@example.net>,\r\n"
       "\tnina@example.com\r\nCc: =?utf-8?B?w4ltaWxl?= <emile@example.net>,\r\n dave@example.net\r\n"
       "Subject: folded\r\n"},
      {"FieldsApart",
       "To: ann@example.net\r\nFrom: sender@example.org\r\nReply-To: replies@example.org\r\n"
       "To: nina@example.com\r\nSubject: two To fields\r\n"},
      {"BlindCopy", "From: sender@example.org\r\nTo: ann@example.net\r\nBcc: nina@example.com\r\nSubject: bcc\r\n"},
      {"ReceiptAndPriority",
       "From: sender@example.org\r\nTo: nina@example.com\r\nX-Priority: 1 (Highest)\r\n"
       "Return-Receipt-To: <receipts@example.org>\r\nSubject: urgent\r\n"},
      {"LongSubject", "From: sender@example.org\r\nTo: nina@example.com\r\nSubject: " + longSubject + "\r\n"},
      {"SubjectInAnotherSet",
       "From: sender@example.org\r\nTo: nina@example.com\r\n"
       "Subject: =?ISO-2022-JP?B?GyRCJEskUSQzJB4kSiQ1JCQbKEI=?=\r\n"},
      {"TwoAuthors",
       "From: sender@example.org, Ann <ann@example.net>\r\nSender: sender@example.org\r\n"
       "To: nina@example.com\r\nSubject: two authors\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string text = "Message-ID: <rebuilt" + std::to_string(i) + "@example.org>\r\n" + cases[i].header +
                             "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe body\r\n";
    // The record's columns as the SMTP server fills them from the message.
    TmsMessage parsed;
    std::istringstream source(text);
    parsed.LoadFromStream(source);
    server_->addIncoming("nina@example.com", text, parsed.Subject(), "", false);
  }
  auto client = login("nina");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RebuiltHeaderCase& c = cases[i];
    ASSERT_EQ(reply(*client, "RETR " + std::to_string(i + 1)).rfind("+OK ", 0), 0u) << c.name;
    const std::vector<std::string> lines = client->readMultiline();
    const auto blank = std::find(lines.begin(), lines.end(), "");
    ASSERT_NE(blank, lines.end()) << c.name;
    const std::vector<std::string> header(lines.begin(), blank);
    EXPECT_EQ(std::vector<std::string>(blank + 1, lines.end()), std::vector<std::string>{"The body"}) << c.name;
    std::vector<std::string> original;
    std::istringstream source(c.header);
    for (std::string line; std::getline(source, line);) original.push_back(line.substr(0, line.size() - 1));
    for (const std::string& line : original) {
      if (line[0] == ' ' || line[0] == '\t') continue;
      const std::string name = line.substr(0, line.find(':'));
      EXPECT_EQ(fieldsCalled(header, name), fieldsCalled(original, name)) << c.name << ", " << name;
    }
  }
}

// Sessions of one mailbox that log in together while its message file is
// missing each compose it: no session may cut or remove what another is
// reading, and the file left behind is whole.
TEST_F(PopServerTest, SessionsComposingOneMessageTogetherServeItWhole) {
  constexpr int kSessions = 8;
  constexpr int kRounds = 20;
  std::string data(40000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  const std::string stored = "00999998.001";
  test::writeFile(AttachmentFilePath(server_->dataPath(), stored), data);
  const int id = server_->addIncoming("mia@example.com",
                                      "From: sender@example.org\r\nSubject: shared\r\n\r\nSee the file\r\n",
                                      "shared", MakeSmtpAttachLine(stored, "big.bin", "application/octet-stream"),
                                      false);
  // What a reader finds as the attachment of a message text: its bytes, or
  // why there are none.
  auto attachmentOf = [](const std::string& text) -> std::string {
    TmsMessage message;
    std::istringstream source(text);
    message.LoadFromStream(source);
    if (message.Attachments().Count() != 1) return "(" + std::to_string(message.Attachments().Count()) + " parts)";
    return message.Attachments()[0].Data();
  };
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(server_->messageFile(id));
    std::vector<std::string> replies(kSessions);
    std::latch start(kSessions);
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s)
      sessions.emplace_back([&, s] {
        start.arrive_and_wait();
        try {
          LineClient client(server_->popPort());
          client.readLine();
          client.sendLine("USER mia");
          client.readLine();
          client.sendLine("PASS secret");
          const std::string login = client.readLine().value_or("(none)");
          if (login.rfind("+OK mia has 1 message(s)", 0) != 0) {
            replies[s] = "PASS: " + login;
            return;
          }
          client.sendLine("RETR 1");
          const std::string retr = client.readLine().value_or("(none)");
          if (retr.rfind("+OK ", 0) != 0) {
            replies[s] = "RETR: " + retr;
            return;
          }
          for (const std::string& line : client.readMultiline()) replies[s] += line + "\r\n";
          client.sendLine("QUIT");
          client.readLine();
        } catch (const std::exception& e) {
          replies[s] = std::string("error: ") + e.what();
        }
      });
    for (std::thread& session : sessions) session.join();
    for (int s = 0; s < kSessions; ++s) {
      const std::string got = attachmentOf(replies[s]);
      ASSERT_TRUE(got == data) << "round " << round << ", session " << s << ": " << got.size()
                               << " bytes of the attachment; the reply began " << replies[s].substr(0, 200);
    }
    const std::string left = attachmentOf(test::readFile(server_->messageFile(id)));
    ASSERT_TRUE(left == data) << "round " << round << ": the file holds " << left.size() << " bytes of it";
  }
  EXPECT_FALSE(std::filesystem::exists(AttachDirectory(server_->dataPath()) / std::to_string(id)));
}

struct AutoCreateCase {
  const char* name;
  std::string user;
  std::string address;
  std::string domain;
};

class PopAutoCreateTest : public PopServerTest,
                          public ::testing::WithParamInterface<AutoCreateCase> {};

TEST_P(PopAutoCreateTest, FirstLoginCreatesTheMailbox) {
  const AutoCreateCase& c = GetParam();
  auto client = connect();
  reply(*client, "USER " + c.user);
  EXPECT_EQ(reply(*client, "PASS NewPass"), "+OK " + c.user + " has 0 message(s) (0 octets).");
  TCBTable direc;
  direc.SetDatabase(server_->dataPath());
  direc.SetTableName("DIREC.DBF");
  direc.SetQuery(".NOT. DELETED() .AND. UPPER(MUSERID)=" + QueryLiteral(AsciiUpper(c.address)));
  direc.SetActive(true);
  direc.ExecQuery();
  direc.First();
  ASSERT_FALSE(direc.Eof());
  EXPECT_EQ(direc.FieldAsString("POPLOGIN"), c.user);
  EXPECT_EQ(direc.FieldAsString("MPASSWORD"), "newpass");
  EXPECT_EQ(direc.FieldAsInteger("ISACTIVE"), 1);
  EXPECT_EQ(direc.FieldAsInteger("LOCALOK"), 1);
  EXPECT_EQ(direc.FieldAsInteger("CONALL"), 1);
  EXPECT_GT(direc.FieldAsInteger("ID"), 0);
  TCBTable domains;
  domains.SetDatabase(server_->dataPath());
  domains.SetTableName("domain.dbf");
  domains.SetIndexName("domname");
  domains.SetActive(true);
  ASSERT_TRUE(domains.Seek(DomainSeekKey(c.domain)));
  // A second login uses the mailbox made at the first.
  auto again = connect();
  reply(*again, "USER " + c.user);
  EXPECT_EQ(reply(*again, "PASS newpass"), "+OK " + c.user + " has 0 message(s) (0 octets).");
}

void PrintTo(const AutoCreateCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PopAutoCreateTest,
    ::testing::Values(AutoCreateCase{"ThreeParts", "jo_branch_org", "jo@branch.org", "branch.org"},
                      AutoCreateCase{"PlainLogin", "gina", "gina@example.com", "example.com"},
                      AutoCreateCase{"DotsAndPlus", "k.lee+list", "k.lee+list@example.com",
                                     "example.com"}),
    [](const auto& info) { return std::string(info.param.name); });

// Changes one field of a mailbox's DIREC.DBF record.
void setMailboxField(const std::string& dataPath, const std::string& address,
                     const std::string& field, const std::string& text, int number = -1) {
  TCBTable direc;
  direc.SetDatabase(dataPath);
  direc.SetTableName("DIREC.DBF");
  direc.SetActive(true);
  direc.SetQuery("UPPER(MUSERID)=" + QueryLiteral(AsciiUpper(address)));
  direc.ExecQuery();
  direc.First();
  ASSERT_FALSE(direc.Eof());
  if (number >= 0)
    direc.SetFieldInteger(field, number);
  else
    direc.SetFieldString(field, text);
  direc.Post();
}

TEST_F(PopServerTest, EmptyStoredPasswordIsSetAtTheFirstLogin) {
  setMailboxField(server_->dataPath(), "henry@example.com", "MPASSWORD", "");
  auto first = connect();
  reply(*first, "USER henry");
  EXPECT_EQ(reply(*first, "PASS Chosen"), "+OK henry has 0 message(s) (0 octets).");
  auto second = connect();
  reply(*second, "USER henry");
  EXPECT_EQ(reply(*second, "PASS other"), "-ERR Password supplied for henry is incorrect.");
  EXPECT_EQ(reply(*second, "PASS CHOSEN"), "+OK henry has 0 message(s) (0 octets).");
}

TEST_F(PopServerTest, InactiveMailboxCannotLogInNorBeMadeAgain) {
  server_->addIncoming("iris@example.com", messageText("inactive", "hidden"));
  setMailboxField(server_->dataPath(), "iris@example.com", "ISACTIVE", "", 0);
  auto client = connect();
  reply(*client, "USER iris");
  // "Login Auto Create" is 1, but the address has its mailbox already: a
  // second one would hand its mail to whoever logs in first.
  EXPECT_EQ(reply(*client, "PASS NewOne"), "-ERR Password supplied for iris is incorrect.");
}

// With "Login Auto Create" 1, no login reaches a mailbox that exists, and
// a login that is no plausible address makes nothing at all.
TEST_F(PopServerTest, AutoCreationNeverTakesOverNorMakesOddMailboxes) {
  const std::size_t mailboxes = server_->mailboxCount();
  const std::size_t domains = server_->domainCount();
  for (std::string user : {"alice_example_com", "ALICE_Example_com", "bob_example_com_extra",
                           "*", "../../etc_passwd_x", "a..b", ".x", "x/y", "a\"b", "a b"}) {
    auto client = connect();
    if (!user.empty()) reply(*client, "USER " + user);
    EXPECT_EQ(reply(*client, "PASS anything"),
              "-ERR Password supplied for " + user + " is incorrect.")
        << user;
  }
  {
    auto client = connect();  // no USER at all: the empty login
    EXPECT_EQ(reply(*client, "PASS anything"), "-ERR Password supplied for  is incorrect.");
  }
  EXPECT_EQ(server_->mailboxCount(), mailboxes);
  EXPECT_EQ(server_->domainCount(), domains);
}

// Arguments that name no message get a negative reply and the session
// goes on; nothing ends it but what the dialect ends on purpose.
TEST_F(PopServerTest, BadArgumentsAreRefusedAndTheSessionGoesOn) {
  auto client = login("alice");
  for (std::string command : {"RETR", "DELE", "LIST", "UIDL", "TOP"}) {
    for (std::string argument : {" 0", " -1", " 2147483648", " 18446744073709551616", " x",
                                 " ", "", " 1x", " +1"}) {
      // LIST and UIDL alone list the whole mailbox.
      if (argument.empty() && (command == "LIST" || command == "UIDL")) continue;
      std::string line = command + argument;
      if (command == "TOP" && argument != "") line += " 1";
      std::string got = reply(*client, line);
      EXPECT_EQ(got.rfind("-ERR ", 0), 0u) << line << " -> " << got;
      EXPECT_EQ(reply(*client, "NOOP"), "+OK") << "after " << line;
    }
  }
  for (std::string line : {"LIST 3", "UIDL 9", "DELE 3", "TOP 1", "TOP 1 x", "TOP 1 -1"}) {
    EXPECT_EQ(reply(*client, line).rfind("-ERR ", 0), 0u) << line;
    EXPECT_EQ(reply(*client, "NOOP"), "+OK") << "after " << line;
  }
  EXPECT_EQ(reply(*client, "STAT").rfind("+OK 2 ", 0), 0u);
}

// A message that another session deleted meanwhile is never announced
// with +OK: the reply is negative and the session goes on.
TEST_F(PopServerTest, RetrOfAMessageAnotherSessionDeletedIsRefused) {
  int id = server_->addIncoming("carol@example.com", messageText("raced", "taken"));
  auto first = login("carol");
  auto second = login("carol");
  std::string number;
  second->sendLine("UIDL");
  second->readLine();
  for (const std::string& entry : second->readMultiline())
    if (entry.substr(entry.find(' ') + 1) == std::to_string(id)) number = entry.substr(0, entry.find(' '));
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(reply(*second, "DELE " + number), "+OK Message " + number + " has been deleted.");
  reply(*second, "QUIT");
  EXPECT_TRUE(second->closedByPeer());
  ASSERT_FALSE(std::filesystem::exists(server_->messageFile(id)));
  for (std::string line : {"RETR " + number, "TOP " + number + " 0"}) {
    EXPECT_EQ(reply(*first, line), "-ERR Message does not exist.") << line;
    EXPECT_EQ(reply(*first, "NOOP"), "+OK") << "after " << line;
  }
}

// Each refused password is answered only after a pause, and the session
// ends after the third; the reply texts stay.
TEST_F(PopServerTest, PasswordGuessingIsSlowedAndCut) {
  auto client = connect();
  reply(*client, "USER alice");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(reply(*client, "PASS guess" + std::to_string(attempt)),
              "-ERR Password supplied for alice is incorrect.");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms) << "attempt " << attempt;
  }
  EXPECT_TRUE(client->closedByPeer());
}

TEST_F(PopServerTest, LoginWithQuoteFindsItsOwnMailboxOnly) {
  int id = server_->addIncoming("o'brien@example.com", messageText("quoted", "for o'brien"));
  auto client = connect();
  reply(*client, "USER o'brien");
  EXPECT_EQ(reply(*client, "PASS secret"),
            "+OK o'brien has 1 message(s) (" + std::to_string(retrOctets(id)) + " octets).");
}

// --- real clients ----------------------------------------------------------------

// A store that cannot be read is logged with its cause: a login that
// cannot be checked gets a temporary error (never "incorrect password"),
// a listing cut short keeps its reply and is told from an empty mailbox.
TEST(PopBrokenStoreTest, RepliesStayAndTheLogTellsTheCause) {
  struct Case {
    const char* table;
    std::string passReply;
    std::string logged;
  } cases[] = {
      // A store that cannot be used is a passing condition, not a refusal.
      {"DIREC.DBF", "-ERR [SYS/TEMP] The mailbox store cannot be used now, try again later.",
       "Login of alice refused, the mailbox directory could not be read: "},
      // A listing that fails is no empty mailbox either.
      {"MESSAGES.DBF", "-ERR [SYS/TEMP] The mailbox store cannot be used now, try again later.",
       "Listing of alice@example.com failed after 0 message(s): "},
  };
  for (const Case& c : cases) {
    MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
    server.setInteger("Local Server On", 0);
    test::enableLog(kLogPOP);
    server.start();
    for (const auto& entry : std::filesystem::directory_iterator(server.data()))
      if (strcasecmp(entry.path().filename().c_str(), c.table) == 0)
        test::writeFile(entry.path(), "not a table");
    LineClient client(server.popPort());
    client.readLine();
    client.sendLine("USER alice");
    client.readLine();
    client.sendLine("PASS secret");
    EXPECT_EQ(client.readLine().value_or("(none)"), c.passReply) << c.table;
    EXPECT_EQ(test::countLogLines(kLogPOP, c.logged, true), 1u) << c.table;
  }
}

// An index file emptied while the server was down (a full disk, a copy) is
// built again from the table at the next start, as a deleted one is, and
// logged: the mail is listed at once.
TEST(PopRestartTest, EmptiedIndexIsBuiltAgainAtTheStart) {
  MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  server.setInteger("Local Server On", 0);
  test::enableLog(kLogISP);
  server.start();
  const int id = server.addIncoming("alice@example.com", messageText("kept", "through the restart"));
  server.stop();
  std::filesystem::path index;
  for (const auto& entry : std::filesystem::directory_iterator(server.data()))
    if (strcasecmp(entry.path().filename().c_str(), "MESSAGES.QIX") == 0) index = entry.path();
  ASSERT_FALSE(index.empty());
  std::filesystem::resize_file(index, 0);
  server.start();
  EXPECT_EQ(test::countLogLines(kLogISP, "Message Store damage found in " + std::string(kMessagesTable) +
                                             ": MESSAGES.QIX holds 0 bytes", true),
            1u);
  EXPECT_GE(test::countLogLines(kLogISP, "Index tag ", true), 1u);
  LineClient client(server.popPort());
  client.readLine();
  client.sendLine("USER alice");
  client.readLine();
  client.sendLine("PASS secret");
  const std::string size = std::to_string(TransmissionOctets(server.messageFile(id).string()));
  EXPECT_EQ(client.readLine().value_or("(none)"), "+OK alice has 1 message(s) (" + size + " octets).");
  client.sendLine("UIDL 1");
  EXPECT_EQ(client.readLine().value_or("(none)"), "+OK 1 " + std::to_string(id));
}

// A message file rebuilt from its record on a full disk: the rebuild fails,
// is logged, and leaves no working file behind; once there is room again
// the next login rebuilds it whole.
TEST(PopFullDiskTest, AFailedRebuildLeavesNoWorkingFile) {
  MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  server.setInteger("Local Server On", 0);
  test::enableLog(kLogPOP);
  const std::filesystem::path spool = server.messageFile(1).parent_path();
  std::filesystem::create_directories(spool);
  const std::filesystem::path saved = spool.string() + ".saved";
  std::filesystem::rename(spool, saved);
  std::filesystem::create_directory(spool);
  test::SmallFileSystem disk(spool, 8 << 20);
  std::filesystem::copy(saved, spool, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(saved);
  server.start();
  // The rebuilt message (its attachment in Base64, about 2 MB) does not
  // fit in the room left.
  std::string data(1536 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  const std::string stored = "00999997.001";
  test::writeFile(AttachmentFilePath(server.dataPath(), stored), data);
  const int id = server.addIncoming("alice@example.com",
                                    "From: sender@example.org\r\nSubject: rebuilt\r\n\r\nSee the file\r\n",
                                    "rebuilt", MakeSmtpAttachLine(stored, "big.bin", "application/octet-stream"),
                                    false);
  auto workingFiles = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(spool))
      if (entry.path().filename().string().starts_with(std::to_string(id) + ".")) names.push_back(entry.path().filename());
    return names;
  };
  disk.fill(1 << 20);
  auto pass = [&] {
    LineClient client(server.popPort());
    client.readLine();
    client.sendLine("USER alice");
    client.readLine();
    client.sendLine("PASS secret");
    return client.readLine().value_or("(none)");
  };
  EXPECT_EQ(pass(), "-ERR [SYS/TEMP] The mailbox store cannot be used now, try again later.");
  EXPECT_EQ(test::countLogLines(kLogPOP, "Listing of alice@example.com failed after 0 message(s): ", true), 1u);
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(server.messageFile(id)));
  disk.free();
  EXPECT_EQ(pass().rfind("+OK alice has 1 message(s) (", 0), 0u);
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(server.messageFile(id)));
  server.stop();
}

class PopClientTest : public PopServerTest {
 protected:
  static std::string port() { return std::to_string(server_->popPort()); }
  static bool installed(const char* program) {
    return test::runCommand(std::string("command -v ") + program).status == 0;
  }
};

TEST_F(PopClientTest, CurlListsAndRetrieves) {
  auto list = test::runCommand("curl -sS --max-time 60 pop3://127.0.0.1:" + port() +
                               "/ -u alice:secret 2>&1");
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(list.output, "1 " + std::to_string(retrOctets(aliceIds_[0])) + "\r\n2 " +
                             std::to_string(retrOctets(aliceIds_[1])) + "\r\n");
  auto retr = test::runCommand("curl -sS --max-time 60 pop3://127.0.0.1:" + port() +
                               "/1 -u alice:secret 2>&1");
  ASSERT_EQ(retr.status, 0) << retr.output;
  EXPECT_NE(retr.output.find("Subject: one\r\n"), std::string::npos) << retr.output;
  EXPECT_NE(retr.output.find("first body"), std::string::npos);
}

TEST_F(PopClientTest, PoplibRetrievesDeletesAndQuits) {
  int first = server_->addIncoming("bob@example.com", messageText("poplib1", "one"));
  int second = server_->addIncoming("bob@example.com", messageText("poplib2", "two"));
  std::string script =
      "import poplib,sys\n"
      "p=poplib.POP3('127.0.0.1'," + port() + ",timeout=60)\n"
      "p.user('bob'); p.pass_('secret')\n"
      "n,size=p.stat()\n"
      "uids=[u.split()[1].decode() for u in p.uidl()[1]]\n"
      "for i in range(1,n+1):\n"
      "  lines=p.retr(i)[1]\n"
      "  if b'Subject: poplib2' in lines: p.dele(i)\n"
      "p.quit()\n"
      "print(n, ' '.join(uids))\n";
  test::TempDir dir;
  test::writeFile(dir.path() / "client.py", script);
  auto result = test::runCommand("/usr/bin/python3 " + (dir.path() / "client.py").string() + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find(std::to_string(second)), std::string::npos) << result.output;
  // poplib ends at the sign-off reply, which comes after the commit.
  EXPECT_FALSE(recordExists(second));
  EXPECT_FALSE(std::filesystem::exists(server_->messageFile(second)));
  EXPECT_TRUE(recordExists(first));
}

TEST_F(PopClientTest, FetchmailCollectsKeepingTheMail) {
  QP_REQUIRE_PEER(installed("fetchmail"), "fetchmail");
  test::TempDir dir;
  auto rc = dir.path() / "fetchmailrc";
  auto out = dir.path() / "out.mbox";
  test::writeFile(rc, "set no syslog\npoll 127.0.0.1 protocol pop3 port " + port() +
                          " user alice password secret keep fetchall sslproto '' mda \"cat >> " +
                          out.string() + "\"\n");
  ::chmod(rc.c_str(), 0600);
  auto result = test::runCommand("HOME=" + dir.path().string() + " FETCHMAILHOME=" +
                                 dir.path().string() + " fetchmail -f " + rc.string() +
                                 " --pidfile " + (dir.path() / "fetchmail.pid").string() +
                                 " --nodetach 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  std::string mail = test::readFile(out);
  EXPECT_NE(mail.find("Subject: one"), std::string::npos) << result.output;
  EXPECT_NE(mail.find("Subject: two"), std::string::npos);
  EXPECT_TRUE(recordExists(aliceIds_[0]));
}

TEST_F(PopClientTest, MpopCollectsKeepingTheMail) {
  QP_REQUIRE_PEER(installed("mpop"), "mpop");
  test::TempDir dir;
  auto out = dir.path() / "out.mbox";
  auto result = test::runCommand(
      "HOME=" + dir.path().string() + " mpop --host=127.0.0.1 --port=" + port() +
      " --auth=user --user=alice --passwordeval='echo secret' --tls=off --keep=on"
      " --only-new=off --uidls-file=" + (dir.path() / "uidls").string() +
      " --delivery=mbox," + out.string() + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  std::string mail = test::readFile(out);
  EXPECT_NE(mail.find("Subject: one"), std::string::npos) << result.output;
  EXPECT_NE(mail.find("Subject: two"), std::string::npos);
}

}  // namespace
}  // namespace qp
