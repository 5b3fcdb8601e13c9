// The idle limits of the real vexo32 -N against clients that make no
// progress: a POP3 client that asks for a large message and never reads it,
// an SMTP client that pipelines commands and never reads the replies, and
// one that trickles its data.  Each must be dropped by the server within
// its limit (shortened through the test environment), with the session's
// end logged.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::countLogLines;
using test::eventually;
using test::LineClient;
using test::MailServer;

// The idle limit given to the server, and the data's whole deadline.
constexpr int kIdleSeconds = 2;
constexpr int kDataSeconds = 4;

// Runs body on a thread until done() or the hang limit; body(stop) sends
// and returns when stop is set or the connection broke.
class Feeder {
 public:
  explicit Feeder(std::function<void(const std::atomic<bool>&)> body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SessionLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::enableLog(kLogSMTP);
    test::enableLog(kLogPOP);
    server_ = new MailServer({"example.com"}, {{"alice@example.com", "secret"}});
    server_->setInteger("Local Server On", 0);
    server_->addEnvironment("QP_TEST_SMTP_IDLE_SECONDS=" + std::to_string(kIdleSeconds));
    server_->addEnvironment("QP_TEST_POP_IDLE_SECONDS=" + std::to_string(kIdleSeconds));
    server_->addEnvironment("QP_TEST_SMTP_DATA_SECONDS=" + std::to_string(kDataSeconds));
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "SMTP log:\n%s\nPOP log:\n%s\n", test::recentLog(kLogSMTP).c_str(),
                                   test::recentLog(kLogPOP).c_str());
  }

  static MailServer* server_;
};

MailServer* SessionLimitsTest::server_ = nullptr;

TEST_F(SessionLimitsTest, PopClientThatNeverReadsItsRetrIsDropped) {
  const std::string line(998, 'm');
  std::string text = "From: carol@example.org\r\nTo: alice@example.com\r\nSubject: big\r\n\r\n";
  while (text.size() < (8u << 20)) text += line + "\r\n";
  server_->addIncoming("alice@example.com", text, "big");
  const std::size_t before = countLogLines(kLogPOP, "Session ended by an error: connection lost (10060)");
  int fd = test::connectLoopback(server_->popPort(), 4096);
  ASSERT_GE(fd, 0);
  const std::string commands = "USER alice\r\nPASS secret\r\nRETR 1\r\n";
  ASSERT_EQ(::send(fd, commands.data(), commands.size(), MSG_NOSIGNAL), static_cast<ssize_t>(commands.size()));
  // Nothing is read: the server's send makes no progress.
  EXPECT_TRUE(eventually([&] {
    return countLogLines(kLogPOP, "Session ended by an error: connection lost (10060)") > before;
  }));
  ::close(fd);
}

// The session identifier that the SMTP log gives with the sender's line
// "MAIL FR: <sender><id>"; empty while there is none.
std::string smtpSessionOf(const std::string& sender) {
  const std::string log = test::recentLog(kLogSMTP);
  const std::string mark = " , MAIL FR: " + sender;
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + mark.size();
  return log.substr(begin, log.find("\r\n", begin) - begin);
}

TEST_F(SessionLimitsTest, SmtpClientThatNeverReadsItsRepliesIsDropped) {
  int fd = test::connectLoopback(server_->smtpPort(), 4096);
  ASSERT_GE(fd, 0);
  std::string id;
  {
    Feeder noops([fd](const std::atomic<bool>& stop) {
      const std::string mail = "MAIL FROM:<noop-flood@example.org>\r\n";
      if (::send(fd, mail.data(), mail.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(mail.size())) return;
      std::string burst;
      for (int i = 0; i < 1000; ++i) burst += "NOOP\r\n";
      while (!stop) {
        ssize_t sent = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (sent < 0) std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(eventually([&] { return !(id = smtpSessionOf("noop-flood@example.org")).empty(); }));
    EXPECT_TRUE(eventually([&] { return countLogLines(kLogSMTP, " TIMEOUT " + id) == 1; }));
  }
  EXPECT_EQ(countLogLines(kLogSMTP, "CLOSED" + id), 1u);
  ::close(fd);
}

TEST_F(SessionLimitsTest, SmtpDataTrickledPastItsDeadlineIsDropped) {
  const std::size_t before = countLogLines(kLogSMTP, " DATA TIME LIMIT ", true);
  const std::size_t messages = server_->messages().size();
  LineClient client(server_->smtpPort());
  client.readLine();
  client.readLine();
  for (const char* command : {"MAIL FROM:<carol@example.org>", "RCPT TO:<alice@example.com>", "DATA"}) {
    client.sendLine(command);
    ASSERT_TRUE(client.readLine());
  }
  {
    // A byte every 200 ms: far inside the idle limit, never an end.
    Feeder trickle([&client](const std::atomic<bool>& stop) {
      client.send("Subject: slow\r\n\r\n");
      while (!stop) {
        client.send("x");
        std::this_thread::sleep_for(200ms);
      }
    });
    EXPECT_TRUE(eventually([&] { return countLogLines(kLogSMTP, " DATA TIME LIMIT ", true) > before; }));
  }
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(server_->messages().size(), messages);
}

}  // namespace
}  // namespace qp
