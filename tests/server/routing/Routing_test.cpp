// Routing of stored copies: the dialogue against a scripted server (every
// reply of each step's table, silence, stray replies, multi-line replies),
// the settings that choose whether and to whom a copy goes, and the copy
// received byte for byte by Python's aiosmtpd.
#include "server/routing/Routing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "store/StoreFiles.h"
#include "store/TVMsg.h"
#include "tests/inet/InetPeers.h"
#include "tests/server/StallingPeer.h"
#include "tests/store/RecentLog.h"
#include "tests/support/TestEnv.h"

namespace qp::test {
namespace {

namespace fs = std::filesystem;

// An SMTP server that answers one connection from a script: the greeting
// lines, then the reply lines for each command in turn (after DATA's 354
// the message up to its end mark counts as one command).  An empty reply
// list means silence; running out of replies closes the connection.  What
// the client sent is kept in order, one entry per command.
class ScriptedServer {
 public:
  // With a gap, the lines of each reply go out that far apart.
  explicit ScriptedServer(std::vector<std::vector<std::string>> replies,
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0))
      : replies_(std::move(replies)), gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // True when no client came: asked after the routing call returned, when
  // a client's connection would already be waiting.
  bool neverCalled() {
    pollfd p{listener_, POLLIN, 0};
    const bool pending = ::poll(&p, 1, 0) > 0;
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return !pending && !accepted_;
  }
  // The commands received, once the client has gone (bounded wait).
  std::vector<std::string> received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // Waits for fd to become readable; gives up when stopped or after a
  // bound that only a hung client reaches (a silent step waits here for the
  // client's own time-out, which must end the exchange first).
  bool Readable(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Send(int fd, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::string out = line + "\r\n";
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
      if (gap_.count() > 0 && !stop_) std::this_thread::sleep_for(gap_);
    }
  }
  // The next command: a line, or after 354 the data through its end mark.
  bool ReadCommand(int fd, std::string& buffer, bool data, std::string& command) {
    const std::string end = data ? "\r\n.\r\n" : "\r\n";
    for (;;) {
      std::size_t at = data && buffer.starts_with(".\r\n") ? 0 : buffer.find(end);
      if (at != std::string::npos) {
        std::size_t length = data && at == 0 && buffer.starts_with(".\r\n") ? 3 : at + end.size();
        command = buffer.substr(0, data ? length : at);
        buffer.erase(0, length);
        return true;
      }
      if (!Readable(fd)) return false;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void Serve() {
    if (!Readable(listener_)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    accepted_ = true;
    std::string buffer;
    bool data = false;
    for (std::size_t step = 0; step < replies_.size(); ++step) {
      if (step > 0) {
        std::string command;
        if (!ReadCommand(fd, buffer, data, command)) break;
        received_.push_back(command);
      }
      if (replies_[step].empty()) {
        // Silence: wait for the client to give up and go.
        std::string rest;
        ReadCommand(fd, buffer, false, rest);
        if (!rest.empty()) received_.push_back(rest);
        break;
      }
      Send(fd, replies_[step]);
      data = replies_[step].back().starts_with("354");
    }
    // Whatever comes after the script (QUIT) is kept too.
    std::string command;
    while (ReadCommand(fd, buffer, false, command)) received_.push_back(command);
    ::close(fd);
  }

  std::vector<std::vector<std::string>> replies_;
  std::chrono::milliseconds gap_;
  std::vector<std::string> received_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().reset();
    settings().DataPath = data_.path().string() + "/";
    fs::create_directories(SpoolDirectory(settings().DataPath));
    RegWriteInteger(kLogISP, std::string(kLogISP) + " Log to file", 1);
    RegWriteString("ISP", "Route to other SMTP Server", "1");
    RegWriteString("ISP", "SMTP Server to route mail to", "127.0.0.1");
    // Only a server that never answers meets these waits; tests of silence
    // shorten them (a silent server stays silent until the client goes).
    RegWriteInteger("ISP", "Route to timeout", 30);
    message_.ID = 42;
    message_.FRID = "sender@remote.example";
    message_.TOID = "alice@example.com";
    writeMessageFile(kMessageFile);
  }
  void TearDown() override { settings().reset(); }

  static constexpr const char* kMessageFile =
      "Message-ID: <1@x>\r\nFrom: Sender <sender@remote.example>\r\nSubject: Hi\r\n\r\n"
      "Hello.\r\n..dot line\r\n.\r\n";

  fs::path messageFile() const { return MessageFilePath(settings().DataPath, message_.ID); }
  void writeMessageFile(const std::string& text) { writeFile(messageFile(), text); }
  void routeTo(int port, const TRoutingWaits& waits = TRoutingWaits{30, 30, 30, 30, 30, 30}) {
    RegWriteInteger("ISP", "Route to Port", port);
    RouteStoredCopy(message_, waits);
  }
  std::string isLog() { return recentLog(kLogISP); }
  std::size_t isLogSize() { return isLog().size(); }

  TempMachineRoot root_;
  TempDir data_;
  TTVMsg message_;
};

using Lines = std::vector<std::vector<std::string>>;

// The replies of a server that takes everything.
Lines Accepting() {
  return {{"220 ready"}, {"250 hello"}, {"250 sender ok"}, {"250 recipient ok"},
          {"354 go ahead"}, {"250 queued"}, {"221 bye"}};
}

TEST_F(RoutingTest, ACopyGoesThroughTheWholeDialogue) {
  ScriptedServer server(Accepting());
  routeTo(server.port());
  const std::vector<std::string> expected = {
      "HELO Quillpost", "MAIL FROM:<sender@remote.example>", "RCPT TO:<alice@example.com>",
      "DATA", kMessageFile, "QUIT"};
  EXPECT_EQ(server.received(), expected);
  const std::string log = isLog();
  EXPECT_NE(log.find("Connected to 127.0.0.1 on port " + std::to_string(server.port())),
            std::string::npos);
  EXPECT_EQ(log.find("Error routing"), std::string::npos) << log;
}

// A message that names no sender goes from its envelope sender, kept as
// the copy's "Return-Path" line; only a copy without either goes from the
// null sender.
TEST_F(RoutingTest, AMessageWithoutFromGoesFromItsEnvelopeSender) {
  const struct {
    std::vector<std::string> trace;
    const char* mailFrom;
  } cases[] = {{{"Return-Path: <env@remote.example>", "Message-ID: <1@x>", "Subject: Hi"},
                "MAIL FROM:<env@remote.example>"},
               {{"Message-ID: <1@x>", "Return-Path: <late@remote.example>"}, "MAIL FROM:<late@remote.example>"},
               {{"Return-Path: <>"}, "MAIL FROM:<>"},
               {{"Subject: Hi"}, "MAIL FROM:<>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailFrom);
    message_.FRID.clear();
    message_.TRACE = c.trace;
    ScriptedServer server(Accepting());
    routeTo(server.port());
    ASSERT_GE(server.received().size(), 2u);
    EXPECT_EQ(server.received()[1], c.mailFrom);
  }
}

// Each step reads an error reply through its own table: one code means
// another text at every step, some texts name the recipient, and a code
// that only other steps list is no listed error here.  A listed error ends
// the attempt at once, without QUIT; an unlisted one is a stray reply and
// is answered with QUIT.
TEST_F(RoutingTest, ErrorRepliesAreLoggedWithTheTextOfTheirStep) {
  struct Case {
    std::size_t step;  // index into the accepting script
    const char* reply;
    bool quits;
    const char* text;
  } cases[] = {
      {0, "421 busy", false, "421 The service is unavailable"},
      {2, "421 x", false, "421 The service is unavailable"},
      {3, "421 x", false, "421 The service is unavailable."},
      {4, "421 x", false, "421 The service is not available."},
      {5, "421 x", false, "421 The service is not available."},
      {2, "452 x", false, "452 Unsufficient storage space."},
      {3, "452 x", false, "452 Unsufficient disk place on disk."},
      {4, "452 x", false, "452 Disk lacks sufficient space."},
      {3, "450 x", false, "450 Mail box alice@example.com not available."},
      {3, "550 x", false, "550 Mailbox alice@example.com unavailable."},
      {3, "551 x", false, "551 User alice@example.comnot local try connect to..."},
      {2, "503 x", true, "Unrecognized error when accepting recipient."},
      {3, "554 x", true, "Unrecognized error when accepting recipient."},
      {0, "554 x", true, "421 The service is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " at step " + std::to_string(c.step));
    Lines script = Accepting();
    script[c.step] = {c.reply};
    script.resize(c.step + 1);
    ScriptedServer server(script);
    routeTo(server.port());
    std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), c.step + (c.quits ? 1 : 0));
    if (c.quits) { EXPECT_EQ(received.back(), "QUIT"); }
    const std::string log = isLog();
    EXPECT_TRUE(log.ends_with("Error routing incoming msg: " + std::string(c.text) + "\r\n"))
        << log.substr(log.size() > 200 ? log.size() - 200 : 0);
  }
}

TEST_F(RoutingTest, SilenceAtEachStepEndsTheAttemptWithItsText) {
  struct Case {
    std::size_t step;
    const char* text;  // nullptr: nothing logged
  } cases[] = {{0, "421 The service is unavailable"},
               {1, "421 The service is unavailable."},
               {2, "421 Service is not available."},
               {3, "Unrecognized error when accepting recipient."},
               {4, nullptr},
               {5, "Time out waiting for ACK after sending data."}};
  RegWriteInteger("ISP", "Route to timeout", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Lines script = Accepting();
    script[c.step].clear();
    script.resize(c.step + 1);
    const std::size_t before = isLogSize();
    ScriptedServer server(script);
    routeTo(server.port(), TRoutingWaits{2, 2, 2, 2, 2, 2});
    server.received();
    const std::string added = isLog().substr(before);
    if (c.text)
      EXPECT_NE(added.find("Error routing incoming msg: " + std::string(c.text)), std::string::npos)
          << added;
    else
      EXPECT_EQ(added.find("Error routing"), std::string::npos) << added;
  }
}

TEST_F(RoutingTest, AStrayReplyEndsTheAttemptAtOnceWithQuit) {
  struct Case {
    std::size_t step;
    const char* reply;
    const char* text;
  } cases[] = {{0, "554 no service here", "421 The service is unavailable."},
               {1, "502 HELO not implemented", "421 Service is not available."},
               {2, "550 sender refused", "Unrecognized error when accepting recipient."},
               {3, "554 recipient refused", "Unrecognized error when accepting recipient."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Lines script = Accepting();
    script[c.step] = {c.reply};
    script.resize(c.step + 1);
    const std::size_t before = isLogSize();
    ScriptedServer server(script);
    // Long waits: a stray reply must not make the attempt wait for the next.
    RegWriteInteger("ISP", "Route to timeout", 30);
    const auto start = std::chrono::steady_clock::now();
    routeTo(server.port());
    std::vector<std::string> received = server.received();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_EQ(received.size(), c.step + 1);
    EXPECT_EQ(received.back(), "QUIT");
    EXPECT_NE(isLog().substr(before).find("Error routing incoming msg: " + std::string(c.text)),
              std::string::npos);
  }
}

TEST_F(RoutingTest, MultiLineRepliesAreReadWholeAtEveryStep) {
  Lines script = {{"220-first", "220-second", "220-third", "220 last"},
                  {"250-hello", "250-PIPELINING", "250 SIZE 1000"},
                  {"250-sender", "250 ok"},
                  {"250-recipient", "250 ok"},
                  {"354 go ahead"},
                  {"250-queued", "250 as 1"},
                  {"221 bye"}};
  ScriptedServer server(script);
  routeTo(server.port());
  const std::vector<std::string> expected = {
      "HELO Quillpost", "MAIL FROM:<sender@remote.example>", "RCPT TO:<alice@example.com>",
      "DATA", kMessageFile, "QUIT"};
  EXPECT_EQ(server.received(), expected);
  EXPECT_EQ(isLog().find("Error routing"), std::string::npos) << isLog();
}

// A greeting that goes on and on, flooded or trickled, is no greeting:
// the copy is not routed, and the storing thread is not held for longer
// than the step's wait.
TEST_F(RoutingTest, AReplyThatNeverEndsIsNoReply) {
  const struct {
    const char* name;
    int lines;
    std::chrono::milliseconds gap;
  } cases[] = {{"flooded", 5000, std::chrono::milliseconds(0)}, {"trickled", 40, std::chrono::milliseconds(250)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines script = Accepting();
    script[0] = std::vector<std::string>(static_cast<std::size_t>(c.lines), "220-still greeting");
    script[0].push_back("220 at last");
    const std::size_t before = isLogSize();
    ScriptedServer server(script, c.gap);
    routeTo(server.port(), TRoutingWaits{2, 2, 2, 2, 2, 2});
    const std::vector<std::string> received = server.received();
    EXPECT_TRUE(received.empty() || received.front() != "HELO Quillpost") << received.front();
    EXPECT_NE(isLog().substr(before).find("Error routing incoming msg: 421 The service is unavailable"),
              std::string::npos)
        << isLog().substr(before);
  }
}

TEST_F(RoutingTest, OnlyAnEnvelopeFirstLineIsLeftOutAndTheFileIsNeverChanged) {
  struct Case {
    std::string file;
    std::string sent;
  } cases[] = {
      {"Return-Path: <sender@remote.example>\r\nSubject: a\r\n\r\nbody\r\n.\r\n",
       "Subject: a\r\n\r\nbody\r\n.\r\n"},
      {"From sender@remote.example Sat Dec 12 10:00:00 2026\r\nSubject: a\r\n\r\nbody\r\n.\r\n",
       "Subject: a\r\n\r\nbody\r\n.\r\n"},
      {"From: Alice <a@example.com>\r\nSubject: a\r\n\r\nbody\r\n.\r\n",
       "From: Alice <a@example.com>\r\nSubject: a\r\n\r\nbody\r\n.\r\n"},
      // A file without its end mark gets one.
      {"Subject: a\r\n\r\nbody", "Subject: a\r\n\r\nbody\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeMessageFile(c.file);
    ScriptedServer server(Accepting());
    routeTo(server.port());
    std::vector<std::string> received = server.received();
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(received[4], c.sent);
    EXPECT_EQ(readFile(messageFile()), c.file) << "the stored copy keeps its file";
  }
  // No file: the data are empty.
  fs::remove(messageFile());
  ScriptedServer server(Accepting());
  routeTo(server.port());
  std::vector<std::string> received = server.received();
  ASSERT_GE(received.size(), 5u);
  EXPECT_EQ(received[4], ".\r\n");
}

TEST_F(RoutingTest, TheSettingsChooseWhetherAndToWhomACopyGoes) {
  struct Case {
    const char* on;
    const char* onlyDomain;
    const char* noQualified;
    const char* masquerade;
    const char* rcpt;  // nullptr: not routed
  } cases[] = {
      {"1", "", "0", "", "RCPT TO:<alice@example.com>"},
      {"0", "", "0", "", nullptr},
      {"yes", "", "0", "", nullptr},
      {"1", "EXAMPLE.COM", "0", "", "RCPT TO:<alice@example.com>"},
      {"1", "other.example", "0", "", nullptr},
      {"1", "", "0", "Alice.Smith@big.example", "RCPT TO:<Alice.Smith@big.example>"},
      {"1", "", "1", "Alice.Smith@big.example", "RCPT TO:<Alice.Smith>"},
      {"1", "", "1", "", "RCPT TO:<alice>"},
      {"1", "BIG.example", "0", "Alice.Smith@big.example", "RCPT TO:<Alice.Smith@big.example>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on) + "/" + c.onlyDomain + "/" + c.noQualified + "/" + c.masquerade);
    RegWriteString("ISP", "Route to other SMTP Server", c.on);
    RegWriteString("ISP", "Only Domain to route mail to", c.onlyDomain);
    RegWriteString("ISP", "Remote SMTP No Qualified Domain", c.noQualified);
    message_.SetMasqueradeAddress(c.masquerade);
    ScriptedServer server(Accepting());
    routeTo(server.port());
    if (!c.rcpt) {
      EXPECT_TRUE(server.neverCalled());
      continue;
    }
    std::vector<std::string> received = server.received();
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[2], c.rcpt);
  }
}

TEST_F(RoutingTest, ARefusedConnectionIsLogged) {
  const int port = reserveLoopbackPort();  // nothing listens there
  routeTo(port);
  const std::string log = isLog();
  EXPECT_NE(log.find("Can not connect to 127.0.0.1 on port " + std::to_string(port) + "\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error routing incoming msg: Target SMTP server for routing unavailable."),
            std::string::npos)
      << log;
}

// Python's aiosmtpd receives the routed copy as it is stored.
TEST_F(RoutingTest, AiosmtpdReceivesTheCopyByteForByte) {
  TempDir out;
  const int port = reserveLoopbackPort();
  ChildProcess peer({"/usr/bin/python3", peerScript("smtpserver.py").string(), "127.0.0.1",
                     std::to_string(port), out.path().string()});
  ASSERT_TRUE(waitForOutput(peer, "ready") && waitForPort(port)) << peer.output();
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of the message\r\n";
  const std::string file = "Return-Path: <sender@remote.example>\r\nFrom: Alice <a@example.com>\r\n"
                           "Subject: big\r\n\r\n" + body + "..starts with a dot\r\n.\r\n";
  writeMessageFile(file);
  routeTo(port);
  const fs::path received = out.path() / "msg-0.eml";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(received) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(received)) << isLog() << peer.output();
  EXPECT_EQ(readFile(received), "From: Alice <a@example.com>\r\nSubject: big\r\n\r\n" + body +
                                    ".starts with a dot\r\n");
  EXPECT_EQ(readFile(messageFile()), file);
  const std::string session = readFile(out.path() / "session.log");
  EXPECT_NE(session.find("RCPT alice@example.com"), std::string::npos) << session;
}

// A routing server that stops reading after 354 cannot hold the delivery
// thread: "Route to timeout" bounds the send as well, and the attempt ends
// as one whose data was never acknowledged.
TEST_F(RoutingTest, AServerThatStopsReadingTheDataCannotHoldTheCopy) {
  std::string text = "Subject: big\r\n\r\n";
  while (text.size() < (8u << 20)) text += std::string(78, 'b') + "\r\n";
  writeMessageFile(text);
  RegWriteInteger("ISP", "Route to timeout", 1);
  auto server = std::make_unique<StallingSmtpPeer>("127.0.0.1", 0, StallingSmtpPeer::Mode::kStopsReadingAfter354);
  const std::size_t before = isLogSize();
  RegWriteInteger("ISP", "Route to Port", server->port());
  auto routed = std::async(std::launch::async, [&] { RouteStoredCopy(message_, TRoutingWaits{2, 2, 2, 2, 2, 2}); });
  const bool ended = routed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const int stalled = server->stalled();
  server.reset();  // a copy still being sent is released by the reset
  routed.get();
  EXPECT_EQ(stalled, 1);
  EXPECT_TRUE(ended) << "the copy waited for the server to go";
  const std::string added = isLog().substr(before);
  EXPECT_NE(added.find("Error routing incoming msg: Time out waiting for ACK after sending data."), std::string::npos)
      << added;
}

}  // namespace
}  // namespace qp::test
