// The admin command protocol end to end over 127.0.0.1 with a plain TCP
// client: greeting, every command and sub-command, exact replies, silence
// where there is no reply, letter case, the loopback-only listener, the
// idle bound, the session bound and an orderly stop.
#include "server/admin/AdminServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "server/host/ServerControl.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

// Bounds a wait for what comes at once on an idle machine; only a hang
// reaches it, not a machine with every core busy.
constexpr auto kHang = 30s;

// A line-oriented TCP client of the admin port.
class AdminClient {
 public:
  explicit AdminClient(int port) {
    fd_ = test::connectLoopback(port);
    connected_ = fd_ >= 0;
  }
  ~AdminClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string& line) {
    std::string data = line + "\r\n";
    ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next line without CR LF; empty optional when none came in time or
  // the connection closed.
  std::optional<std::string> line(std::chrono::milliseconds limit = kHang) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // True when the server closed the connection within limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    while (line(limit)) {
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// Stand-in servers whose start and stop routines switch their running
// flags, as the real ones do once their threads run or end.
void registerFakeServers() {
  RegisterServer(ServerId::Local, "Local", [] { LocalRunning = true; }, [] { LocalRunning = false; });
  RegisterServer(ServerId::SMTP, "SMTP", [] { SMTPRunning = true; }, [] { SMTPRunning = false; });
  RegisterServer(ServerId::POP, "POP", [] { POPRunning = true; }, [] { POPRunning = false; });
  UnregisterServer(ServerId::InFax);
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::reserveLoopbackPort();
    ::setenv("QUILLPOST_ADMIN_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("QP_TEST_ADMIN_IDLE_SECONDS", "2", 1);
    registerFakeServers();
    LocalRunning = SMTPRunning = POPRunning = InFaxRunning = false;
    CheckNow = false;
    settings().ISPServerOn = 1;
    SetAdminExitHandler([this] { ++exits_; });
    SetAdminHaltHandler([this] { ++halts_; });
    StartAdminServer();
    ASSERT_TRUE(test::waitForPort(port_));
  }
  void TearDown() override {
    StopAdminServer();
    EXPECT_TRUE(WaitAdminServerEnded(kHang));
    SetAdminExitHandler({});
    SetAdminHaltHandler({});
    ::unsetenv("QUILLPOST_ADMIN_PORT");
    ::unsetenv("QP_TEST_ADMIN_IDLE_SECONDS");
  }
  // A session past its greeting.
  std::unique_ptr<AdminClient> session() {
    auto client = std::make_unique<AdminClient>(port_);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->line(), AdminGreeting());
    return client;
  }

  test::TempMachineRoot root_;
  int port_ = 0;
  std::atomic<int> exits_{0};
  std::atomic<int> halts_{0};
};

TEST_F(AdminServerTest, GreetsWithTheHostName) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  auto client = std::make_unique<AdminClient>(port_);
  EXPECT_EQ(client->line(),
            "+OK VEXO32 server (version 1.0) at " + std::string(host) + " starting. ");
}

// One case: the lines sent, then the reply expected to a STATE question
// sent after them (so that a reply where none is due shows up as a wrong
// line), and the flags expected afterwards.
struct CommandCase {
  const char* name;
  std::vector<std::string> lines;
  std::string stateQuestion;
  std::string expectedState;
};

class AdminCommandTest : public AdminServerTest,
                         public ::testing::WithParamInterface<CommandCase> {};

TEST_P(AdminCommandTest, RepliesExactlyAndOnlyWhereDue) {
  const auto& c = GetParam();
  auto client = session();
  for (const auto& line : c.lines) client->send(line);
  client->send(c.stateQuestion);
  EXPECT_EQ(client->line(), c.expectedState);
  // Nothing further: the next line is the answer to the next question.
  client->send(c.stateQuestion);
  EXPECT_EQ(client->line(), c.expectedState);
}

const CommandCase kCommandCases[] = {
    {"IspStateWhenOn", {}, "ISPSRV STATE", "+OK Running."},
    {"IspStop", {"ISPSRV STOP"}, "ISPSRV STATE", "+OK Stoped."},
    {"IspStopThenStartLowerCase", {"ispsrv stop", "IspSrv Start"}, "ispsrv state", "+OK Running."},
    {"IspLongerWordStillIsp", {"ISPSRVX STOP"}, "ISPSRVXYZ STATE", "+OK Stoped."},
    {"LocalStart", {"LOCALSRV START"}, "LOCALSRV STATE", "+OK Running."},
    {"LocalStartStop", {"localsrv start", "localsrv stop"}, "LOCALSRV STATE", "+OK Stoped."},
    {"SmtpStart", {"SMTPSRV START"}, "SMTPSRV STATE", "+OK Running."},
    {"SmtpStopped", {}, "smtpsrv state", "+OK Stoped."},
    {"PopStart", {"POPSRV START"}, "POPSRV STATE", "+OK Running."},
    {"PopStartStop", {"POPSRV START", "POPSRV STOP"}, "POPSRV STATE", "+OK Stoped."},
    {"FaxWithoutService", {"FAXINSRV START"}, "FAXINSRV STATE", "+OK Stoped."},
    {"NoSubCommand", {"SMTPSRV", "SMTPSRV FROBNICATE", "POPSRV  "}, "SMTPSRV STATE", "+OK Stoped."},
    {"UnknownLines", {"HELLO", "", "NOOP now", "-ERR"}, "POPSRV STATE", "+OK Stoped."},
    {"ExtraBlanksBetweenWords", {"SMTPSRV   START"}, "SMTPSRV    STATE", "+OK Running."},
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Commands, AdminCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminServerTest, CheckNowSetsTheFlagWithoutReply) {
  auto client = session();
  client->send("ispsrv checknow");
  // The session takes its lines in turn: the answer to the question after
  // it is the next line, and comes once the flag is set.
  client->send("ISPSRV STATE");
  EXPECT_EQ(client->line(), "+OK Running.");
  EXPECT_TRUE(CheckNow.load());
}

// A start that fails answers START with its reason, once; one that
// succeeds (or a STOP) answers nothing.
TEST_F(AdminServerTest, AFailedStartSaysWhy) {
  RegisterServer(ServerId::InFax, "InFax", [] { throw EServerNotStarted("no port is set"); }, [] {});
  auto client = session();
  client->send("FAXINSRV START");
  client->send("FAXINSRV STOP");
  client->send("FAXINSRV STATE");
  EXPECT_EQ(client->line(), "-ERR no port is set");
  EXPECT_EQ(client->line(), "+OK Stoped.");
  RegisterServer(ServerId::InFax, "InFax", [] { InFaxRunning = true; }, [] { InFaxRunning = false; });
  client->send("FAXINSRV START");
  client->send("FAXINSRV STATE");
  EXPECT_EQ(client->line(), "+OK Running.");
}

TEST_F(AdminServerTest, QuitSignsOffAndCloses) {
  auto client = session();
  client->send("quit");
  EXPECT_EQ(client->line(), "+OK VEXO32 Server signing off.");
  EXPECT_TRUE(client->closedWithin(kHang));
}

TEST_F(AdminServerTest, ExitAndHaltRunTheirHandlersWithoutReply) {
  auto client = session();
  client->send("EXIT");
  client->send("halt");
  client->send("ISPSRV STATE");  // answered after both, as the next line
  EXPECT_EQ(client->line(), "+OK Running.");
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(halts_.load(), 1);
}

TEST_F(AdminServerTest, SessionsRunSideBySide) {
  auto first = session();
  auto second = session();
  second->send("SMTPSRV START");
  second->send("SMTPSRV STATE");  // answered once the start has run
  EXPECT_EQ(second->line(), "+OK Running.");
  first->send("SMTPSRV STATE");
  EXPECT_EQ(first->line(), "+OK Running.");
}

// The port takes no login, so it must not be reachable from the network:
// the kernel's table of listening sockets shows it bound to 127.0.0.1.
TEST_F(AdminServerTest, ListensOnLoopbackOnly) {
  std::ifstream table("/proc/net/tcp");
  ASSERT_TRUE(table.good());
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port_);
  std::string line;
  std::vector<std::string> locals;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    if (st == "0A" && local.size() > 8 && local.substr(8) == wanted) locals.push_back(local);
  }
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].substr(0, 8), "0100007F");
}

TEST_F(AdminServerTest, SilentClientIsDropped) {
  // Taken before the connection, so a test thread slow to read the
  // greeting cannot make the drop look early.
  auto started = std::chrono::steady_clock::now();
  auto client = session();
  EXPECT_TRUE(client->closedWithin(kHang));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
}

// A client that sends commands and never reads the replies is dropped at
// the idle limit: the replies it leaves unread cannot hold the session.
TEST_F(AdminServerTest, ClientThatNeverReadsIsDropped) {
  const int fd = test::connectLoopback(port_, 4096);
  ASSERT_GE(fd, 0);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "ISPSRV STATE\r\n";
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    const ssize_t sent = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dropped = true;
    if (sent < 0) std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  EXPECT_TRUE(dropped);
}

TEST_F(AdminServerTest, StopEndsListenerAndSessionsAndFreesThePort) {
  auto idle = session();
  auto busy = session();
  busy->send("SMTPSRV");  // a line, then silence
  StopAdminServer();
  EXPECT_TRUE(WaitAdminServerEnded(kHang));
  EXPECT_TRUE(idle->closedWithin(kHang));
  AdminClient late(port_);
  EXPECT_FALSE(late.connected());
  // A new start serves again.
  StartAdminServer();
  ASSERT_TRUE(test::waitForPort(port_));
  auto again = session();
  again->send("QUIT");
  EXPECT_EQ(again->line(), kAdminSignOff);
}

// A crowd of idle admin connections in a running server: the one past the
// bound is turned away with the busy line, the mail servers still greet,
// and the port serves commands again once some sessions have gone.
TEST(AdminSessionBoundTest, ConnectionPastTheBoundIsTurnedAwayAndMailIsStillServed) {
  test::MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  server.start();
  // The start's own probes of the port may still hold sessions for a moment:
  // a connection turned away for them is made again.
  std::vector<std::unique_ptr<test::LineClient>> idle;
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (static_cast<int>(idle.size()) < kMaxAdminSessions) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the probes' sessions never ended";
    auto client = std::make_unique<test::LineClient>(server.adminPort());
    const std::string greeting = client->readLine().value_or("(none)");
    if (greeting == kAdminBusyLine) continue;
    ASSERT_EQ(greeting.rfind("+OK VEXO32 server", 0), 0u) << greeting;
    idle.push_back(std::move(client));
  }
  test::LineClient extra(server.adminPort());
  EXPECT_EQ(extra.readLine().value_or("(none)"), kAdminBusyLine);
  EXPECT_TRUE(extra.closedByPeer());
  for (auto [port, ready] : {std::pair{server.smtpPort(), "220"}, std::pair{server.popPort(), "+OK"}}) {
    test::LineClient mail(port);
    const std::string greeting = mail.readLine().value_or("(none)");
    EXPECT_EQ(greeting.rfind(ready, 0), 0u) << greeting;
  }
  idle.resize(kMaxAdminSessions - 2);
  // The sessions end once the server has seen their clients go.
  EXPECT_TRUE(test::eventually([&] { return server.adminReply("SMTPSRV STATE") == kAdminRunning; }));
}

}  // namespace
}  // namespace qp
