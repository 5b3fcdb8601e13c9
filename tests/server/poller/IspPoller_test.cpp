// The ISP poller against Dovecot as the provider (unprivileged, a Maildir
// per user, a free port): which local mailboxes get a copy of each remote
// message, that a copy keeps the message's bytes and attachments, that a
// message leaves the provider only once its copies are stored, the size
// limit, the backup host, and refused logins.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "mail/Message.h"
#include "platform/AsciiText.h"
#include "server/poller/IspPoller.h"
#include "server/poller/RemotePop.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreSweeper.h"
#include "store/StoreTable.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/SmallFileSystem.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Record;

std::string Message(const std::string& to, const std::string& subject, const std::string& body,
                    const std::string& extra = "") {
  return "From: Dan <dan@remote.test>\r\nTo: " + to + "\r\n" + extra + "Subject: " + subject +
         "\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n\r\n" + body;
}

class PollerTest : public ::testing::Test {
 protected:
  PollerTest()
      : store({"example.com"}, {{"alice@example.com", "apw"}, {"bob@example.com", "bpw"},
                                {"team@example.com", "tpw"}}) {
    fs::permissions(providerDir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    test::enableLog(kLogISP);
    RegWriteString("Server", "Local Domain Name", "example.com");
    // Only alice polls unless a test says otherwise.
    SetDirec("bob@example.com", col::direc::kConAll, 0);
    SetDirec("team@example.com", col::direc::kConAll, 0);
    RegWriteString("ISP", "POP Host", "127.0.0.1");
  }
  ~PollerTest() override {
    if (HasFailure()) test::PrintIspLog();
  }
  void StartProvider(const std::map<std::string, std::string>& users = {{"alice", "apw"}, {"bob", "bpw"}}) {
    provider = std::make_unique<test::Dovecot>(providerDir.path(), users);
    RegWriteInteger("ISP", "ISP POP PORT", provider->port());
  }
  // A provider scripted by the test itself: listener is where the poll
  // connects.
  void ListenAsTheProvider(TQelSocket& listener) {
    ASSERT_TRUE(listener.Listen(0, false));
    RegWriteInteger("ISP", "ISP POP PORT", listener.LocalPort());
  }
  // Takes the poll's session on listener into session, greets it and
  // answers each of its commands in turn with the next of replies.
  static void AnswerInTurn(TQelSocket& listener, TQelSocket& session, const std::vector<std::string>& replies) {
    session.Attach(listener.Accept(), true);
    session.SendLine("+OK ready");
    for (const std::string& reply : replies) {
      session.WaitLine(10);
      session.SendLine(reply);
    }
  }
  void Poll() {
    CaptureArgumentText("");
    LoadSettings();
    PollISPMailboxes();
  }
  void SetDirec(const std::string& address, std::string_view field, int value) {
    test::SetMailboxField(store.dataPath(), address, field, value);
  }
  void SetDirecText(const std::string& address, std::string_view field, const std::string& value) {
    test::SetMailboxField(store.dataPath(), address, field, value);
  }
  std::vector<Record> Incoming(const std::string& address) {
    std::vector<Record> found;
    for (const Record& r : store.messages())
      if (r.at("INOUT") == "In" && AsciiIEquals(r.at("TOID"), address)) found.push_back(r);
    return found;
  }
  // The scripted provider's maildrop holding two messages for alice, with
  // the subjects prefix + " 1" and prefix + " 2".
  fs::path TwoMessages(const std::string& prefix) {
    const fs::path maildrop = providerDir.path() / "maildrop";
    fs::create_directories(maildrop);
    for (const char* n : {"1", "2"})
      test::writeFile(maildrop / (std::string(n) + ".txt"), Message("alice@example.com", prefix + " " + n, "text\r\n"));
    return maildrop;
  }
  // One session with the scripted provider serving maildrop.
  void PollScripted(const fs::path& maildrop, const std::vector<std::string>& options = {}) {
    const int port = test::reserveLoopbackPort();
    RegWriteInteger("ISP", "ISP POP PORT", port);
    const auto scripted = test::StartScriptedProvider(port, maildrop, options);
    Poll();
  }
  std::map<std::string, int> CopiesBySubject(const std::string& address) {
    std::map<std::string, int> copies;
    for (const std::string& subject : Subjects(address)) ++copies[subject];
    return copies;
  }
  std::vector<std::string> Subjects(const std::string& address) {
    std::vector<std::string> subjects;
    for (const Record& r : Incoming(address)) subjects.push_back(r.at("SUBJECT"));
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  test::MailServer store;
  test::TempDir providerDir;
  std::unique_ptr<test::Dovecot> provider;
};

TEST_F(PollerTest, EachMessageReachesTheMailboxesItShould) {
  RegWriteString("Server", "DuplicateToAllRec", "0");
  SetDirecText("team@example.com", col::direc::kFlag, "A");
  StartProvider();
  provider->DropMessage("alice", Message("alice@example.com", "only alice", "one\r\n"));
  provider->DropMessage("alice", Message("list@lists.test", "from a list", "two\r\n"));
  provider->DropMessage("alice", Message("alice@example.com, team@example.com", "alice and the team", "three\r\n",
                                         "Cc: alice@example.com\r\n"));
  provider->DropMessage("alice", Message("bob@example.com", "for bob, not flagged", "four\r\n"));
  provider->DropMessage("alice", Message("carl", "no at sign", "five\r\n"));
  Poll();
  // The same addressee in To and Cc gets one copy; a list message and one
  // whose local addressee gets none come to the polled mailbox.
  EXPECT_EQ(Subjects("alice@example.com"),
            (std::vector<std::string>{"alice and the team", "for bob, not flagged",
                                      "from a list", "no at sign", "only alice"}));
  EXPECT_EQ(Subjects("team@example.com"), (std::vector<std::string>{"alice and the team"}));
  EXPECT_TRUE(Incoming("bob@example.com").empty());
  EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
}

TEST_F(PollerTest, DuplicateToAllGivesEveryAddresseeACopy) {
  RegWriteString("Server", "DuplicateToAllRec", "1");
  StartProvider();
  provider->DropMessage("alice", Message("bob@example.com, far@away.test", "to all", "x\r\n"));
  provider->DropMessage("alice", Message("carl", "completed", "y\r\n"));
  Poll();
  EXPECT_EQ(Subjects("bob@example.com"), (std::vector<std::string>{"to all"}));
  EXPECT_EQ(Subjects("far@away.test"), (std::vector<std::string>{"to all"}));
  EXPECT_EQ(Subjects("carl@example.com"), (std::vector<std::string>{"completed"}));
  // bob's mailbox has "to all"; carl has none, so "completed" is alice's too.
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"completed"}));
}

// A message that names a mailbox more than once (To and Cc, in other
// letters, with a display name, without the domain) gives it one copy,
// with copies for everyone or without.
TEST_F(PollerTest, AMailboxNamedTwiceGetsOneCopy) {
  StartProvider();
  const std::string cc = "Cc: \"Alice\" <ALICE@Example.Com>, bob@example.com, Bob <BOB@EXAMPLE.COM>, carl, "
                         "carl@example.com\r\n";
  const struct {
    const char* duplicateToAll;
    std::map<std::string, int> copies;  // by addressee
  } cases[] = {
      {"0", {{"alice@example.com", 1}, {"list@lists.test", 0}, {"bob@example.com", 0}, {"carl@example.com", 0}}},
      {"1", {{"alice@example.com", 1}, {"list@lists.test", 1}, {"bob@example.com", 1}, {"carl@example.com", 1}}},
  };
  for (const auto& c : cases) {
    const std::string subject = std::string("named twice, copies for everyone ") + c.duplicateToAll;
    SCOPED_TRACE(subject);
    RegWriteString("Server", "DuplicateToAllRec", c.duplicateToAll);
    provider->DropMessage("alice", Message("list@lists.test, alice@example.com", subject, "x\r\n", cc));
    Poll();
    for (const auto& [address, copies] : c.copies) EXPECT_EQ(CopiesBySubject(address)[subject], copies) << address;
    EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
  }
}

// A collected message reaches a mailbox that someone reads, whatever its
// addressees: with copies for everyone, one whose copies all went to
// addresses without a mailbox here (a list's message) is the polled
// mailbox's too; one that reached a mailbox of the directory is not.
TEST_F(PollerTest, EveryCollectedMessageReachesAMailbox) {
  StartProvider();
  const struct {
    const char* name;
    const char* duplicateToAll;
    const char* to;
    std::map<std::string, int> copies;  // by addressee
  } cases[] = {
      {"list, copies for everyone", "1", "\"<bob@example.test>\" <w@x.test>",
       {{"w@x.test", 1}, {"alice@example.com", 1}, {"bob@example.test", 0}}},
      {"local addressee, copies for everyone", "1", "bob@example.com, w@x.test",
       {{"bob@example.com", 1}, {"w@x.test", 1}, {"alice@example.com", 0}}},
      {"list", "0", "\"<bob@example.test>\" <w@x.test>", {{"w@x.test", 0}, {"alice@example.com", 1}}},
      {"local addressee", "0", "bob@example.com, w@x.test",
       {{"bob@example.com", 0}, {"w@x.test", 0}, {"alice@example.com", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegWriteString("Server", "DuplicateToAllRec", c.duplicateToAll);
    provider->DropMessage("alice", Message(c.to, c.name, "x\r\n"));
    Poll();
    for (const auto& [address, copies] : c.copies) EXPECT_EQ(CopiesBySubject(address)[c.name], copies) << address;
    EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
  }
}

TEST_F(PollerTest, CopiesKeepTheBytesTheBodyAndTheAttachments) {
  StartProvider();
  const std::string attachment = "AAECAwQFBgcICQ==";  // bytes 0..9
  const std::string text =
      "From: Dan <dan@remote.test>\r\nTo: alice@example.com\r\nSubject: with a file\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\n.leading dot\r\n..two dots\r\nend.\r\n"
      "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      attachment + "\r\n--b1--\r\n";
  provider->DropMessage("alice", text);
  Poll();
  const auto copies = Incoming("alice@example.com");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].at("TYPE"), "Files");
  EXPECT_EQ(test::countLogLines(kLogISP, "Message " + copies[0].at("ID") + " saved."), 1u);
  EXPECT_EQ(SplitMemoLines(copies[0].at("MESSAGE")),
            (std::vector<std::string>{".leading dot", "..two dots", "end."}));
  const auto attach = SplitMemoLines(copies[0].at("ATTACH"));
  ASSERT_EQ(attach.size(), 1u);
  const auto fields = SplitTabFields(attach[0]);
  EXPECT_EQ(fields.at(1), "data.bin");
  EXPECT_EQ(fields.at(2), "bin");
  EXPECT_EQ(test::readFile(AttachmentFilePath(store.dataPath(), fields.at(0))),
            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
  // The copy's file is the message as the provider sent it, dot-stuffed
  // for the local POP3 server, and parses to the same message.
  const std::string stored = test::readFile(store.messageFile(std::stoi(copies[0].at("ID"))));
  EXPECT_EQ(UnstuffRetrieved(stored), text);
  // The attachment was decoded into a file beside the retrieved message,
  // which went with it: the spool holds the copy's file only.
  std::vector<std::string> spool;
  for (const auto& entry : fs::directory_iterator(SpoolDirectory(store.dataPath())))
    spool.push_back(entry.path().filename().string());
  EXPECT_EQ(spool, (std::vector<std::string>{store.messageFile(std::stoi(copies[0].at("ID"))).filename().string()}));
}

// A provider passes a lone CR through: a dot between lone CRs is data, so
// the message is stored whole (each lone CR a line end), and the messages
// after it arrive as they were sent, not as the rest of the first one.  The poll ends only when the
// provider has answered QUIT, that is, once it has removed what was read.
TEST_F(PollerTest, ADotBetweenLoneCrsIsDataAndThePollEndsWithTheProvidersQuit) {
  StartProvider();
  // The lone-CR dot comes early and much data after it, so that it ends a
  // receive of its own while the rest is still under way.
  std::string filler;
  for (int i = 0; i < 3000; ++i) filler += "filler line " + std::to_string(i) + " of a long message\r\n";
  const std::vector<std::string> sent = {
      Message("alice@example.com", "crafted", "one\r.\rtwo\r\n+OK forged\r.\r\n" + filler + "three\r.\r\r\n"),
      Message("alice@example.com", "second", "2\r\n"), Message("alice@example.com", "third", "3\r\n")};
  for (const std::string& text : sent) provider->DropMessage("alice", text);
  Poll();
  EXPECT_EQ(provider->Waiting("alice"), 0);
  std::vector<std::string> arrived;
  for (const Record& copy : Incoming("alice@example.com"))
    arrived.push_back(UnstuffRetrieved(test::readFile(store.messageFile(std::stoi(copy.at("ID"))))));
  std::sort(arrived.begin(), arrived.end());
  // Stored in transmission form, where each lone CR ends a line.
  std::vector<std::string> expected = {
      Message("alice@example.com", "crafted", "one\r\n.\r\ntwo\r\n+OK forged\r\n.\r\n" + filler + "three\r\n.\r\n\r\n"),
      sent[1], sent[2]};
  std::sort(expected.begin(), expected.end());
  // Compared whole, shown by their sizes: the long one would bury the report.
  std::string sizes;
  for (const std::string& text : arrived) sizes += std::to_string(text.size()) + " ";
  EXPECT_TRUE(arrived == expected) << "arrived sizes: " << sizes << "; sent " << sent[0].size() << " "
                                   << sent[1].size() << " " << sent[2].size();
  EXPECT_EQ(test::countLogLines(kLogISP, "No reply from POP Server after QUIT."), 0u);
}

TEST_F(PollerTest, PythonsEmailCorpusArrivesByteForByte) {
  const fs::path corpus = test::pythonEmailTestData();
  QP_REQUIRE_PEER(!corpus.empty(), "Python's email test data");
  RegWriteString("Server", "DuplicateToAllRec", "0");
  StartProvider();
  std::vector<std::string> sent;
  for (const char* name : {"msg_01.txt", "msg_07.txt", "msg_10.txt", "msg_21.txt", "msg_35.txt"}) {
    if (!fs::exists(corpus / name)) continue;
    std::string text = test::readFile(corpus / name);
    std::string crlf;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
      crlf += text[i];
    }
    sent.push_back(crlf);
    provider->DropMessage("alice", crlf);
  }
  Poll();
  std::vector<std::string> arrived;
  for (const Record& copy : store.messages()) {
    if (copy.at("INOUT") != "In") continue;
    arrived.push_back(UnstuffRetrieved(test::readFile(store.messageFile(std::stoi(copy.at("ID"))))));
  }
  // Every message reached at least one mailbox, each copy as sent.
  for (const std::string& text : arrived)
    EXPECT_NE(std::find(sent.begin(), sent.end(), text), sent.end()) << text.substr(0, 200);
  for (const std::string& text : sent)
    EXPECT_NE(std::find(arrived.begin(), arrived.end(), text), arrived.end()) << text.substr(0, 200);
  EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
}

TEST_F(PollerTest, AMessageThatCannotBeStoredStaysOnTheProvider) {
  StartProvider();
  provider->DropMessage("alice", Message("alice@example.com", "plain", "fine\r\n"));
  provider->DropMessage("alice",
                        "From: dan@remote.test\r\nTo: alice@example.com\r\nSubject: with file\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                        "hi\r\n--b\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n");
  // The attachment folder is a file: the attachment cannot be written.
  const fs::path attach = AttachDirectory(store.dataPath());
  fs::remove_all(attach);
  test::writeFile(attach, "in the way");
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"plain"}));
  EXPECT_TRUE(provider->Settles("alice", 1)) << provider->Waiting("alice");
  EXPECT_EQ(test::countLogLines(kLogISP, "Error: ", true), 1u);
  // Once the store is whole again the next poll takes it.
  fs::remove(attach);
  fs::create_directories(attach);
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"plain", "with file"}));
  EXPECT_TRUE(provider->Settles("alice", 0)) << provider->Waiting("alice");
}

TEST_F(PollerTest, TooLargeMessagesStayAndTheNextOneIsTaken) {
  RegWriteInteger("ISP", "MAX ISP MSG SIZE", 1);
  StartProvider();
  provider->DropMessage("alice", Message("alice@example.com", "big", std::string(3000, 'x') + "\r\n"));
  provider->DropMessage("alice", Message("alice@example.com", "small", "s\r\n"));
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"small"}));
  EXPECT_TRUE(provider->Settles("alice", 1)) << provider->Waiting("alice");
  EXPECT_EQ(test::countLogLines(kLogISP, "Msg 1 left on server, 3kb larger than allowed."), 1u);
}

// A provider whose LIST understates two messages: one larger than the
// bound, one that never ends.  Each is cut off at the bound and stays on
// the provider; its partial file goes; the messages around it are stored
// once and leave the provider, also those stored before the session had to
// be closed.
class BoundTest : public PollerTest {
 protected:
  void PollPastTheBound(std::uint64_t bound) {
    const fs::path maildrop = providerDir.path() / "maildrop";
    fs::create_directories(maildrop);
    test::writeFile(maildrop / "1.txt", Message("alice@example.com", "first", "1\r\n"));
    test::writeFile(maildrop / "2.size", std::to_string(3 * bound) + " 1000");
    test::writeFile(maildrop / "3.txt", Message("alice@example.com", "third", ".3\r\n"));
    test::writeFile(maildrop / "4.endless", "");
    test::writeFile(maildrop / "5.txt", Message("alice@example.com", "fifth", "5\r\n"));
    const int port = test::reserveLoopbackPort();
    RegWriteInteger("ISP", "ISP POP PORT", port);
    const auto provider = test::StartScriptedProvider(port, maildrop);
    Poll();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(maildrop)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"2.size", "4.endless"}));
    const std::vector<std::string> stored{"fifth", "first", "third"};
    EXPECT_EQ(Subjects("alice@example.com"), stored);
    for (const char* n : {"2", "4"})
      EXPECT_EQ(test::countLogLines(kLogISP, std::string("Msg ") + n + " left on server, larger than " +
                                                 std::to_string(bound) + " bytes; its retrieval was cut off there."),
                1u);
    // No partial file: the spool holds the copies' files only.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(SpoolDirectory(store.dataPath()))) files += entry.is_regular_file();
    EXPECT_EQ(files, store.messages().size());
    // The next poll finds nothing new to store.
    Poll();
    EXPECT_EQ(Subjects("alice@example.com"), stored);
  }
};

TEST_F(BoundTest, TheSettingBoundsWhatIsRead) {
  RegWriteInteger("ISP", "MAX ISP MSG SIZE", 100);
  PollPastTheBound(100 * 1024);
}

TEST_F(BoundTest, WithoutTheSettingTheSmtpServersBoundHolds) {
  RegWriteInteger("ISP", "MAX ISP MSG SIZE", 0);
  PollPastTheBound(10'240'000);
}

// A provider that sends a message a byte at a time cannot hold the pass:
// "ISP POP TIMEOUT" is the wait for each read, and over each span of that
// many seconds the message must come at 512 bytes a second at least.  That
// mailbox's poll ends with its messages on the provider; the next mailbox
// is polled.
TEST_F(PollerTest, ATricklingProviderEndsOnlyThatMailboxsPoll) {
  SetDirec("bob@example.com", col::direc::kConAll, 1);
  RegWriteInteger("ISP", "ISP POP TIMEOUT", 5);
  const fs::path maildrop = providerDir.path() / "maildrop";
  for (const char* user : {"alice", "bob"}) fs::create_directories(maildrop / user);
  // 100 s at a byte a quarter second.
  test::writeFile(maildrop / "alice" / "1.trickle",
                  Message("alice@example.com", "trickled", std::string(300, 't') + "\r\n"));
  test::writeFile(maildrop / "alice" / "2.txt", Message("alice@example.com", "after it", "2\r\n"));
  test::writeFile(maildrop / "bob" / "1.txt", Message("bob@example.com", "for bob", "b\r\n"));
  const int port = test::reserveLoopbackPort();
  RegWriteInteger("ISP", "ISP POP PORT", port);
  const auto scripted = test::StartScriptedProvider(port, maildrop, {"--per-user"});
  Poll();
  EXPECT_TRUE(Incoming("alice@example.com").empty());
  EXPECT_TRUE(fs::exists(maildrop / "alice" / "1.trickle"));
  EXPECT_TRUE(fs::exists(maildrop / "alice" / "2.txt"));
  EXPECT_EQ(Subjects("bob@example.com"), (std::vector<std::string>{"for bob"}));
  EXPECT_FALSE(fs::exists(maildrop / "bob" / "1.txt"));
  EXPECT_EQ(test::countLogLines(kLogISP, "Lost connection while retrieving msg."), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Tarvel MailBox for user bob@example.com has been closed."), 1u);
}

// A slow but steady line: a message whose transfer lasts longer than
// "ISP POP TIMEOUT" in all is collected, and so is the one after it.
TEST_F(PollerTest, ASlowButSteadyProviderIsCollected) {
  RegWriteInteger("ISP", "ISP POP TIMEOUT", 2);
  const fs::path maildrop = providerDir.path() / "maildrop";
  fs::create_directories(maildrop);
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::string(76, static_cast<char>('a' + i % 26)) + "\r\n";
  const std::string slow = Message("alice@example.com", "slow", body);
  test::writeFile(maildrop / "1.paced", slow);
  test::writeFile(maildrop / "2.txt", Message("alice@example.com", "after it", "2\r\n"));
  const int port = test::reserveLoopbackPort();
  RegWriteInteger("ISP", "ISP POP PORT", port);
  // Some 80 KB at 20 KB a second: four times the time-out.
  const auto scripted = test::StartScriptedProvider(port, maildrop, {"--pace", "20480"});
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"after it", "slow"}));
  for (const Record& r : Incoming("alice@example.com")) {
    if (r.at("SUBJECT") == "slow") {
      EXPECT_EQ(UnstuffRetrieved(test::readFile(store.messageFile(std::stoi(r.at("ID"))))), slow);
    }
  }
  EXPECT_TRUE(fs::is_empty(maildrop));
  EXPECT_EQ(test::countLogLines(kLogISP, "Lost connection while retrieving msg."), 0u);
}

// A full disk while a message is saved: the write failure is named, the
// session is closed without reading the rest of the message as replies,
// the message stays on the provider, and what was stored before it leaves
// the provider through a new session.  Once there is room the next poll
// takes the rest, nothing twice.
TEST_F(PollerTest, AFullDiskWhileSavingIsNamedAndTheMessageStays) {
  const fs::path maildrop = providerDir.path() / "maildrop";
  fs::create_directories(maildrop);
  test::writeFile(maildrop / "1.txt", Message("alice@example.com", "first", "1\r\n"));
  test::writeFile(maildrop / "2.txt", Message("alice@example.com", "second", std::string(300'000, 's') + "\r\n"));
  test::writeFile(maildrop / "3.txt", Message("alice@example.com", "third", "3\r\n"));
  // The first message takes the next identifier for its retrieved file and
  // one for its copy; every file the second could be retrieved into is the
  // full device.
  const int counter = NextCounterID(store.dataPath(), kMessagesCounter);
  std::vector<fs::path> full;
  for (int id = counter + 3; id <= counter + 60; ++id) {
    const fs::path path = store.messageFile(id);
    fs::create_symlink("/dev/full", path);
    full.push_back(path);
  }
  const int port = test::reserveLoopbackPort();
  RegWriteInteger("ISP", "ISP POP PORT", port);
  {
    const auto scripted = test::StartScriptedProvider(port, maildrop);
    Poll();
  }
  for (const fs::path& path : full) fs::remove(path);
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"first"}));
  EXPECT_FALSE(fs::exists(maildrop / "1.txt"));
  EXPECT_TRUE(fs::exists(maildrop / "2.txt"));
  EXPECT_TRUE(fs::exists(maildrop / "3.txt"));
  EXPECT_EQ(test::countLogLines(kLogISP, "Error writing msg 2 to ", true), 1u);
  EXPECT_NE(test::recentLog(kLogISP).find(std::string(": ") + std::strerror(ENOSPC) + "; it stays on server.\r\n"),
            std::string::npos);
  EXPECT_EQ(test::countLogLines(kLogISP, "Lost connection while retrieving msg."), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "POP Server error after QUIT.", true), 0u);
  {
    const auto scripted = test::StartScriptedProvider(port, maildrop);
    Poll();
  }
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(fs::is_empty(maildrop));
}

// A session whose QUIT goes unanswered leaves at the provider what it
// stored.  With unique ids the next poll deletes those messages there
// without storing them again; a provider without them gets today's
// second copy.
TEST_F(PollerTest, WhatAnUnansweredQuitLeftIsNotStoredTwice) {
  const auto storedBefore = [] {
    std::size_t lines = 0;
    for (const char* n : {"1", "2"})
      lines += test::countLogLines(
          kLogISP, std::string("Msg ") + n + " was stored before; it is deleted on server without being stored again.");
    return lines;
  };
  const struct {
    const char* name;
    std::vector<std::string> options;
    int copies;
    std::size_t storedBefore;
  } cases[] = {{"with-uidl", {}, 1, 2}, {"without-uidl", {"--no-uidl"}, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path maildrop = providerDir.path() / c.name;
    fs::create_directories(maildrop);
    for (const char* n : {"1", "2"})
      test::writeFile(maildrop / (std::string(n) + ".txt"),
                      Message("alice@example.com", c.name + std::string(" ") + n, "text\r\n"));
    const std::size_t before = storedBefore();
    for (const bool answered : {false, true}) {
      const int port = test::reserveLoopbackPort();
      RegWriteInteger("ISP", "ISP POP PORT", port);
      std::vector<std::string> options = c.options;
      if (!answered) options.push_back("--quit-unanswered");
      const auto scripted = test::StartScriptedProvider(port, maildrop, options);
      Poll();
    }
    EXPECT_TRUE(fs::is_empty(maildrop));
    std::map<std::string, int> copies;
    for (const std::string& subject : Subjects("alice@example.com")) ++copies[subject];
    for (const char* n : {"1", "2"}) EXPECT_EQ(copies[c.name + std::string(" ") + n], c.copies) << n;
    EXPECT_EQ(storedBefore() - before, c.storedBefore);
  }
}

// A provider's unique ids in the forms seen in the wild, the first session
// cut off before QUIT was answered: the second one deletes what the first
// stored without storing it again, and never deletes a message that was
// not stored.  An id shared by two messages, or too long to keep, is no
// proof: those messages may come twice, none is lost.
TEST_F(PollerTest, NoFormOfUniqueIdLosesAMessage) {
  const std::string overlong(70000, 'x');
  const struct {
    const char* name;
    std::vector<std::string> ids;
    std::vector<int> copies;  // of each message
  } cases[] = {
      {"quoted", {"\"q\"1", "\"q\"2", "\"q\"3", "\"q\"4", "\"q\"5"}, {1, 1, 1, 1, 1}},
      {"with blanks", {"id 1", "id 2", "id 3", "id  3", "id 3 "}, {1, 1, 1, 1, 1}},
      {"one listed twice", {"u1", "u2", "u2", "u4", "u5"}, {1, 2, 2, 1, 1}},
      {"one over-long", {"u1", overlong, "u3", "u4", "u5"}, {1, 2, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path maildrop = providerDir.path() / c.name / "maildrop";
    fs::create_directories(maildrop);
    std::string ids;
    for (std::size_t n = 1; n <= c.ids.size(); ++n) {
      test::writeFile(maildrop / (std::to_string(n) + ".txt"),
                      Message("alice@example.com", c.name + std::string(" ") + std::to_string(n), "text\r\n"));
      ids += c.ids[n - 1] + "\n";
    }
    test::writeFile(maildrop.parent_path() / "uids", ids);
    const std::vector<std::string> uids{"--uids", (maildrop.parent_path() / "uids").string()};
    std::vector<std::string> cut = uids;
    cut.push_back("--quit-unanswered");
    PollScripted(maildrop, cut);
    PollScripted(maildrop, uids);
    EXPECT_TRUE(fs::is_empty(maildrop));
    const auto copies = CopiesBySubject("alice@example.com");
    for (std::size_t n = 1; n <= c.ids.size(); ++n) {
      const auto found = copies.find(c.name + std::string(" ") + std::to_string(n));
      EXPECT_EQ(found == copies.end() ? 0 : found->second, c.copies[n - 1]) << n;
    }
  }
  // The over-long id is named for what it is, and the session went on.
  EXPECT_EQ(test::countLogLines(kLogISP, "Msg 2 has a unique id of 70000 characters, more than 512; it is collected "
                                         "without it."),
            2u);
  EXPECT_EQ(test::countLogLines(kLogISP, "POP Server error after RETR."), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Lost connection", true), 0u);
}

// A provider that numbers its ids (1, 2, 3...) and uses them again once
// its messages are gone: the deletions of a session whose QUIT answer was
// lost took effect, and the new messages under the old ids are stored.
TEST_F(PollerTest, IdsUsedAgainAfterALostQuitAnswerAreNewMessages) {
  const fs::path maildrop = providerDir.path() / "maildrop";
  fs::create_directories(maildrop);
  test::writeFile(providerDir.path() / "uids", "1\n2\n3\n4\n5\n");
  const std::vector<std::string> uids{"--uids", (providerDir.path() / "uids").string()};
  for (const char* round : {"old", "new"}) {
    for (int n = 1; n <= 5; ++n)
      test::writeFile(maildrop / (std::to_string(n) + ".txt"),
                      Message("alice@example.com", round + std::string(" ") + std::to_string(n),
                              std::string(round == std::string("old") ? 10 : 20 * n, 'b') + "\r\n"));
    std::vector<std::string> options = uids;
    if (round == std::string("old")) options.push_back("--quit-lost");
    PollScripted(maildrop, options);
    EXPECT_TRUE(fs::is_empty(maildrop)) << round;
  }
  std::map<std::string, int> expected;
  for (const char* round : {"old", "new"})
    for (int n = 1; n <= 5; ++n) expected[round + std::string(" ") + std::to_string(n)] = 1;
  EXPECT_EQ(CopiesBySubject("alice@example.com"), expected);
  EXPECT_EQ(test::countLogLines(kLogISP, "was stored before", true), 0u);
}

// What a cut-off session stored, and its owner took and the sweeper
// removed before the next poll, is still known as stored: it is deleted
// at the provider, not stored a second time.
TEST_F(PollerTest, AStoredMessageWhoseRecordWasSweptIsNotStoredAgain) {
  const fs::path maildrop = TwoMessages("taken");
  PollScripted(maildrop, {"--quit-unanswered"});
  ASSERT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"taken 1", "taken 2"}));
  {
    // The owner takes them (the local POP3 server marks them so).
    TStoreTable messages(store.dataPath(), kMessagesTable);
    messages.SelectRecordOrder();
    for (bool on = messages.First(); on; on = messages.Next()) {
      messages.LockCurrent();
      messages.SetInteger(col::msg::kStatus, 1);
      messages.FlushAndUnlock();
    }
  }
  LoadSettings();
  SweepStore();
  ASSERT_TRUE(store.messages().empty());
  PollScripted(maildrop);
  EXPECT_TRUE(fs::is_empty(maildrop));
  EXPECT_TRUE(store.messages().empty());
  for (const char* n : {"1", "2"})
    EXPECT_EQ(test::countLogLines(kLogISP, std::string("Msg ") + n +
                                               " was stored before; it is deleted on server without being stored again."),
              1u);
}

// A provider that claims 2,000,000 messages and lists an id for each (and
// refuses to send any past its two real ones): the poll ends at the first
// it cannot retrieve, and deletes nothing it did not store.  Message 1's id is
// also that of a message far past the first ones: after a session cut off
// before QUIT was answered it is stored again rather than trusted.
TEST_F(PollerTest, AProviderClaimingMillionsGetsTheFirstMessagesAndLosesNone) {
  const fs::path maildrop = TwoMessages("claim");
  test::writeFile(providerDir.path() / "uids", "phantom-1500000\nu2\n");
  const std::vector<std::string> options{"--claim", "2000000", "--uids", (providerDir.path() / "uids").string()};
  std::vector<std::string> cut = options;
  cut.push_back("--quit-unanswered");
  PollScripted(maildrop, cut);
  PollScripted(maildrop, options);
  EXPECT_TRUE(fs::is_empty(maildrop));
  EXPECT_EQ(CopiesBySubject("alice@example.com"), (std::map<std::string, int>{{"claim 1", 2}, {"claim 2", 1}}));
  // Only the two stored messages were deleted, and nothing past the third
  // (the first refused) was asked for.
  std::map<std::string, int> asked;
  std::istringstream session(test::readFile(providerDir.path() / "session.log"));
  for (std::string line; std::getline(session, line);)
    if (line.starts_with("DELE ") || line.starts_with("RETR ")) ++asked[line];
  EXPECT_EQ(asked, (std::map<std::string, int>{{"DELE 1", 2}, {"DELE 2", 2}, {"RETR 1", 2}, {"RETR 2", 1},
                                               {"RETR 3", 2}}));
  EXPECT_EQ(test::countLogLines(kLogISP, "2000000 messages waiting for user 1: alice@example.com; they are "
                                         "retrieved in sessions of 10000."),
            2u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Msg 1 may share its unique id with a message outside 1 to 10000; it is "
                                         "collected without it."),
            2u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Msg 2 was stored before; it is deleted on server without being stored again."),
            1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "POP Server error after RETR."), 2u);
}

// A provider holding more messages than a session takes when messages
// are deleted: every message is reached, once.  Left on the server, 10,050
// go in one session; deleted, they go in sessions of a bound (20 here),
// each beginning right past what the one before left there (message 2,
// too large).
TEST_F(PollerTest, EveryMessageOfALargeMailboxIsReachedOnce) {
  // The store on a file system of the test's own: its flushes cost nothing
  // beside the other work of the machine.
  const fs::path saved = store.data().string() + ".saved";
  fs::copy(store.data(), saved, fs::copy_options::recursive);
  test::SmallFileSystem disk(store.data(), std::size_t{256} << 20);
  fs::copy(saved, store.data(), fs::copy_options::recursive);
  fs::remove_all(saved);
  RegWriteInteger("ISP", "MAX ISP MSG SIZE", 1);
  const struct {
    const char* name;
    int deleteAfterRead;
    int messages;
    const char* perSession;  // "" for the program's own bound
    std::size_t sessions;
  } cases[] = {{"left", 0, 10050, "", 1}, {"deleted", 1, 50, "20", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegWriteInteger("ISP", "Delete mail after read", c.deleteAfterRead);
    ::setenv("QP_TEST_POLL_SESSION_MESSAGES", c.perSession, 1);
    const fs::path maildrop = providerDir.path() / c.name;
    fs::create_directories(maildrop);
    auto name = [](int n) {
      const std::string digits = std::to_string(n);
      return std::string(5 - digits.size(), '0') + digits;
    };
    for (int n = 1; n <= c.messages; ++n) {
      if (n == 2)
        test::writeFile(maildrop / (name(n) + ".size"), "2048");
      else
        test::writeFile(maildrop / (name(n) + ".txt"),
                        Message("alice@example.com", std::string(c.name) + " " + name(n), "x\r\n"));
    }
    const std::string closing = "closing connection for user 1:alice@example.com";
    const std::size_t sessionsBefore = test::countLogLines(kLogISP, closing);
    const std::size_t leftBefore = test::countLogLines(kLogISP, "Msg 2 left on server, 2kb larger than allowed.");
    PollScripted(maildrop);
    ::unsetenv("QP_TEST_POLL_SESSION_MESSAGES");
    EXPECT_EQ(test::countLogLines(kLogISP, closing) - sessionsBefore, c.sessions);
    EXPECT_EQ(test::countLogLines(kLogISP, "Msg 2 left on server, 2kb larger than allowed.") - leftBefore, 1u);
    std::size_t collected = 0;
    std::vector<std::string> twice;
    for (const auto& [subject, copies] : CopiesBySubject("alice@example.com")) {
      if (!subject.starts_with(std::string(c.name) + " ")) continue;
      ++collected;
      if (copies != 1) twice.push_back(subject);
    }
    EXPECT_EQ(collected, static_cast<std::size_t>(c.messages - 1));
    EXPECT_EQ(twice, std::vector<std::string>{});
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(maildrop)) left += entry.is_regular_file();
    EXPECT_EQ(left, c.deleteAfterRead == 1 ? 1u : static_cast<std::size_t>(c.messages));
    EXPECT_TRUE(fs::exists(maildrop / "00002.size"));
  }
}

// A memory of collected messages that cannot be named or read fails its
// mailbox alone, named in the log: its mail stays on the provider, and
// the next mailbox is polled.
TEST_F(PollerTest, AMemoryThatCannotBeNamedOrReadFailsThatMailboxAlone) {
  SetDirec("bob@example.com", col::direc::kConAll, 1);
  const struct {
    const char* name;
    std::string aliceLogin, aliceHost;
    bool folderInPlace;
  } cases[] = {{"a folder in its place", "alice", "", true},
               // Each "+" is written %2B in the name: 192 + 1 + 69 + 4 bytes.
               {"a name longer than the file system allows", std::string(64, '+'),
                "pop." + std::string(60, 'h') + ".test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path maildrop = providerDir.path() / c.name;
    for (const char* user : {"alice", "bob"}) fs::create_directories(maildrop / user);
    test::writeFile(maildrop / "alice" / "1.txt", Message("alice@example.com", "for alice", "a\r\n"));
    test::writeFile(maildrop / "bob" / "1.txt", Message("bob@example.com", std::string("for bob ") + c.name, "b\r\n"));
    SetDirecText("alice@example.com", col::direc::kPopLogin, c.aliceLogin);
    SetDirecText("alice@example.com", col::direc::kPopServer, c.aliceHost);
    if (c.folderInPlace) fs::create_directories(store.dataPath() + "/PolledUids/alice@127.0.0.1.uid");
    const std::size_t before = test::countLogLines(kLogISP, "Error: Error ", true);
    PollScripted(maildrop, {"--per-user"});
    EXPECT_TRUE(Incoming("alice@example.com").empty());
    EXPECT_TRUE(fs::exists(maildrop / "alice" / "1.txt"));
    EXPECT_EQ(CopiesBySubject("bob@example.com")[std::string("for bob ") + c.name], 1);
    EXPECT_FALSE(fs::exists(maildrop / "bob" / "1.txt"));
    EXPECT_EQ(test::countLogLines(kLogISP, "Error: Error ", true), before + 1);
    const std::string log = test::recentLog(kLogISP);
    EXPECT_NE(log.find(" - user 1 :alice@example.com\r\n"), std::string::npos) << log;
    if (c.folderInPlace) fs::remove_all(store.dataPath() + "/PolledUids");
  }
  EXPECT_EQ(test::countLogLines(kLogISP, "Tarvel MailBox for user bob@example.com has been closed."), 2u);
}

// A reply longer than a line may be (70,000 characters to LIST) is named
// for what it is; the session ends there, nothing later read as a reply.
TEST_F(PollerTest, AnOverlongReplyIsNamedAndEndsTheSession) {
  TQelSocket listener;
  ASSERT_NO_FATAL_FAILURE(ListenAsTheProvider(listener));
  std::thread provider([&] {
    TQelSocket session;
    AnswerInTurn(listener, session, {"+OK", "+OK", "+OK 1 100", "-ERR no unique ids"});
    session.WaitLine(10);  // LIST 1
    session.SendLine("+OK 1 " + std::string(70000, '9'));
    session.SendLine("+OK 1 100");  // what a reader out of step would take
    session.WaitLine(10);           // the poller closes
  });
  Poll();
  provider.join();
  EXPECT_EQ(test::countLogLines(kLogISP, "A reply from the POP Server is longer than 65536 characters; the "
                                         "connection is closed."),
            1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "POP Server error after RETR."), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Starting to retrieve msg", true), 0u);
}

TEST_F(PollerTest, KeepsMailOnTheProviderWhenToldTo) {
  RegWriteInteger("ISP", "Delete mail after read", 0);
  StartProvider();
  provider->DropMessage("alice", Message("alice@example.com", "kept", "k\r\n"));
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(provider->Settles("alice", 1)) << provider->Waiting("alice");
}

TEST_F(PollerTest, TheBackupHostIsTriedWhenTheFirstRefuses) {
  StartProvider();
  RegWriteString("ISP", "POP Host", test::ownLoopback(20));  // nothing listens there
  RegWriteString("ISP", "POP Host 2", "127.0.0.1");
  provider->DropMessage("alice", Message("alice@example.com", "via backup", "b\r\n"));
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"via backup"}));
  EXPECT_EQ(test::countLogLines(kLogISP, "Winsock Error: 10061"), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Trying backup POP Server for user 1: alice@example.com is 127.0.0.1"), 1u);
}

TEST_F(PollerTest, RefusedConnectionsAndLoginsEndOnlyThatMailbox) {
  SetDirec("bob@example.com", col::direc::kConAll, 1);
  SetDirecText("alice@example.com", col::direc::kMPassword, "wrong");
  StartProvider();
  provider->DropMessage("alice", Message("alice@example.com", "for alice", "a\r\n"));
  provider->DropMessage("bob", Message("bob@example.com", "for bob", "b\r\n"));
  Poll();
  EXPECT_TRUE(Incoming("alice@example.com").empty());
  EXPECT_EQ(Subjects("bob@example.com"), (std::vector<std::string>{"for bob"}));
  EXPECT_EQ(test::countLogLines(kLogISP, "Error: Password error:-ERR", true), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Tarvel MailBox for user alice@example.com has been closed."), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Tarvel MailBox for user bob@example.com has been closed."), 1u);
  RegWriteString("ISP", "POP Host", test::ownLoopback(20));
  Poll();
  EXPECT_EQ(test::countLogLines(kLogISP, "Error: Can not connect to the POP Server. - user 1 :alice@example.com"), 1u);
}

// A mailbox made in the control panel and not filled in yet (no address,
// no login) is passed over with one line: the provider never sees an
// empty login, and the other mailboxes are collected as usual.
TEST_F(PollerTest, AMailboxWithoutALoginIsPassedOver) {
  SetDirec("bob@example.com", col::direc::kConAll, 1);
  SetDirecText("bob@example.com", col::direc::kPopLogin, "");
  SetDirecText("bob@example.com", col::direc::kMUserId, "");
  StartProvider();
  provider->DropMessage("alice", Message("alice@example.com", "for alice", "a\r\n"));
  Poll();
  EXPECT_EQ(Subjects("alice@example.com"), (std::vector<std::string>{"for alice"}));
  const std::string log = test::recentLog(kLogISP);
  EXPECT_NE(log.find(" (\"\") has no POP login: no mail is collected for it.\r\n"), std::string::npos) << log;
  EXPECT_EQ(test::countLogLines(kLogISP, "POP Login for user 2 is", true), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "POP Login for user 1 is alice"), 1u);
}

// A provider that answers PASS with an error line holding "+OK".
TEST_F(PollerTest, ARefusalMentioningOkIsARefusal) {
  TQelSocket listener;
  ASSERT_NO_FATAL_FAILURE(ListenAsTheProvider(listener));
  std::thread provider([&] {
    TQelSocket session;
    AnswerInTurn(listener, session, {"+OK user", "-ERR no +OK for you"});
    session.WaitLine(10);
  });
  Poll();
  provider.join();
  EXPECT_EQ(test::countLogLines(kLogISP, "Error: Password error:-ERR no +OK for you - user 1 :alice@example.com"), 1u);
}

// A provider that sends its greeting a byte at a time: a reply must be
// whole within "ISP POP TIMEOUT", so the greeting, which would take about
// 20 s, is not taken as one.
TEST_F(PollerTest, AReplyMustBeWholeWithinTheTimeOut) {
  RegWriteInteger("ISP", "ISP POP TIMEOUT", 4);
  TQelSocket listener;
  ASSERT_NO_FATAL_FAILURE(ListenAsTheProvider(listener));
  std::thread provider([&] {
    TQelSocket session;
    session.Attach(listener.Accept(), true);
    for (const char c : std::string("+OK a greeting that comes slowly\r\n")) {
      session.SendString(std::string(1, c));
      if (!session.Connected()) return;  // the poller gave up
      std::this_thread::sleep_for(600ms);  // the provider's pace
    }
    // Taken as a greeting, the login would go on to a refused password.
    for (const char* reply : {"+OK user", "-ERR password"}) {
      session.WaitLine(10);
      session.SendLine(reply);
    }
    session.WaitLine(10);
  });
  Poll();
  provider.join();
  EXPECT_EQ(test::countLogLines(kLogISP, "Error: Abnormal reply from POP server. - user 1 :alice@example.com"), 1u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Error: Password error:", true), 0u);
}

TEST(RemotePop, RepliesArePositiveOnlyWhenTheyBeginWithOk) {
  EXPECT_TRUE(PopReplyPositive("+OK 2 320"));
  EXPECT_TRUE(PopReplyPositive("+OK"));
  EXPECT_FALSE(PopReplyPositive("-ERR no +OK for you"));
  EXPECT_FALSE(PopReplyPositive(" +OK"));
  EXPECT_FALSE(PopReplyPositive(""));
}

TEST(RemotePop, UnstuffingTakesOneDotAndEndsAtTheEndLine) {
  EXPECT_EQ(UnstuffRetrieved("a\r\n..b\r\n...c\r\n.\r\n"), "a\r\n.b\r\n..c\r\n");
  EXPECT_EQ(UnstuffRetrieved("x\r\n..\r\n.\r\nafter\r\n"), "x\r\n.\r\n");
  EXPECT_EQ(UnstuffRetrieved("no end\r\n"), "no end\r\n");
}

}  // namespace
}  // namespace qp
