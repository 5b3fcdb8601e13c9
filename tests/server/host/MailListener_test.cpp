// The mail listeners of a running vexo32 -N under trouble: a port that is
// taken, a process out of file descriptors, more connections than the
// session bound, and a second server on the same machine root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "server/host/AcceptLoop.h"
#include "server/host/MailListener.h"
#include "server/host/SessionSet.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::MailServer;

// Whether a new connection gets the greeting.
bool greeted(int port) {
  try {
    LineClient client(port);
    return client.readLine().value_or("").rfind("220-", 0) == 0;  // a busy server says so at once
  } catch (const std::runtime_error&) {
    return false;  // refused: nobody listens
  }
}

MailServer makeServer() {
  return MailServer({"example.com"}, {{"alice@example.com", "secret"}});
}

// A listening socket on the loopback port, as another program would hold.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 5) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(MailListenerTest, PortInUseIsReportedAndTheServerIsSeenStopped) {
  MailServer server = makeServer();
  test::enableLog(kLogSMTP);
  PortHolder holder(server.smtpPort());
  ASSERT_TRUE(holder.bound());
  server.start({}, false);
  ASSERT_TRUE(test::waitForPort(server.popPort()));
  std::string expected = "SMTP server: port " + std::to_string(server.smtpPort()) +
                         " could not be opened (" + std::strerror(EADDRINUSE) +
                         "); the server is not listening";
  EXPECT_TRUE(test::eventually([&] { return server.output().find(expected) != std::string::npos; }))
      << server.output();
  EXPECT_EQ(test::countLogLines(kLogSMTP, expected), 1u);
  EXPECT_EQ(server.adminReply("SMTPSRV STATE"), "+OK Stoped.");
  EXPECT_EQ(server.adminReply("POPSRV STATE"), "+OK Running.");
}

TEST(MailListenerTest, SecondServerOnTheSameRootRefusesToStart) {
  MailServer server = makeServer();
  server.start();
  test::ChildProcess second({test::programPath("vexo32").string(), "-N"});
  int status = second.wait(60s);
  ASSERT_NE(status, -1) << "the second server did not end: " << second.output();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second.output();
  EXPECT_NE(second.output().find("already runs on the machine root"), std::string::npos)
      << second.output();
  // The first one serves on.
  LineClient client(server.smtpPort());
  EXPECT_EQ(client.readLine().value_or("(none)").rfind("220-", 0), 0u);
}

// Out of file descriptors, the listener waits and accepts again once
// descriptors are free.  The listener runs in this process, which takes
// every descriptor itself, so nothing else runs short at the same time.
TEST(MailListenerTest, ListenerLivesThroughRunningOutOfDescriptors) {
  test::TempMachineRoot root;
  int port = test::reserveLoopbackPort();
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<int> listeners{0};
  std::atomic<int> served{0};
  const std::string name = "SMTP server";
  const std::string kind = kLogSMTP;
  const std::string busy = kSmtpBusyLine;
  TSessionSet sessions("test", kLogSMTP);
  sessions.Start([&] {
    RunMailListener(port, {stop, running, listeners, name, kind, busy}, sessions, [&](int handle) {
      ++served;
      ::close(handle);
    });
  });
  ASSERT_TRUE(test::eventually([&] { return running.load(); }));
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // The listener reports each failed accept on standard error (its log file
  // may not open then): a pipe in its place shows the failures as they come.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_NONBLOCK | O_CLOEXEC), 0);
  std::fflush(stderr);
  const int savedError = ::dup(STDERR_FILENO);
  ASSERT_GE(savedError, 0);
  ::dup2(report[1], STDERR_FILENO);
  // Every descriptor taken: the connection waits in the queue, its accept fails.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 512;
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(client)) >= 0;) taken.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int connectError = connected ? 0 : errno;
  // Two failures: the listener waited out its pause and tried again.
  std::string said;
  const bool triedAgain = connected && test::eventually([&] {
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    std::size_t failures = 0;
    for (std::size_t at = said.find("could not be accepted"); at != std::string::npos;
         at = said.find("could not be accepted", at + 1))
      ++failures;
    return failures >= 2;
  });
  bool aliveWhileOut = running.load();
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::dup2(savedError, STDERR_FILENO);
  ::close(savedError);
  ::close(report[0]);
  ::close(report[1]);
  ASSERT_TRUE(connected) << std::strerror(connectError);
  EXPECT_TRUE(triedAgain) << said;
  EXPECT_TRUE(aliveWhileOut);
  EXPECT_TRUE(test::eventually([&] { return served.load() == 1; }));
  stop = true;
  ::close(client);
  EXPECT_TRUE(sessions.JoinAll(30s));
}

TEST(MailListenerTest, ConnectionPastTheSessionBoundGets421) {
  MailServer server = makeServer();
  server.start();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kMaxSessionsPerListener; ++i) {
    clients.push_back(std::make_unique<LineClient>(server.smtpPort()));
    ASSERT_EQ(clients.back()->readLine().value_or("(none)").rfind("220-", 0), 0u) << i;
  }
  LineClient extra(server.smtpPort());
  EXPECT_EQ(extra.readLine().value_or("(none)"), kSmtpBusyLine);
  EXPECT_TRUE(extra.closedByPeer());
  clients.pop_back();
  EXPECT_TRUE(test::eventually([&] { return greeted(server.smtpPort()); }));
}

}  // namespace
}  // namespace qp
