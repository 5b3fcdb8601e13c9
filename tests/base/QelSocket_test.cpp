// TQelSocket against loopback peers made of plain POSIX sockets: lines in
// pieces, split terminators, long lines and the line bound, message reads up
// to the end-of-data mark, SendFileTop for every kind of N, refused
// connects, receive and send time-outs and the abort flag.
#include "base/QelSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds given where they only bound a hang: a loaded machine may be slow.
constexpr int kHangSeconds = 30;

// A plain listening socket on 127.0.0.1 and an ephemeral port.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 5);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  int port() const { return port_; }
  int accept() { return ::accept(fd_, nullptr, nullptr); }
  // The receive buffer of the connections accepted later.
  void limitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void rawSend(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string rawReadAll(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends the segments one after another with a pause between them, so that
// each normally arrives in a read of its own.
std::thread sendSegments(int fd, std::vector<std::string> segments, bool closeAfter = false) {
  return std::thread([fd, segments = std::move(segments), closeAfter] {
    for (const std::string& s : segments) {
      rawSend(fd, s);
      std::this_thread::sleep_for(40ms);
    }
    if (closeAfter) ::shutdown(fd, SHUT_WR);
  });
}

// Which end of a connection our socket is: a session as a server has it
// (listened for, accepted, attached: it peeks) or a client (connected: it
// reads ahead).  The other end is a plain socket.
enum class End { kAccepted, kConnected };

std::string endName(End end) { return end == End::kAccepted ? "Accepted" : "Connected"; }
void PrintTo(End end, std::ostream* out) { *out << endName(end); }

class SocketEndTest : public testing::Test {
 protected:
  virtual End end() const { return End::kAccepted; }
  void SetUp() override {
    if (end() == End::kConnected) {
      ASSERT_TRUE(session.Connect("127.0.0.1", raw.port(), false, 0));
      client = raw.accept();
      ASSERT_GE(client, 0);
      session.SetReceiveTimeout(0);
      session.SetSendTimeout(0);
      return;
    }
    // Port 0: the system picks a free one, so parallel runs never collide.
    ASSERT_TRUE(listener.Listen(0, false)) << listener.LastError();
    int port = listener.LocalPort();
    std::thread connector([&] { client = test::connectLoopback(port); });
    int handle = listener.Accept();
    connector.join();
    ASSERT_GE(handle, 0);
    ASSERT_GE(client, 0);
    session.Attach(handle, true);
  }
  void TearDown() override {
    if (client >= 0) ::close(client);
  }

  RawListener raw;
  TQelSocket listener;
  TQelSocket session;  // ours, whichever end it is
  int client = -1;     // the plain socket at the other end
};

using SessionTest = SocketEndTest;

// The tests that hold for both ends.
class BothEndsTest : public SocketEndTest, public testing::WithParamInterface<End> {
 protected:
  End end() const override { return GetParam(); }
};

TEST_F(SessionTest, AcceptRecordsThePeer) {
  EXPECT_EQ(listener.PeerAddress(), "127.0.0.1");
  EXPECT_TRUE(session.Connected());
  EXPECT_EQ(session.ReceiveTimeout(), 0);  // none until a data reception
}

struct LineCase {
  const char* title;
  std::vector<std::string> segments;
  std::vector<std::string> lines;
};

class SessionLineTest : public SocketEndTest, public testing::WithParamInterface<std::tuple<LineCase, End>> {
 protected:
  End end() const override { return std::get<1>(GetParam()); }
};

TEST_P(SessionLineTest, WaitForLineReturnsWholeLines) {
  const LineCase& c = std::get<0>(GetParam());
  std::thread peer = sendSegments(client, c.segments);
  for (const std::string& expected : c.lines) {
    std::string line;
    EXPECT_TRUE(session.WaitForLine(line, kHangSeconds));
    EXPECT_EQ(line, expected);
  }
  peer.join();
  EXPECT_TRUE(session.Connected());
}

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.title; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLineTest,
    testing::Combine(testing::Values(
        LineCase{"OneSegment", {"HELO there\r\n"}, {"HELO there"}},
        LineCase{"LineInTwoSegments", {"HEL", "O there\r\n"}, {"HELO there"}},
        LineCase{"TerminatorSplit", {"abc\r", "\ndef\r\n"}, {"abc", "def"}},
        LineCase{"TerminatorSplitAfterLongText", {std::string(250, 'a') + "\r", "\n"},
                 {std::string(250, 'a')}},
        LineCase{"SeveralLinesInOneSegment", {"a\r\n\r\nb\r\n"}, {"a", "", "b"}},
        LineCase{"Line300", {std::string(300, 'x') + "\r\n"}, {std::string(300, 'x')}},
        LineCase{"Line300InPieces",
                 {std::string(100, 'x'), std::string(100, 'y'), std::string(100, 'z') + "\r\n"},
                 {std::string(100, 'x') + std::string(100, 'y') + std::string(100, 'z')}},
        LineCase{"BareCrAndLfStayInTheLine", {"a\rb\nc\r\n"}, {"a\rb\nc"}},
        LineCase{"LongestAllowedLine", {std::string(TQelSocket::kMaxLineLength, 'm') + "\r\n"},
                 {std::string(TQelSocket::kMaxLineLength, 'm')}}),
                     testing::Values(End::kAccepted, End::kConnected)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).title) + endName(std::get<1>(info.param));
    });

TEST_P(BothEndsTest, PartialLineNotCompletedInTime) {
  rawSend(client, "abc");
  std::string line;
  auto start = Clock::now();
  EXPECT_FALSE(session.WaitForLine(line, 1));
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(line, "abc");
  EXPECT_TRUE(session.Connected());
}

// The Seconds count from the first piece of the line, not from the call:
// a peer idle longer than them that then sends a long line in one write
// gets the whole line, and the next call sees the next line.  The peer's
// silence stays well over the one second, however late the call starts.
TEST_P(BothEndsTest, IdlePeerThenLongLineIsOneLine) {
  const std::string longLine(300, 'L');
  std::thread peer([&] {
    std::this_thread::sleep_for(3s);
    rawSend(client, longLine + "\r\nnext\r\n");
  });
  std::string line;
  EXPECT_TRUE(session.WaitForLine(line, 1));
  EXPECT_EQ(line, longLine);
  EXPECT_TRUE(session.WaitForLine(line, 1));
  EXPECT_EQ(line, "next");
  peer.join();
}

TEST_F(SessionTest, WaitLineKeepsTheLastLine) {
  rawSend(client, "STATE\r\n");
  EXPECT_EQ(session.WaitLine(kHangSeconds), "STATE");
  EXPECT_EQ(session.LastLine(), "STATE");
}

TEST_P(BothEndsTest, LineOverTheBoundIsRefused) {
  std::thread peer([&] { rawSend(client, std::string(TQelSocket::kMaxLineLength + 100, 'x') + "\r\n"); });
  std::string line;
  EXPECT_FALSE(session.WaitForLine(line, 10));
  EXPECT_TRUE(session.LineTooLong());
  EXPECT_FALSE(session.Connected());
  EXPECT_LE(line.size(), TQelSocket::kMaxLineLength + TQelSocket::kReadAheadSize);
  ::shutdown(client, SHUT_RDWR);
  peer.join();
}

TEST_P(BothEndsTest, PeerClosingMidLineEndsTheWait) {
  std::thread peer = sendSegments(client, {"QUI"}, true);
  std::string line;
  EXPECT_FALSE(session.WaitForLine(line, kHangSeconds));
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(session.Handle(), -1);
  peer.join();
}

TEST_F(SessionTest, AbortEndsAWaitForASilentClient) {
  std::thread owner([&] {
    std::this_thread::sleep_for(200ms);
    session.SetAbort(true);
  });
  std::string line;
  auto start = Clock::now();
  EXPECT_FALSE(session.WaitForLine(line, 60));
  EXPECT_LT(Clock::now() - start, 30s);
  owner.join();
}

TEST_P(BothEndsTest, ReceiveTimeoutBoundsASilentClient) {
  session.SetReceiveTimeout(1);
  std::string line;
  EXPECT_FALSE(session.WaitForLine(line, 60));
  EXPECT_EQ(session.LastError(), 10060);
  EXPECT_FALSE(session.Connected());
}

TEST_F(SessionTest, SecondsBelowOneGiveNoLine) {
  rawSend(client, "NOOP\r\n");
  std::string line = "x";
  EXPECT_FALSE(session.WaitForLine(line, 0));
  EXPECT_EQ(line, "");
}

struct DataCase {
  const char* title;
  std::vector<std::string> segments;
  std::string written;  // what the read writes; what is left is read as a line
  std::string left;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.title; }

class SessionDataTest : public SocketEndTest, public testing::WithParamInterface<std::tuple<DataCase, End>> {
 protected:
  End end() const override { return std::get<1>(GetParam()); }
};

// The read stops at CR LF "." CR LF, the mark written too; a dot between
// bare CRs or LFs is data; what follows the mark stays for the next read.
TEST_P(SessionDataTest, ReadToStreamStopsAtTheMark) {
  const DataCase& c = std::get<0>(GetParam());
  std::thread peer = sendSegments(client, c.segments);
  std::ostringstream stream;
  EXPECT_TRUE(session.ReadToStream(stream, 10));
  peer.join();
  EXPECT_EQ(stream.str(), c.written);
  EXPECT_EQ(session.ReceiveTimeout(), 10);
  EXPECT_TRUE(session.Connected());
  if (!c.left.empty()) {
    EXPECT_EQ(session.WaitLine(10), c.left);
  }
}

const std::string kBareMarks = "a\n.\nb\r.\rc\r.\nd\n.\re\n\r.\n\rf\r\n.\rg\r\n.\nh";

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionDataTest,
    testing::Combine(testing::Values(
        DataCase{"OneSegment", {"Subject: x\r\n\r\nbody\r\n.\r\n"}, "Subject: x\r\n\r\nbody\r\n.\r\n", ""},
        DataCase{"MarkSplitInTwo", {"body\r\n.", "\r\n"}, "body\r\n.\r\n", ""},
        DataCase{"MarkInSingleBytes", {"body\r", "\n", ".", "\r", "\n"}, "body\r\n.\r\n", ""},
        DataCase{"EmptyData", {".\r\n"}, ".\r\n", ""},
        DataCase{"BareLineEndsAroundADotAreData", {kBareMarks, "\r\n.\r\n"}, kBareMarks + "\r\n.\r\n", ""},
        DataCase{"BareMarksSplitAcrossReads", {"a\n", ".", "\n", "b\r", ".\r", "\r\n.\r\n"}, "a\n.\nb\r.\r\r\n.\r\n", ""},
        DataCase{"StuffedDotLineIsData", {"..\r\n.x\r\n", "\r\n.\r\n"}, "..\r\n.x\r\n\r\n.\r\n", ""},
        DataCase{"LineFeedOfTheMarkLate", {"a\r\n.\r", "\n"}, "a\r\n.\r\n", ""},
        DataCase{"ReplyBehindTheMarkIsLeft", {"data\r\n.\r\n+OK next\r\n"}, "data\r\n.\r\n", "+OK next"},
        DataCase{"LongMessage",
                 {std::string(3000, 'a') + "\r\n", std::string(3000, 'b'), "\r\n.\r\n"},
                 std::string(3000, 'a') + "\r\n" + std::string(3000, 'b') + "\r\n.\r\n", ""},
        DataCase{"LongerThanOneReadAhead",
                 {std::string(40000, 'a') + "\r\n.\r\n+OK next\r\n"},
                 std::string(40000, 'a') + "\r\n.\r\n", "+OK next"}),
                     testing::Values(End::kAccepted, End::kConnected)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).title) + endName(std::get<1>(info.param));
    });

// A peer that never sends the mark after bare ones: the read waits on and
// ends by the time-out, not at a bare mark.
TEST_P(BothEndsTest, ABareMarkDoesNotEndTheRead) {
  rawSend(client, "one\n.\ntwo\r.\r");
  std::ostringstream stream;
  EXPECT_FALSE(session.ReadToStream(stream, 1));
  EXPECT_EQ(stream.str(), "one\n.\ntwo\r.\r");
  EXPECT_EQ(session.LastError(), 10060);
}

TEST_P(BothEndsTest, ReadToStreamReportsAPeerThatCloses) {
  std::thread peer = sendSegments(client, {"body without end\r\n"}, true);
  std::ostringstream stream;
  EXPECT_FALSE(session.ReadToStream(stream, 10));
  peer.join();
  EXPECT_EQ(stream.str(), "body without end\r\n");
  EXPECT_FALSE(session.Connected());
}

TEST_P(BothEndsTest, ReadToStreamTimesOut) {
  rawSend(client, "partial");
  std::ostringstream stream;
  auto start = Clock::now();
  EXPECT_FALSE(session.ReadToStream(stream, 1));
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(session.LastError(), 10060);
  EXPECT_FALSE(session.Connected());
}

// Sends size bytes of a message body in pieces with a pause between them,
// then the end mark, until done or told to stop; keeps going when the
// other end has closed (a send then fails at once).
class PacedSender {
 public:
  PacedSender(int fd, std::size_t size, std::size_t piece, std::chrono::milliseconds pause)
      : thread_([=, this] {
          for (std::size_t sent = 0; sent < size && !stop_; sent += piece) {
            rawSend(fd, std::string(std::min(piece, size - sent), 'p'));
            std::this_thread::sleep_for(pause);
          }
          if (!stop_) rawSend(fd, "\r\n.\r\n");
        }) {}
  ~PacedSender() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The time-out is the wait for each receive: a message that keeps coming
// at a steady pace is read whole however long it takes in all, while one
// that trickles in under the rate floor is given up as a receive that
// timed out.
TEST_P(BothEndsTest, ReadToStreamWaitsForEachReceiveAndKeepsARateFloor) {
  {
    // Some 4 s of data against a time-out of 2 s.
    const PacedSender steady(client, 100 * 1024, 1024, 40ms);
    std::ostringstream stream;
    EXPECT_TRUE(session.ReadToStream(stream, 2));
    EXPECT_EQ(stream.str().size(), 100 * 1024 + 5);
  }
  // 25 bytes a second: the whole would take over a minute.
  const PacedSender trickle(client, 2000, 1, 40ms);
  std::ostringstream stream;
  EXPECT_FALSE(session.ReadToStream(stream, 1));
  EXPECT_EQ(session.LastError(), 10060);
  EXPECT_FALSE(session.Connected());
  EXPECT_LT(stream.str().size(), 2000u);
}

TEST_F(SessionTest, ReadToFileWritesTheFile) {
  test::TempDir dir;
  auto file = dir.path() / "msg.txt";
  test::writeFile(file, "an older and much longer file that is replaced");
  rawSend(client, "line\r\n.\r\n");
  EXPECT_TRUE(session.ReadToFile(file.string(), 10));
  EXPECT_EQ(test::readFile(file), "line\r\n.\r\n");
  try {
    session.ReadToFile((dir.path() / "missing" / "x.txt").string(), 10);
    ADD_FAILURE() << "no error for a file that cannot be created";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error creating file:", 0), 0u) << e.what();
  }
}

// Replies that arrive together, as a multi-line reply, a reply and the
// data behind it, or the reply after a message do, are read one by one in
// their order, whichever way the socket reads.
TEST_P(BothEndsTest, WhatOneReadLeavesIsReadNext) {
  rawSend(client, "250-first\r\n250 second\r\n+OK 2 octets\r\nab\r\n.\r\n+OK after\r\n");
  EXPECT_EQ(session.WaitLine(10), "250-first");
  EXPECT_EQ(session.WaitLine(10), "250 second");
  EXPECT_EQ(session.WaitLine(10), "+OK 2 octets");
  std::ostringstream stream;
  EXPECT_TRUE(session.ReadToStream(stream, 10));
  EXPECT_EQ(stream.str(), "ab\r\n.\r\n");
  EXPECT_EQ(session.WaitLine(10), "+OK after");
  EXPECT_TRUE(session.Connected());
}

// A message past the bound ends the read with nothing over the bound
// written, whether its bytes arrived in one piece or had been read ahead.
TEST_P(BothEndsTest, ReadToFileStopsAtItsBound) {
  test::TempDir dir;
  auto file = dir.path() / "msg.txt";
  rawSend(client, std::string(30000, 'b') + "\r\n.\r\n");
  for (std::uint64_t bound : {std::uint64_t{100}, std::uint64_t{20000}}) {
    EXPECT_FALSE(session.ReadToFile(file.string(), 10, bound)) << bound;
    EXPECT_TRUE(session.TooLarge()) << bound;
    EXPECT_LE(std::filesystem::file_size(file), bound);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, BothEndsTest, testing::Values(End::kAccepted, End::kConnected),
                         [](const auto& info) { return endName(info.param); });

// A connected socket blocks again, lingers one second, has no keep-alive
// and reuses addresses, over TCP and over UDP.
TEST(QelSocketTest, AConnectedSocketHasItsOptions) {
  RawListener server;
  for (bool udp : {false, true}) {
    TQelSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port(), udp, kHangSeconds)) << udp;
    const int fd = socket.Handle();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << udp;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << udp;
    linger lingering{};
    socklen_t length = sizeof lingering;
    ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &length);
    EXPECT_EQ(lingering.l_onoff, 1) << udp;
    EXPECT_EQ(lingering.l_linger, 1) << udp;
    struct {
      int option;
      int value;
    } options[] = {{SO_KEEPALIVE, 0}, {SO_REUSEADDR, 1}};
    for (const auto& o : options) {
      int value = -1;
      length = sizeof value;
      ::getsockopt(fd, SOL_SOCKET, o.option, &value, &length);
      EXPECT_EQ(value != 0, o.value != 0) << udp << " option " << o.option;
    }
    if (!udp) ::close(server.accept());
  }
}

TEST(QelSocketTest, ConnectToAPortWithoutListenerRaises10061) {
  int port = test::reserveLoopbackPort();
  TQelSocket socket;
  try {
    socket.Connect("127.0.0.1", port, false, 5);
    ADD_FAILURE() << "connect succeeded";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "10061");
  }
  EXPECT_EQ(socket.LastError(), 10061);
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(socket.Handle(), -1);
}

// A connect started ahead (StartConnect) and taken up later
// (CompleteConnect) ends as Connect would: connected, blocking, with
// Connect's options and what the peer sent meanwhile; or with Connect's
// error and no descriptor left behind.
TEST(QelSocketTest, AConnectStartedAheadEndsAsConnectWould) {
  struct Case {
    const char* name;
    bool listening;      // a peer listens and greets
    bool stopped;        // the stop flag is set before the connect is taken up
    const char* expect;  // the greeting read, or the error raised
  } cases[] = {
      {"peer greets", true, false, "220 ahead"},
      {"nobody listens", false, false, "10061"},
      {"stopped meanwhile", true, true, "10004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawListener> server;
    if (c.listening) server.emplace();
    const int port = c.listening ? server->port() : test::reserveLoopbackPort();
    platform::UniqueFd started = TQelSocket::StartConnect("127.0.0.1", port);
    int peer = -1;
    if (c.listening) {
      peer = server->accept();
      rawSend(peer, "220 ahead\r\n");
    }
    std::atomic<bool> stop{c.stopped};
    TQelSocket socket;
    socket.SetStopFlag(&stop);
    std::string got;
    if (!started.valid()) {
      got = "10061";  // refused at once, before any wait
    } else {
      try {
        socket.CompleteConnect(std::move(started), kHangSeconds);
        got = socket.WaitLine(kHangSeconds);
        const int fd = socket.Handle();
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        linger lingering{};
        socklen_t length = sizeof lingering;
        ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &length);
        EXPECT_EQ(lingering.l_onoff, 1);
        EXPECT_EQ(lingering.l_linger, 1);
      } catch (const ESocketError& e) {
        got = e.what();
        EXPECT_EQ(std::to_string(socket.LastError()), got);
        EXPECT_EQ(socket.Handle(), -1);
        EXPECT_FALSE(socket.Connected());
      }
    }
    EXPECT_EQ(got, c.expect);
    if (peer >= 0) ::close(peer);
  }
  // Only a dotted address is connected to ahead: names are looked up
  // elsewhere, once.
  EXPECT_FALSE(TQelSocket::StartConnect("localhost", 25).valid());
}

// A client socket carries its connect time-out as its receive time-out.
TEST(QelSocketTest, ClientReceiveTimesOut) {
  RawListener server;
  std::promise<void> done;
  std::thread peer([&] {
    int fd = server.accept();
    // Silent until the client has given up (bounded against a hang).
    done.get_future().wait_for(60s);
    ::close(fd);
  });
  TQelSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port(), false, 1));
  std::string line;
  auto start = Clock::now();
  EXPECT_FALSE(socket.WaitForLine(line, 30));
  // Well before the 30 seconds of the line.
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(socket.LastError(), 10060);
  EXPECT_FALSE(socket.Connected());
  done.set_value();
  peer.join();
}

TEST(QelSocketTest, ClientAndSessionTalkInLines) {
  TQelSocket listener;
  ASSERT_TRUE(listener.Listen(0, false));
  int port = listener.LocalPort();
  std::thread server([&] {
    TQelSocket session;
    session.Attach(listener.Accept(), true);
    session.SendLine("+OK Quillpost admin ready");
    std::string line;
    if (session.WaitForLine(line, kHangSeconds)) session.SendLine("+OK " + line);
    session.Close();
  });
  TQelSocket client;
  ASSERT_TRUE(client.Connect("localhost", port, false, kHangSeconds));
  EXPECT_EQ(client.WaitLine(kHangSeconds), "+OK Quillpost admin ready");
  client.SendLine("SMTPSRV STATE");
  EXPECT_EQ(client.WaitLine(kHangSeconds), "+OK SMTPSRV STATE");
  server.join();
  std::string line;
  EXPECT_FALSE(client.WaitForLine(line, kHangSeconds));  // the server closed
  EXPECT_FALSE(client.Connected());
}

TEST(QelSocketTest, ListenOnABusyPortFails) {
  TQelSocket first, second;
  ASSERT_TRUE(first.Listen(0, false));
  int port = first.LocalPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(second.Listen(port, false));
  EXPECT_EQ(second.LastError(), 10048);
  EXPECT_EQ(second.Handle(), -1);
}

TEST(QelSocketTest, AbortEndsAccept) {
  TQelSocket listener;
  ASSERT_TRUE(listener.Listen(0, false));
  std::thread owner([&] {
    std::this_thread::sleep_for(200ms);
    listener.SetAbort(true);
  });
  EXPECT_EQ(listener.Accept(), -1);
  owner.join();
}

// Datagrams: a UDP client's line reaches a UDP listener.
TEST(QelSocketTest, UdpLineTravels) {
  TQelSocket receiver, sender;
  ASSERT_TRUE(receiver.Listen(0, true)) << receiver.LastError();
  int port = receiver.LocalPort();
  ASSERT_TRUE(sender.Connect("127.0.0.1", port, true, kHangSeconds));
  sender.SendLine("ping");
  std::string line;
  EXPECT_TRUE(receiver.WaitForLine(line, kHangSeconds));
  EXPECT_EQ(line, "ping");
}

TEST(QelSocketTest, LocalHostName) {
  std::string name = TQelSocket::LocalHostName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 100u);
  EXPECT_FALSE(TQelSocket::LocalHostEnt().Name.empty());
}

// Sends to a peer that stops reading.  Far more than the two ends' buffers
// can hold, so the send must wait for the peer.
const std::string kFlood(32 << 20, 'x');

struct StalledSendCase {
  const char* title;
  int connectTimeout;  // of Connect, which also makes it the send time-out
  int sendTimeout;     // then given by SetSendTimeout; -1: none given
  bool stopFlag;       // a stop flag is set while the send waits
  int error;           // the error the send ends with
};

class StalledSendTest : public testing::TestWithParam<StalledSendCase> {};

// The send ends by itself; the watchdog only bounds a hang (the peer then
// resets the connection, which ends any send, and the case fails).
TEST_P(StalledSendTest, EndsWithItsError) {
  const StalledSendCase& c = GetParam();
  RawListener server;
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::thread peer([&] {
    int fd = server.accept();
    // Reads nothing at all.
    if (endedFuture.wait_for(60s) != std::future_status::ready) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  });
  TQelSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port(), false, c.connectTimeout));
  EXPECT_EQ(socket.SendTimeout(), c.connectTimeout);
  if (c.sendTimeout >= 0) socket.SetSendTimeout(c.sendTimeout);
  std::atomic<bool> stop{false};
  socket.SetStopFlag(&stop);
  std::thread stopper([&] {
    if (!c.stopFlag) return;
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto start = Clock::now();
  socket.SendString(kFlood);
  const auto took = Clock::now() - start;
  stopper.join();
  ended.set_value();
  peer.join();
  EXPECT_LT(took, 50s) << "the send waited for the peer's reset";
  EXPECT_EQ(socket.LastError(), c.error);
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(socket.Handle(), -1);
}

void PrintTo(const StalledSendCase& c, std::ostream* out) { *out << c.title; }

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledSendTest,
    testing::Values(StalledSendCase{"ConnectTimeoutBoundsTheSend", 1, -1, false, 10060},
                    StalledSendCase{"SetSendTimeoutBoundsTheSend", kHangSeconds, 1, false, 10060},
                    StalledSendCase{"StopFlagEndsASendWithoutTimeout", kHangSeconds, 0, true, 10004}),
    [](const testing::TestParamInfo<StalledSendCase>& info) { return std::string(info.param.title); });

// The send time-out bounds a stall, not the whole send: a slow reader that
// keeps taking bytes gets all of them.
TEST(QelSocketTest, SlowReaderGetsTheWholeSend) {
  RawListener server;
  server.limitReceiveBuffer(64 << 10);
  const std::string data(6 << 20, 'y');
  std::string received;
  std::thread peer([&] {
    int fd = server.accept();
    // 24 reads with a pause of 100 ms before each: the whole takes longer
    // than the time-out, no pause comes near it.
    std::vector<char> buffer(256 << 10);
    while (true) {
      std::this_thread::sleep_for(100ms);
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_WAITALL);
      if (n <= 0) break;
      received.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  TQelSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port(), false, 1));
  const int small = 64 << 10;
  ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto start = Clock::now();
  socket.SendString(data);
  EXPECT_TRUE(socket.Connected()) << socket.LastError();
  EXPECT_GT(Clock::now() - start, 1s);
  socket.Close();
  peer.join();
  EXPECT_EQ(received.size(), data.size());
}

// What a plain peer receives when a stored file is sent.
class SendFileTest : public testing::Test {
 protected:
  std::string send(const std::string& content, int n, bool top = true) {
    auto file = dir.path() / "msg.eml";
    test::writeFile(file, content);
    return received([&](TQelSocket& socket) {
      if (top) {
        socket.SendFileTop(file.string(), n);
      } else {
        socket.SendFile(file.string());
      }
    });
  }
  // What a peer receives of a message sent from memory.
  std::string sendText(const std::string& text) {
    return received([&](TQelSocket& socket) { socket.SendMessageText(text); });
  }

  std::string received(const std::function<void(TQelSocket&)>& sendIt) {
    RawListener server;
    std::string received;
    std::thread peer([&] {
      int fd = server.accept();
      received = rawReadAll(fd);
      ::close(fd);
    });
    TQelSocket socket;
    EXPECT_TRUE(socket.Connect("127.0.0.1", server.port(), false, kHangSeconds));
    sendIt(socket);
    socket.Close();
    peer.join();
    return received;
  }

  test::TempDir dir;
};

struct TopCase {
  const char* title;
  std::string file;
  int n;
  std::string sent;
};

class SendFileTopTest : public SendFileTest, public testing::WithParamInterface<TopCase> {};

TEST_P(SendFileTopTest, Sends) { EXPECT_EQ(send(GetParam().file, GetParam().n), GetParam().sent); }


const std::string kMessage = "From: a\r\nSubject: b\r\n\r\nl1\r\nl2\r\nl3\r\n";

void PrintTo(const TopCase& c, std::ostream* out) { *out << c.title; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SendFileTopTest,
    testing::Values(
        TopCase{"WholeAddsTheMark", kMessage, -1, kMessage + "\r\n.\r\n"},
        TopCase{"WholeAlreadyEnded", kMessage + ".\r\n", -1, kMessage + ".\r\n"},
        TopCase{"HeaderOnly", kMessage, 0, "From: a\r\nSubject: b\r\n\r\n.\r\n"},
        TopCase{"OneLine", kMessage, 1, "From: a\r\nSubject: b\r\n\r\nl1\r\n.\r\n"},
        TopCase{"TwoLines", kMessage, 2, "From: a\r\nSubject: b\r\n\r\nl1\r\nl2\r\n.\r\n"},
        TopCase{"ExactlyAllLines", kMessage, 3, kMessage + "\r\n.\r\n"},
        TopCase{"MoreLinesThanTheBody", kMessage, 10, kMessage + "\r\n.\r\n"},
        TopCase{"MoreLinesBodyWithMark", kMessage + ".\r\n", 10, kMessage + ".\r\n"},
        TopCase{"LfBodyLines", "H: x\r\n\r\na\nb\nc\n", 2, "H: x\r\n\r\na\nb\n.\r\n"},
        TopCase{"NoHeaderEnd", "just text\r\n", 0, "just text\r\n\r\n.\r\n"},
        TopCase{"EmptyFile", "", -1, "\r\n.\r\n"},
        // A dot line inside the last block is not the end of the data.
        TopCase{"InnerMarkIsNotTheEnd", "H: x\r\n\r\na\r\n.\r\nb\r\n", -1,
                "H: x\r\n\r\na\r\n.\r\nb\r\n\r\n.\r\n"}),
    [](const auto& info) { return info.param.title; });

struct TextCase {
  const char* title;
  std::string text;
  std::string sent;
};

class SendMessageTextTest : public SendFileTest, public testing::WithParamInterface<TextCase> {};

// A message from memory goes out as the same message in a file does.
TEST_P(SendMessageTextTest, SendsAsTheWholeFile) {
  EXPECT_EQ(sendText(GetParam().text), GetParam().sent);
  EXPECT_EQ(send(GetParam().text, -1), GetParam().sent);
}

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.title; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SendMessageTextTest,
    testing::Values(TextCase{"AddsTheMark", "H: x\r\n\r\nbody", "H: x\r\n\r\nbody\r\n.\r\n"},
                    TextCase{"AlreadyEnded", "H: x\r\n\r\nbody\r\n.\r\n", "H: x\r\n\r\nbody\r\n.\r\n"},
                    TextCase{"OnlyTheEndLine", ".\r\n", ".\r\n"},
                    TextCase{"Empty", "", "\r\n.\r\n"},
                    TextCase{"DotWithoutLineEnd", "H: x\r\n\r\na\r\n.", "H: x\r\n\r\na\r\n.\r\n.\r\n"},
                    TextCase{"InnerMarkIsNotTheEnd", "a\r\n.\r\nb", "a\r\n.\r\nb\r\n.\r\n"},
                    TextCase{"LargerThanASendBlock", std::string(3 * TQelSocket::kSendBlockSize + 7, 'z'),
                             std::string(3 * TQelSocket::kSendBlockSize + 7, 'z') + "\r\n.\r\n"}),
    [](const auto& info) { return info.param.title; });

// The result as the whole file gives it, computed without blocks.
std::string expectedTop(const std::string& file, int n) {
  auto whole = [&] {
    bool ended = file.size() >= 5 && file.compare(file.size() - 5, 5, "\r\n.\r\n") == 0;
    return ended ? file : file + "\r\n.\r\n";
  };
  if (n < 0) return whole();
  std::size_t pos = file.find("\r\n\r\n");
  if (pos == std::string::npos) return whole();
  pos += 4;
  for (int i = 0; i < n; ++i) {
    std::size_t lf = file.find('\n', pos);
    if (lf == std::string::npos) return whole();
    pos = lf + 1;
  }
  if (n > 0 && pos == file.size()) return whole();
  return file.substr(0, pos) + ".\r\n";
}

// The header end and the body lines are found across the send blocks.
TEST_F(SendFileTest, ResultDoesNotDependOnBlockBoundaries) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> lineLength(0, 90);
  constexpr std::size_t kBlock = TQelSocket::kSendBlockSize;
  for (std::size_t headerEnd : {kBlock - 5, kBlock - 4, kBlock - 3, kBlock - 2, kBlock - 1, kBlock, 2 * kBlock - 1}) {
    std::string file = "X-Pad: " + std::string(headerEnd - 11, 'p') + "\r\n\r\n";
    ASSERT_EQ(file.size(), headerEnd);
    for (int i = 0; i < 80; ++i) file += std::string(lineLength(gen), 'b') + "\r\n";
    for (int n : {-1, 0, 1, 3, 40, 80, 81}) {
      EXPECT_EQ(send(file, n), expectedTop(file, n)) << "header end " << headerEnd << ", N " << n;
    }
  }
}

TEST_F(SendFileTest, SendFileSendsTheBytesAsTheyAre) {
  std::mt19937 gen(9);
  std::string data(2 * TQelSocket::kSendBlockSize + 5000, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  EXPECT_EQ(send(data, 0, false), data);
}

TEST_F(SendFileTest, MissingFileRaises) {
  TQelSocket socket;
  EXPECT_THROW(socket.SendFileTop((dir.path() / "absent").string(), -1), ESocketError);
  EXPECT_THROW(socket.SendFile((dir.path() / "absent").string()), ESocketError);
}

}  // namespace
}  // namespace qp
