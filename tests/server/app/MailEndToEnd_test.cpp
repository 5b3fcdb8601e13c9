// The post office end to end, with the real vexo32 -N running every
// server: mail with attachments handed in by two clients reaches the local
// mailboxes through local delivery and comes out of the POP3 server as the
// same body and the same attachment bytes; deletions apply only at QUIT.
// And a server killed at random moments under load loses no message that
// it acknowledged, and one killed again and again while local delivery
// copies a thousand messages into four mailboxes stores each copy once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <map>
#include <set>

#include "platform/MachineRoot.h"
#include "server/host/ShutdownGuard.h"
#include "store/StoreLines.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::MailServer;
using test::Record;

// Local delivery wakes every 10 seconds.
constexpr auto kDeliveryWait = 60s;  // a few delivery intervals; only a hang reaches it

std::vector<Record> incomingOf(const MailServer& server, const std::string& address) {
  std::vector<Record> found;
  for (const Record& record : server.messages())
    if (record.at("INOUT") == "In" && record.at("TOID") == address) found.push_back(record);
  return found;
}

// Makes two messages with attachments, hands them in (one through Python's
// smtplib, one through curl) and later checks what a POP3 client collects
// against what was sent.
const char* kPeerScript = R"PY(
import email, email.policy, hashlib, json, os, poplib, smtplib, subprocess, sys
from email.message import EmailMessage

mode, port, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
expect_path = os.path.join(work, 'expected.json')

def make(subject, to, body, files):
    m = EmailMessage()
    m['From'] = 'Carol <carol@example.org>'
    m['To'] = ', '.join(to)
    m['Subject'] = subject
    m.set_content(body)
    for name, data, maintype, subtype in files:
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m

if mode == 'send':
    rnd = os.urandom
    first = make('first with files', ['alice@example.com', 'bob@example.com'],
                 'Hello both,\n.a line with a leading dot\nbye\n',
                 [('data.bin', rnd(3000), 'application', 'octet-stream'),
                  ('notes.txt', b'plain notes\n', 'text', 'plain')])
    second = make('second by curl', ['alice@example.com'], 'Second body\n',
                  [('picture.png', rnd(5000), 'image', 'png')])
    expected = {}
    for m in (first, second):
        files = {p.get_filename(): hashlib.sha256(p.get_payload(decode=True)).hexdigest()
                 for p in m.iter_attachments()}
        expected[m['Subject']] = {'body': m.get_body(('plain',)).get_content(), 'files': files}
    json.dump(expected, open(expect_path, 'w'))
    s = smtplib.SMTP('127.0.0.1', port, timeout=20)
    s.send_message(first, from_addr='carol@example.org',
                   to_addrs=['alice@example.com', 'bob@example.com'])
    s.quit()
    path = os.path.join(work, 'second.eml')
    open(path, 'wb').write(second.as_bytes(policy=email.policy.SMTP))
    subprocess.run(['curl', '-sS', '--max-time', '20', 'smtp://127.0.0.1:%d' % port,
                    '--mail-from', 'carol@example.org', '--mail-rcpt', 'alice@example.com',
                    '--upload-file', path], check=True)
else:
    user, delete = sys.argv[4], mode == 'collect-delete'
    expected = json.load(open(expect_path))
    p = poplib.POP3('127.0.0.1', port, timeout=20)
    p.user(user); p.pass_('secret')
    count, _ = p.stat()
    seen = []
    for i in range(1, count + 1):
        raw = b'\r\n'.join(p.retr(i)[1]) + b'\r\n'
        m = email.message_from_bytes(raw, policy=email.policy.default)
        want = expected[m['Subject']]
        body = m.get_body(('plain',)).get_content()
        files = {a.get_filename(): hashlib.sha256(a.get_payload(decode=True)).hexdigest()
                 for a in m.iter_attachments()}
        if body.replace('\r\n', '\n') != want['body'] or files != want['files']:
            print('MISMATCH', m['Subject'], repr(body), files, want)
            sys.exit(1)
        seen.append(m['Subject'])
        if delete: p.dele(i)
    p.quit()
    print('|'.join(sorted(seen)))
)PY";

class MailEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<MailServer>(
        std::vector<std::string>{"example.com"},
        std::vector<MailServer::Mailbox>{{"alice@example.com", "secret"}, {"bob@example.com", "secret"}});
    // The POP3 log shows when a session has ended.
    test::enableLog(kLogPOP);
    server_->start();
    ASSERT_TRUE(test::waitForPort(server_->adminPort(), 20s)) << "the admin port did not come up";
    ASSERT_TRUE(server_->localDeliveryRunning()) << "local delivery did not start";
    test::writeFile(work_.path() / "peer.py", kPeerScript);
  }

  test::CommandResult peer(const std::string& mode, int port, const std::string& user = "") {
    return test::runCommand("/usr/bin/python3 " + (work_.path() / "peer.py").string() + " " + mode +
                            " " + std::to_string(port) + " " + work_.path().string() + " " + user +
                            " 2>&1");
  }

  // The POP3 sessions that have ended so far, by their "AVAIL" log lines.
  static std::size_t popSessionsEnded() { return test::countLogLines(kLogPOP, "AVAIL"); }

  test::TempDir work_;
  std::unique_ptr<MailServer> server_;
};

TEST_F(MailEndToEndTest, AttachmentsSentByTwoClientsArriveIntactAndDeleteAtQuit) {
  auto sent = peer("send", server_->smtpPort());
  ASSERT_EQ(sent.status, 0) << sent.output;
  ASSERT_TRUE(test::eventually([&] {
    return incomingOf(*server_, "alice@example.com").size() == 2 &&
           incomingOf(*server_, "bob@example.com").size() == 1;
  }, kDeliveryWait)) << server_->output();

  // Collected without deleting: every body and attachment as sent.
  auto alice = peer("collect", server_->popPort(), "alice");
  ASSERT_EQ(alice.status, 0) << alice.output;
  EXPECT_EQ(alice.output, "first with files|second by curl\n");

  // A session that deletes but ends without QUIT removes nothing.
  const std::size_t sessionsEnded = test::countLogLines(kLogPOP, "bob CLOSED");
  {
    LineClient client(server_->popPort());
    client.readLine();
    client.sendLine("USER bob");
    client.readLine();
    client.sendLine("PASS secret");
    client.readLine();
    client.sendLine("DELE 1");
    EXPECT_EQ(client.readLine().value_or(""), "+OK Message 1 has been deleted.");
  }
  ASSERT_TRUE(test::eventually([&] { return test::countLogLines(kLogPOP, "bob CLOSED") > sessionsEnded; }))
      << "the session never ended";
  auto bobRecords = incomingOf(*server_, "bob@example.com");
  ASSERT_EQ(bobRecords.size(), 1u);
  int bobId = std::stoi(bobRecords[0].at("ID"));
  EXPECT_TRUE(std::filesystem::exists(server_->messageFile(bobId)));

  // DELE then QUIT removes the record and its message file.
  auto bob = peer("collect-delete", server_->popPort(), "bob");
  ASSERT_EQ(bob.status, 0) << bob.output;
  EXPECT_EQ(bob.output, "first with files\n");
  EXPECT_TRUE(test::eventually([&] {
    return incomingOf(*server_, "bob@example.com").empty() &&
           !std::filesystem::exists(server_->messageFile(bobId));
  }));
  EXPECT_EQ(incomingOf(*server_, "alice@example.com").size(), 2u);
}

// Mail, attachments and clear-text passwords are the owner's alone: every
// file the installer and the running server made in the store and the log
// folder is 0600, every folder of the store 0700.
TEST_F(MailEndToEndTest, StoreAndLogFilesAreTheOwnersAlone) {
  auto sent = peer("send", server_->smtpPort());
  ASSERT_EQ(sent.status, 0) << sent.output;
  ASSERT_TRUE(test::eventually([&] { return incomingOf(*server_, "alice@example.com").size() == 2; },
                               kDeliveryWait))
      << server_->output();
  auto alice = peer("collect", server_->popPort(), "alice");
  ASSERT_EQ(alice.status, 0) << alice.output;
  namespace fs = std::filesystem;
  auto modeOf = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  };
  std::size_t files = 0;
  EXPECT_EQ(modeOf(server_->data()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(server_->data())) {
    if (entry.is_directory()) {
      EXPECT_EQ(modeOf(entry.path()), 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }
  }
  EXPECT_GT(files, 10u) << "tables, memos, indexes, spool and attachment files";
  std::size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(platform::windowsDirectory())) {
    if (entry.path().extension() != ".log") continue;
    ++logs;
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
  EXPECT_GT(logs, 0u);
}

// The host's stop closes the sessions still open and they end on their own
// path (the POP3 session logs its end), instead of the stop waiting out its
// grace period for clients that say nothing.
TEST_F(MailEndToEndTest, StopEndsOpenSessionsWithoutWaitingOutTheGrace) {
  LineClient smtp(server_->smtpPort());
  ASSERT_TRUE(smtp.readLine() && smtp.readLine());
  // The start-up's port probe opened one POP3 session of its own; its end
  // is logged by its own thread, so it is waited for before counting.
  ASSERT_TRUE(test::eventually([] { return popSessionsEnded() >= 1; }));
  LineClient pop(server_->popPort());
  ASSERT_TRUE(pop.readLine());
  const std::size_t sessionsEnded = popSessionsEnded();

  auto started = std::chrono::steady_clock::now();
  server_->stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(smtp.closedByPeer());
  EXPECT_TRUE(pop.closedByPeer());
  EXPECT_EQ(popSessionsEnded(), sessionsEnded + 1);
  // Waiting for the idle clients would take the whole grace period; what is
  // left of it is room for a loaded machine.
  EXPECT_LT(took, kShutdownGrace);
}

// --- crash safety ------------------------------------------------------------------

// Hands in messages over one session until the connection breaks; the
// subjects that got "250 OK" are added to acknowledged.
void sendUntilBroken(int port, const std::string& prefix, int limit, std::mutex& lock,
                     std::set<std::string>& acknowledged) {
  try {
    LineClient client(port);
    if (!client.readLine() || !client.readLine()) return;
    client.sendLine("HELO crash");
    if (!client.readLine()) return;
    for (int n = 0; n < limit; ++n) {
      std::string subject = prefix + "-" + std::to_string(n);
      client.sendLine("MAIL FROM:<carol@example.org>");
      if (client.readLine().value_or("") != "250 OK") return;
      client.sendLine("RCPT TO:<alice@example.com>");
      if (client.readLine().value_or("") != "250 OK") return;
      client.sendLine("DATA");
      if (client.readLine().value_or("") != "354 OK Ready to receive data") return;
      client.send("From: carol@example.org\r\nTo: alice@example.com\r\nSubject: " + subject +
                  "\r\n\r\n" + std::string(1500, 'x') + "\r\n.\r\n");
      if (client.readLine().value_or("") != "250 OK") return;
      std::lock_guard guard(lock);
      acknowledged.insert(subject);
    }
  } catch (const std::exception& e) {
    // The kill breaks the session; what broke it is shown, not counted.
    std::fprintf(stderr, "%s: session ended: %s\n", prefix.c_str(), e.what());
  }
}

TEST(SmtpCrashTest, EveryAcknowledgedMessageSurvivesKills) {
  MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  std::mt19937 random(12345);
  std::mutex lock;
  std::set<std::string> acknowledged;
  constexpr int kRounds = 5;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 10;  // at most 200 messages over the rounds
  for (int round = 0; round < kRounds; ++round) {
    server.start();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back(sendUntilBroken, server.smtpPort(),
                           "crash-" + std::to_string(round) + "-" + std::to_string(s), kPerSender,
                           std::ref(lock), std::ref(acknowledged));
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(20, 400)(random)));
    server.kill();
    for (auto& sender : senders) sender.join();
  }
  ASSERT_FALSE(acknowledged.empty());
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));

  server.start();
  auto present = [&](bool delivered) {
    std::set<std::string> subjects;
    for (const Record& record : server.messages()) {
      bool wanted = delivered ? record.at("INOUT") == "In" : true;
      if (!wanted) continue;
      int id = std::stoi(record.at("ID"));
      // A record counts only with its message file.
      if (std::filesystem::exists(server.messageFile(id))) subjects.insert(record.at("SUBJECT"));
    }
    std::vector<std::string> missing;
    for (const auto& subject : acknowledged)
      if (!subjects.count(subject)) missing.push_back(subject);
    return missing;
  };
  std::vector<std::string> missing = present(false);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acknowledged.size()
                               << " acknowledged messages lost, e.g. " << missing.front();
  ASSERT_TRUE(server.localDeliveryRunning()) << "local delivery did not start";
  EXPECT_TRUE(test::eventually([&] { return present(true).empty(); }, kDeliveryWait))
      << present(true).size() << " acknowledged messages never reached the mailbox";
}

// --- a server killed during local delivery ---------------------------------------

const char* const kFourBoxes[] = {"a@example.com", "b@example.com", "c@example.com",
                                  "d@example.com"};

// The two mailboxes message n goes to.
std::vector<std::string> boxesOf(int n) { return {kFourBoxes[n % 4], kFourBoxes[(n + 1) % 4]}; }

// Hands in the messages first, first + step, ... below end over one
// session; each must get "250 OK".
void sendToBoxes(int port, int first, int step, int end) {
  LineClient client(port);
  ASSERT_TRUE(client.readLine() && client.readLine());
  client.sendLine("HELO delivery");
  ASSERT_TRUE(client.readLine());
  for (int n = first; n < end; n += step) {
    client.sendLine("MAIL FROM:<carol@example.org>");
    ASSERT_EQ(client.readLine().value_or(""), "250 OK");
    for (const std::string& box : boxesOf(n)) {
      client.sendLine("RCPT TO:<" + box + ">");
      ASSERT_EQ(client.readLine().value_or(""), "250 OK");
    }
    client.sendLine("DATA");
    ASSERT_EQ(client.readLine().value_or(""), "354 OK Ready to receive data");
    client.send("From: carol@example.org\r\nSubject: copy-" + std::to_string(n) + "\r\n\r\n" +
                std::string(600 + n % 700, 'y') + "\r\n.\r\n");
    ASSERT_EQ(client.readLine().value_or(""), "250 OK");
  }
  client.sendLine("QUIT");
  client.readLine();
}

struct CopyCount {
  std::map<std::pair<std::string, std::string>, int> perLine;  // subject, mailbox
  std::map<std::string, int> perBox;
  int withoutFile = 0;
  int waitingLines = 0;  // local lines of outgoing records not yet "Sent"
};

CopyCount countCopies(const MailServer& server) {
  CopyCount count;
  for (const Record& record : server.messages()) {
    if (record.at("INOUT") == "Out") {
      for (const std::string& line : SplitMemoLines(record.at("TOREC")))
        if (line.find("\tReady\t") != std::string::npos) ++count.waitingLines;
      continue;
    }
    ++count.perLine[{record.at("SUBJECT"), record.at("TOID")}];
    ++count.perBox[record.at("TOID")];
    if (!std::filesystem::exists(server.messageFile(std::stoi(record.at("ID"))))) ++count.withoutFile;
  }
  return count;
}

TEST(DeliveryKillTest, EveryCopyIsStoredOnceThoughTheServerIsKilledDuringDelivery) {
  constexpr int kMessages = 1000;
  constexpr int kSessions = 4;
  constexpr int kKills = 5;
  std::vector<MailServer::Mailbox> boxes;
  for (const char* box : kFourBoxes) boxes.push_back({box, "secret"});
  MailServer server({"example.com"}, boxes);
  test::enableLog(kLogISP);
  // Everything is handed in before local delivery runs at all.
  server.setInteger("Local Server On", 0);
  server.start();
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSessions; ++s)
      senders.emplace_back(sendToBoxes, server.smtpPort(), s, kSessions, kMessages);
    for (auto& sender : senders) sender.join();
  }
  ASSERT_EQ(server.terminate(), 0) << server.lastOutput();
  server.setInteger("Local Server On", 1);

  // Each start delivers from one interval on; the kill falls at a random
  // moment once the pass is seen adding copies to the table.
  const std::filesystem::path table = server.data() / std::string(kMessagesTable);
  std::mt19937 random(4141);
  int killedWhileWaiting = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    server.start();
    const auto sizeAtStart = std::filesystem::file_size(table);
    const bool delivering = test::eventually(
        [&] { return std::filesystem::file_size(table) > sizeAtStart; }, kDeliveryWait);
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 400)(random)));
    server.kill();
    if (!delivering) break;  // nothing was left to deliver
    const CopyCount now = countCopies(server);
    killedWhileWaiting += now.waitingLines > 0 ? 1 : 0;
    int doubled = 0;
    for (const auto& [line, copies] : now.perLine) doubled += copies - 1;
    EXPECT_EQ(doubled, 0) << "copies stored twice after kill " << kill + 1;
  }
  RecordProperty("kills with lines still waiting", killedWhileWaiting);

  server.start();
  ASSERT_TRUE(server.localDeliveryRunning()) << "local delivery did not start";
  CopyCount last;
  EXPECT_TRUE(test::eventually(
      [&] {
        last = countCopies(server);
        return last.waitingLines == 0;
      },
      3 * kDeliveryWait))
      << last.waitingLines << " recipient lines never delivered";
  int lost = 0, doubled = 0;
  for (int n = 0; n < kMessages; ++n) {
    for (const std::string& box : boxesOf(n)) {
      const auto found = last.perLine.find({"copy-" + std::to_string(n), box});
      const int copies = found == last.perLine.end() ? 0 : found->second;
      lost += copies == 0 ? 1 : 0;
      doubled += copies > 1 ? copies - 1 : 0;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  for (const char* box : kFourBoxes) EXPECT_EQ(last.perBox[box], kMessages / 2) << box;
  EXPECT_EQ(last.withoutFile, 0);
  // What a kill interrupted is completed from the journal: a recovery,
  // never called damage, after which the store is swept and verified.
  EXPECT_EQ(test::countLogLines(kLogISP, "Message Store damage found in ", true), 0u);
  EXPECT_EQ(test::countLogLines(kLogISP, "Message Store Integrity could not be verified", true), 0u);
}

}  // namespace
}  // namespace qp
