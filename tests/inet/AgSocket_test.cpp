// The socket component against a scripted peer on a loopback port: the
// server text with its port, reply codes and multi-line replies, time-out
// and cancel during a wait, a reset connection, the line cap, the
// transcript, progress on an empty stream, the shared library that no
// component loses under another, and one round in asynchronous mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include "inet/AgSocket.h"
#include "platform/WinsockErrors.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Send(int Fd, const std::string& Data) { ::send(Fd, Data.data(), Data.size(), MSG_NOSIGNAL); }

std::string Receive(int Fd) {
  char buffer[4096];
  const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Stays silent until the client goes (it sends nothing more), however long
// the client takes to give up; a minute only stops a hang.
void SilentUntilTheClientGoes(int Fd) {
  pollfd p{Fd, POLLIN, 0};
  ::poll(&p, 1, 60'000);
}

// One connection accepted on a free loopback port and handed to Script on
// a thread of its own.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> Script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, Script = std::move(Script)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Script(fd);
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A component with the library held, pointed at the peer's port while its
// service and default port would lead elsewhere.
struct Component : TagSocket {
  explicit Component(int Port) {
    SetWinsockLoaded(true);
    Server = "127.0.0.1:" + std::to_string(Port);
    ServiceName = "no-such-service";
    DefaultPort = 9;
  }
  using TagSocket::RaiseWinsockError;
};

TEST(TagSocket, ServerPortMultiLineRepliesAndCodes) {
  ScriptedPeer peer([](int fd) {
    Send(fd, "250-first\r\n250-second\r\n250 last\r\nabc not a code\r\n");
    Receive(fd);
  });
  Component socket(peer.Port());
  socket.Connect();
  socket.OpenConnection();
  EXPECT_EQ(socket.ReadReply(), 250);
  EXPECT_EQ(socket.LastReply(), "250-first\r\n250-second\r\n250 last");
  std::string line;
  EXPECT_EQ(socket.ReadLine(line), -1);
  EXPECT_EQ(line, "abc not a code");
  socket.SendLine("QUIT");
  socket.Disconnect();
}

TEST(TagSocket, TimeOutDuringARead) {
  ScriptedPeer peer([](int fd) {
    Send(fd, "220 partial");
    SilentUntilTheClientGoes(fd);
  });
  Component socket(peer.Port());
  socket.SetTimeOut(1);
  std::vector<int> errors;
  socket.OnError = [&](TagSocket&, int Code, const std::string&) { errors.push_back(Code); };
  socket.Connect();
  socket.OpenConnection();
  std::string line;
  const auto start = Clock::now();
  try {
    socket.ReadLine(line);
    ADD_FAILURE() << "no time-out";
  } catch (const ETimedOutError& e) {
    EXPECT_STREQ(e.what(), "Operation timed out");
  }
  // The one-second time-out, not the peer's silence of a minute; the rest is
  // room for a loaded machine.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(errors, std::vector<int>{kSockTimedOut});
  EXPECT_FALSE(socket.Connected());
}

TEST(TagSocket, CancelFromAnotherThreadEndsTheWait) {
  ScriptedPeer peer([](int fd) { Receive(fd); });
  Component socket(peer.Port());
  socket.Connect();
  socket.OpenConnection();
  bool canceledEvent = false;
  socket.OnCancel = [&](TagSocket&) { canceledEvent = true; };
  std::thread canceler([&] {
    std::this_thread::sleep_for(300ms);
    socket.Cancel();
  });
  std::string line;
  const auto start = Clock::now();
  EXPECT_THROW(socket.ReadLine(line), ECanceledError);
  canceler.join();
  // Far short of the 60-second time-out.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(canceledEvent);
  EXPECT_FALSE(socket.Connected());
}

TEST(TagSocket, ResetConnectionDisconnects) {
  ScriptedPeer peer([](int fd) {
    Receive(fd);
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Component socket(peer.Port());
  socket.Connect();
  socket.OpenConnection();
  socket.SendLine("HELO");
  std::this_thread::sleep_for(200ms);  // the peer resets meanwhile
  std::string line;
  try {
    socket.ReadLine(line);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "[10054] Connection reset by peer");
  }
  EXPECT_FALSE(socket.Connected());
}

TEST(TagSocket, LineOverTheCapIsRefused) {
  ScriptedPeer peer([](int fd) {
    Send(fd, std::string(TagSocket::kMaxLineLength + 100, 'x'));
    Receive(fd);
  });
  Component socket(peer.Port());
  socket.Connect();
  socket.OpenConnection();
  std::string line;
  EXPECT_THROW(socket.ReadLine(line), ESocketError);
  EXPECT_FALSE(socket.Connected());
}

TEST(TagSocket, TranscriptFileAndEmptyStreamProgress) {
  test::TempDir dir;
  ScriptedPeer peer([](int fd) {
    Send(fd, "220 hello\r\n");
    Receive(fd);
  });
  std::vector<int> percents;
  {
    Component socket(peer.Port());
    socket.TranscriptFile = (dir.path() / "transcript.txt").string();
    socket.OnProgress = [&](TagSocket&, int Percent, std::uint64_t) { percents.push_back(Percent); };
    socket.Connect();
    socket.OpenConnection();
    socket.ReadReply();
    socket.SendLine("HELO me");
    std::istringstream empty;
    socket.SendStream(empty);
    socket.Disconnect();
  }
  EXPECT_EQ(test::readFile(dir.path() / "transcript.txt"), "220 hello\r\nHELO me\r\n");
  EXPECT_EQ(percents, (std::vector<int>{100, 100}));
}

TEST(TagSocket, ErrorWithoutTextAndNotConnected) {
  Component socket(1);
  std::string text;
  socket.OnError = [&](TagSocket&, int, const std::string& Text) { text = Text; };
  EXPECT_THROW(socket.RaiseWinsockError(12345), ESocketError);
  EXPECT_EQ(text, "Error #12345");
  std::string line;
  try {
    socket.ReadLine(line);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "You have to connect to the server first");
  }
  socket.Server.clear();
  EXPECT_THROW(socket.Connect(), ESocketError);
}

// A second component does not unload the library under the first; with
// no holder left, connecting fails with "Winsock is not loaded".
TEST(TagSocket, LibraryStaysWhileAnyComponentHoldsIt) {
  ScriptedPeer peer([](int fd) {
    Send(fd, "220 ok\r\n");
    Receive(fd);
  });
  Component first(peer.Port());
  {
    TagSocket second;
    second.SetWinsockLoaded(false);
    EXPECT_TRUE(second.WinsockLoaded());
  }
  first.Connect();
  first.OpenConnection();
  EXPECT_EQ(first.ReadReply(), 220);
  first.Disconnect();
  first.SetWinsockLoaded(false);
  ASSERT_EQ(TagWinsock::Shared().Holders(), 0);
  try {
    first.Connect();
    ADD_FAILURE() << "no error";
  } catch (const EWinsockDLLError& e) {
    EXPECT_STREQ(e.what(), "Winsock is not loaded");
  }
}

TEST(TagWinsock, MissingLibraryAndFunction) {
  TagWinsock missing("libno-such-winsock.so");
  try {
    missing.Acquire();
    ADD_FAILURE() << "no error";
  } catch (const EWinsockDLLError& e) {
    EXPECT_STREQ(e.what(), "Winsock not found");
  }
  TagWinsock library;
  library.Acquire();
  try {
    library.Function<void()>("WSAAsyncGetHostByName");
    ADD_FAILURE() << "no error";
  } catch (const EWinsockDLLError& e) {
    EXPECT_STREQ(e.what(), "Function WSAAsyncGetHostByName not found");
  }
  library.Release();
  EXPECT_FALSE(library.Loaded());
}

// Asynchronous mode: readiness comes as window messages to the
// component's hidden window while the wait runs the message queue.
TEST(TagSocket, AsynchronousModeTalksThroughWindowMessages) {
  ScriptedPeer peer([](int fd) {
    std::this_thread::sleep_for(200ms);
    Send(fd, "220-async\r\n220 ready\r\n");
    if (Receive(fd) == "PING\r\n") Send(fd, "250 PONG\r\n");
    Receive(fd);
  });
  Component socket(peer.Port());
  socket.SetBlocking(false);
  socket.Connect();
  socket.OpenConnection();
  EXPECT_EQ(socket.ReadReply(), 220);
  socket.SendLine("PING");
  EXPECT_EQ(socket.ReadReply(), 250);
  EXPECT_EQ(socket.LastReply(), "250 PONG");
  socket.Disconnect();
}

}  // namespace
}  // namespace qp
