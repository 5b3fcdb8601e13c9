// "Deliver Mail Now": the admin exchange against a scripted admin server
// that records what it receives, against a real "vexo32 -N", and with
// nothing listening.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>

#include <chrono>
#include <thread>

#include "applet/AdminClient.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

// An admin server for one session: sends its greeting, answers the line
// "ISPSRV CHECKNOW" with reply (when not empty) and records every line
// until the client closes.  The bounds of 30 seconds only end a hang.
class ScriptedAdminServer {
 public:
  // The constructor returns only after the listener exists. A client that connects before the
  // serving thread reaches accept waits to be accepted rather than being refused, and port() can
  // be handed to useAdminPort at once.
  ScriptedAdminServer(std::string greeting, std::string reply)
      : greeting_(std::move(greeting)), reply_(std::move(reply)) {
    listener_ = test::listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the listener is closed, so serve() never polls a closed
  // descriptor. A test that never calls lines() still waits here until the session ends, which
  // serve's 30-second limits bound.
  ~ScriptedAdminServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // The lines received; waits for the session to end.
  std::vector<std::string> lines() {
    // Joining is what makes lines_ safe to read, because serve() appends to it on its own thread
    // until the peer closes or its deadline passes. A second call finds the thread already joined
    // and returns the same lines.
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  void serve() {
    pollfd watch{listener_, POLLIN, 0};
    // If nobody connects within 30 seconds, the session ends with lines_ empty and the greeting is
    // never sent.
    if (::poll(&watch, 1, 30000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    std::string hello = greeting_ + "\r\n";
    ::write(fd, hello.data(), hello.size());
    std::string pending;
    auto until = std::chrono::steady_clock::now() + 30s;
    // The loop polls in 100 ms steps so the 30-second deadline is checked even while the peer is
    // silent. A read of 0 bytes (the peer closed) or an error ends the session.
    while (std::chrono::steady_clock::now() < until) {
      pollfd peer{fd, POLLIN, 0};
      if (::poll(&peer, 1, 100) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      // Only CRLF ends a line. A line split across reads waits in pending until its end arrives,
      // and several lines in one read are all taken: "ISPSRV CHECKNOW\r\nQUIT\r\n" in one chunk
      // gives two lines and leaves pending empty.
      for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 2);
        // The reply goes out only once the whole command line has arrived. With an empty reply
        // nothing is sent, so the client's own wait for an answer runs its full length.
        if (lines_.back() == "ISPSRV CHECKNOW" && !reply_.empty()) {
          std::string line = reply_ + "\r\n";
          ::write(fd, line.data(), line.size());
        }
      }
    }
    ::close(fd);
  }

  std::string greeting_;
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> lines_;
};

// Each test points the applet at its own admin port through QUILLPOST_ADMIN_PORT. TearDown removes
// the variable so a later test cannot reach a server that is already gone.
class DeliverMailNowTest : public test::AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    makeStore();
    loadSettings();
  }
  void TearDown() override {
    ::unsetenv("QUILLPOST_ADMIN_PORT");
    AppletTest::TearDown();
  }
  void useAdminPort(int port) { ::setenv("QUILLPOST_ADMIN_PORT", std::to_string(port).c_str(), 1); }
  // Clicking Button5 runs the same exchange as DeliverMailNow but shows the result in a message
  // box, which the presenter records in boxes_.
  void deliver(QWidget* window) { control<QPushButton>(window, "Button5")->click(); }
};

TEST_F(DeliverMailNowTest, TheServerIsAskedToCheckNow) {
  ScriptedAdminServer server("+OK VEXO32 server (version 1.0) at test starting. ", "");
  useAdminPort(server.port());
  auto window = openWindow();
  auto started = std::chrono::steady_clock::now();
  // With no reply, the result is empty.
  EXPECT_EQ(window->DeliverMailNow(), "");
  // The server answers nothing, so the reply is waited for 3 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  // The request is followed by QUIT even though no reply came.
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"ISPSRV CHECKNOW", "QUIT"}));
  EXPECT_TRUE(boxes_.empty());
  window->done(0);
}

TEST_F(DeliverMailNowTest, AResultIsShown) {
  // In the second case the greeting itself is refused. The client sends no line at all and shows
  // kNotRunningResult instead of any reply.
  const struct {
    const char* greeting;
    const char* reply;
    std::vector<std::string> received;
    const char* shown;
  } cases[] = {
      {"+OK ready", "+OK Checking.", {"ISPSRV CHECKNOW", "QUIT"}, "+OK Checking."},
      {"-ERR not now", "", {}, kNotRunningResult},
  };
  for (const auto& c : cases) {
    // boxes_ is shared by all cases, so it is emptied first; the size check then counts only this
    // case's box.
    boxes_.clear();
    ScriptedAdminServer server(c.greeting, c.reply);
    useAdminPort(server.port());
    auto window = openWindow();
    deliver(window.get());
    EXPECT_EQ(server.lines(), c.received) << c.greeting;
    ASSERT_EQ(boxes_.size(), 1u) << c.greeting;
    // The first case shows the server's reply line word for word.
    EXPECT_EQ(boxes_[0].text, c.shown);
    window->done(0);
  }
}

TEST_F(DeliverMailNowTest, WithTheServerDownTheErrorNumberIsShown) {
  // reserveLoopbackPort gives a port with nothing listening, so connecting fails and the box
  // carries the error number.
  useAdminPort(test::reserveLoopbackPort());
  auto window = openWindow();
  deliver(window.get());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Error communicating with Quillpost.\r\nThe error is:10061");
  // Masking with 0xF0 keeps only the icon part of the box flags.
  EXPECT_EQ(boxes_[0].flags & 0xF0u, platform::MB_ICONWARNING);
  window->done(0);
}

TEST_F(DeliverMailNowTest, ARealServerTakesTheRequest) {
  int adminPort = test::reserveLoopbackPort();
  // The SMTP and POP listeners get reserved ports as well, so the child server binds only ports
  // set aside for this test.
  RegWriteString("Server", "SMTP Listener Port", std::to_string(test::reserveLoopbackPort()));
  RegWriteString("Server", "POP Listener Port", std::to_string(test::reserveLoopbackPort()));
  test::ChildProcess server({test::programPath("vexo32").string(), "-N"},
                            {"QUILLPOST_ADMIN_PORT=" + std::to_string(adminPort)});
  // The test waits until the child accepts on its admin port, so the click does not race the
  // child's start-up.
  ASSERT_TRUE(test::waitForPort(adminPort)) << server.output();
  useAdminPort(adminPort);
  auto window = openWindow();
  deliver(window.get());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front().text;
  // The server took the request and goes on serving.
  EXPECT_TRUE(server.running()) << server.output();
  // A second request sent straight through RequestCheckNow also gets an empty result, which shows
  // the server still answers after the first request.
  EXPECT_EQ(RequestCheckNow(adminPort), "");
  server.signal(SIGTERM);
  // The child must exit after SIGTERM within 60 seconds; -1 from wait is the failing outcome here.
  EXPECT_NE(server.wait(60s), -1);
  window->done(0);
}

}  // namespace
}  // namespace qp
