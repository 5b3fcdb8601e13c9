// Messages with bare CR and LF line ends, "." lines in odd places and a NUL
// byte, handed in through the SMTP server and collected from a provider by
// the poller, come out of the POP3 server whole: Python's poplib and
// fetchmail each get every message as one message, with the sizes LIST
// gave, and a "." line hidden behind a bare LF cannot end a message early
// and slip the text after it in as replies to the client's next commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "base/GeneralRoutines.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "server/poller/IspPoller.h"
#include "store/StoreColumns.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using test::LineClient;
using test::MailServer;
using test::Record;

// Local delivery wakes every 10 seconds.
constexpr auto kDeliveryWait = 60s;

struct TextCase {
  const char* name;
  std::string body;      // the body as the sender means it (stuffed on the way), CR LF at its end
  std::string received;  // the body a POP3 client receives
};

const TextCase kCases[] = {
    {"BareLf", "line one\nline two\nline three\r\n", "line one\r\nline two\r\nline three\r\n"},
    {"BareCr", "one\rtwo\r\n", "one\r\ntwo\r\n"},
    {"SmuggledReply", "visible\n.\n\n+OK 1 octets\r\nHIDDEN\r\n",
     "visible\r\n.\r\n\r\n+OK 1 octets\r\nHIDDEN\r\n"},
    {"DotsAfterBareLf", "x\n..y\n.\r\n", "x\r\n..y\r\n.\r\n"},
    {"LoneDotLines", "a\r\n.\r\nb\r\n.\r\n\r\nc\r\n", "a\r\n.\r\nb\r\n.\r\n\r\nc\r\n"},
    {"Nul", "a\0b\r\nafter the nul\r\n"s, "a\0b\r\nafter the nul\r\n"s},
};

std::string headerOf(const std::string& to, const std::string& subject) {
  return "From: Dan <dan@remote.test>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n";
}

// The data of a DATA or RETR: lines split at CR LF, a leading "." doubled,
// then the end line, as a sender does it (a bare CR or LF is inside a line).
std::string stuffed(const std::string& text) {
  std::string data;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (text[start] == '.') data += '.';
    data += text.substr(start, end - start + 2);
  }
  return data + text.substr(start) + ".\r\n";
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Reads a mailbox with poplib: per message, its LIST size, the octets and
// text of its RETR and the text of TOP n 0 and TOP n 1; then deletes the
// message whose subject is argv[4], fetches the one after it and resets.
const char* kPoplibScript = R"PY(
import poplib, sys
port, user, attack = int(sys.argv[1]), sys.argv[2], sys.argv[3]
p = poplib.POP3('127.0.0.1', port, timeout=60)
p.user(user); p.pass_('secret')
count, total = p.stat()
sizes = {int(l.split()[0]): int(l.split()[1]) for l in p.list()[1]}
print('STAT', count, total, sum(sizes.values()))
subjects = {}
for i in range(1, count + 1):
    resp, lines, octets = p.retr(i)
    text = b''.join(l + b'\r\n' for l in lines)
    subject = [l for l in lines if l.startswith(b'Subject: ')][0][9:].decode()
    subjects[i] = subject
    top0 = b''.join(l + b'\r\n' for l in p.top(i, 0)[1])
    top1 = b''.join(l + b'\r\n' for l in p.top(i, 1)[1])
    print('MSG', subject, sizes[i], octets, resp.split()[1].decode(), text.hex(), top0.hex(), top1.hex())
target = [i for i in subjects if subjects[i] == attack][0]
print('DELE', p.dele(target).decode())
after = target % count + 1
lines = p.retr(after)[1]
print('NEXT', subjects[after], [l for l in lines if l.startswith(b'Subject: ')][0][9:].decode())
p.rset()
print('QUIT', p.quit().decode())
)PY";

struct Collected {
  std::int64_t list = -1, octets = -2, retrSize = -3;
  std::string text, top0, top1;
};

class TransmissionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<MailServer>(
        std::vector<std::string>{"example.com"},
        std::vector<MailServer::Mailbox>{{"alice@example.com", "secret"}, {"bob@example.com", "secret"}});
    test::enableLog(kLogISP);
    server_->start();
    test::writeFile(work_.path() / "popcheck.py", kPoplibScript);
  }

  void SendThroughSmtp(const std::string& to, const std::string& subject, const std::string& body) {
    LineClient client(server_->smtpPort());
    while (client.readLine().value_or("220 ").rfind("220-", 0) == 0) {
    }
    for (const std::string& line : {"HELO test"s, "MAIL FROM:<dan@remote.test>"s, "RCPT TO:<" + to + ">", "DATA"s}) {
      client.sendLine(line);
      client.readLine();
    }
    client.send(stuffed(headerOf(to, subject) + body));
    ASSERT_EQ(client.readLine().value_or("(none)"), "250 OK") << subject;
    client.sendLine("QUIT");
    client.readLine();
  }

  void CollectFromProvider(const std::string& to) {
    const fs::path maildrop = work_.path() / "maildrop";
    fs::create_directories(maildrop);
    int n = 0;
    // The provider stuffs each file's CR LF lines on the way out.
    for (const TextCase& c : kCases)
      test::writeFile(maildrop / (std::to_string(++n) + ".txt"), headerOf(to, c.name) + c.body);
    const int port = test::reserveLoopbackPort();
    RegWriteString("Server", "Local Domain Name", "example.com");
    RegWriteString("ISP", "POP Host", "127.0.0.1");
    RegWriteInteger("ISP", "ISP POP PORT", port);
    test::SetMailboxField(server_->dataPath(), "alice@example.com", col::direc::kConAll, 0);
    const auto provider = test::StartScriptedProvider(port, maildrop);
    CaptureArgumentText("");
    LoadSettings();
    PollISPMailboxes();
  }

  std::size_t incoming(const std::string& address) {
    std::size_t n = 0;
    for (const Record& record : server_->messages())
      n += record.at("INOUT") == "In" && record.at("TOID") == address;
    return n;
  }

  // The mailbox of user through poplib, by subject.
  std::map<std::string, Collected> ReadWithPoplib(const std::string& user) {
    const auto result = test::runCommand("/usr/bin/python3 " + (work_.path() / "popcheck.py").string() + " " +
                                         std::to_string(server_->popPort()) + " " + user + " SmuggledReply 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    std::map<std::string, Collected> messages;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word, subject, text, top0, top1;
      words >> word;
      if (word == "STAT") {
        std::size_t count = 0;
        std::int64_t total = 0, listed = 0;
        words >> count >> total >> listed;
        EXPECT_EQ(count, std::size(kCases)) << result.output;
        EXPECT_EQ(total, listed) << "STAT and LIST disagree";
      } else if (word == "MSG") {
        Collected m;
        words >> subject >> m.list >> m.octets >> m.retrSize >> text >> top0 >> top1;
        m.text = fromHex(text);
        m.top0 = fromHex(top0);
        m.top1 = fromHex(top1);
        messages[subject] = m;
      } else if (word == "DELE") {
        EXPECT_EQ(line.substr(0, 16), "DELE +OK Message") << result.output;
      } else if (word == "NEXT") {
        std::string listedAs, retrieved;
        words >> listedAs >> retrieved;
        EXPECT_EQ(retrieved, listedAs) << "the message after the attack text is another one";
      } else if (word == "QUIT") {
        EXPECT_EQ(line, "QUIT +OK Tarvel Quillpost POP Server signing off.");
      } else {
        ADD_FAILURE() << "unexpected output: " << line;
      }
    }
    return messages;
  }

  void ExpectWholeThroughPoplib(const std::string& user, bool oneMessageId) {
    const auto messages = ReadWithPoplib(user);
    for (const TextCase& c : kCases) {
      SCOPED_TRACE(c.name);
      const auto found = messages.find(c.name);
      ASSERT_NE(found, messages.end());
      const Collected& m = found->second;
      const std::size_t blank = m.text.find("\r\n\r\n");
      ASSERT_NE(blank, std::string::npos) << m.text;
      EXPECT_EQ(m.text.substr(blank + 4), c.received);
      EXPECT_EQ(m.list, m.octets);
      EXPECT_EQ(m.retrSize, m.octets);
      EXPECT_EQ(static_cast<std::size_t>(m.octets), m.text.size());
      EXPECT_EQ(m.top0, m.text.substr(0, blank + 4));
      const std::size_t firstBodyLine = m.text.find("\r\n", blank + 4);
      EXPECT_EQ(m.top1, m.text.substr(0, firstBodyLine + 2));
      if (oneMessageId) {
        const std::string header = m.text.substr(0, blank);
        EXPECT_NE(header.find("Message-ID: <"), std::string::npos) << header;
        EXPECT_EQ(header.find("Message-ID: <"), header.rfind("Message-ID: <")) << header;
      }
    }
  }

  // Collects the mailbox of user with fetchmail, one file per message.
  void ExpectWholeThroughFetchmail(const std::string& user) {
    const fs::path out = work_.path() / ("fetched-" + user);
    fs::create_directories(out);
    const fs::path mda = work_.path() / "mda.sh";
    test::writeFile(mda, "#!/bin/sh\ncat > \"$(mktemp " + out.string() + "/msg.XXXXXX)\"\n");
    ::chmod(mda.c_str(), 0700);
    const fs::path rc = work_.path() / ("fetchmailrc-" + user);
    test::writeFile(rc, "set no syslog\npoll 127.0.0.1 protocol pop3 port " + std::to_string(server_->popPort()) +
                            " user " + user + " password secret keep fetchall sslproto '' mda \"" +
                            mda.string() + "\"\n");
    ::chmod(rc.c_str(), 0600);
    const auto result = test::runCommand("HOME=" + work_.path().string() + " FETCHMAILHOME=" + work_.path().string() +
                                         " fetchmail -f " + rc.string() + " --pidfile " +
                                         (work_.path() / "fetchmail.pid").string() + " --nodetach 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
    std::map<std::string, std::string> bySubject;
    for (const auto& entry : fs::directory_iterator(out)) {
      std::string text = test::readFile(entry.path());
      // fetchmail hands the mda LF line ends.
      for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
      const std::size_t at = text.find("\nSubject: ");
      ASSERT_NE(at, std::string::npos) << text;
      bySubject[text.substr(at + 10, text.find('\n', at + 10) - at - 10)] = text;
    }
    EXPECT_EQ(bySubject.size(), std::size(kCases)) << result.output;
    for (const TextCase& c : kCases) {
      std::string body = c.received;
      for (std::size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
      const std::string& text = bySubject[c.name];
      EXPECT_TRUE(text.ends_with("\n\n" + body)) << c.name << ":\n" << text;
    }
  }

  test::TempDir work_;
  std::unique_ptr<MailServer> server_;
};

TEST_F(TransmissionEndToEndTest, SentThroughSmtpEachMessageArrivesWhole) {
  for (const TextCase& c : kCases) SendThroughSmtp("alice@example.com", c.name, c.body);
  ASSERT_TRUE(test::eventually([&] { return incoming("alice@example.com") == std::size(kCases); }, kDeliveryWait));
  ExpectWholeThroughPoplib("alice", true);
  QP_REQUIRE_PEER(test::runCommand("command -v fetchmail").status == 0, "fetchmail");
  ExpectWholeThroughFetchmail("alice");
}

TEST_F(TransmissionEndToEndTest, CollectedFromAProviderEachMessageArrivesWhole) {
  CollectFromProvider("bob@example.com");
  ASSERT_EQ(incoming("bob@example.com"), std::size(kCases)) << test::readFile(work_.path() / "session.log");
  ExpectWholeThroughPoplib("bob", false);
  QP_REQUIRE_PEER(test::runCommand("command -v fetchmail").status == 0, "fetchmail");
  ExpectWholeThroughFetchmail("bob");
}

}  // namespace
}  // namespace qp
