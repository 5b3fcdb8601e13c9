// The SMTP client against real servers: Python's aiosmtpd with a recording
// handler (what arrives, in which order, which recipient was refused) and
// Postfix's smtp-sink, unpacked from its package by scripts/setup.
// What arrives must be the composed message byte for byte, with no line
// added and leading dots as they were composed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "inet/SmtpClient.h"
#include "mail/MailStrings.h"
#include "tests/inet/InetPeers.h"
#include "tests/mail/Sha256.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs smtpserver.py on a reserved loopback port, with a temporary directory where the script
// writes each received message and session.log. Ready() is true only once the script has printed
// "ready" and the port accepts connections. server_ is destroyed before dir_, because members are
// destroyed in reverse order of declaration.
class SmtpPeer {
 public:
  // Flags go after the fixed host, port and directory arguments; the tests pass
  // "--refuse-helo-host" and "--multiline".
  explicit SmtpPeer(const std::vector<std::string>& Flags = {}) {
    port_ = test::reserveLoopbackPort();
    std::vector<std::string> argv = {"/usr/bin/python3", test::peerScript("smtpserver.py").string(), "127.0.0.1",
                                     std::to_string(port_), dir_.path().string()};
    argv.insert(argv.end(), Flags.begin(), Flags.end());
    server_ = std::make_unique<test::ChildProcess>(argv);
    // The && means the port is polled only after "ready" appeared; a false result leaves the
    // object usable, so the tests assert on Ready() and print Output().
    ready_ = test::waitForOutput(*server_, "ready") && test::waitForPort(port_);
  }
  bool Ready() const { return ready_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Output() const { return server_->output(); }
  // Messages are numbered from 0, so the first delivered message is msg-0.eml.
  fs::path Message(int N) const { return dir_.path() / ("msg-" + std::to_string(N) + ".eml"); }
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(dir_.path() / "session.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
  bool ready_ = false;
};

// A client of the peer's server, holding the library, to send Message.
void PointAt(TmsSMTP& Smtp, const SmtpPeer& Peer, TmsMessage& Message) {
  Smtp.SetWinsockLoaded(true);
  // The server is given as "host:port", the same form that SmtpPeer::Server() builds.
  Smtp.Server = Peer.Server();
  Smtp.MailMessage = &Message;
}

// Byte i is (i * 53 + 7) mod 256, so i = 0 gives 7, i = 1 gives 60 and i = 5 gives 16. Because 53
// is odd, every run of 256 bytes holds each byte value once, including NUL, CR, LF and '.'.
std::string Binary(std::size_t N) {
  std::string data;
  for (std::size_t i = 0; i < N; ++i) data += static_cast<char>((i * 53 + 7) & 0xFF);
  return data;
}

// The one To recipient sits at index 0, which later tests read and overwrite. The body holds lines
// that start with dots, an empty line and a lone ".", which must reach the server as composed.
void Fill(TmsMessage& M) {
  M.Sender().SetName("Fax Service");
  M.Sender().SetAddress("fax@example.test");
  M.Recipients().AddAddress("ann@example.test", "Ann");
  M.SetSubject("Received fax");
  M.Body() = {"A fax arrived.", ".foo", "..bar", "", "."};
}

// SetFileName runs first, so the type and encoding come from the name; for example, .pdf gives
// application/pdf in base64.
void Attach(TmsMessage& M, const std::string& Name, const std::string& Data) {
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName(Name);
  item->Data() = Data;
  M.Attachments().Add(std::move(item));
}

// The text an SMTP server receives for a composed text: the doubled
// leading dots are single again.
std::string Unstuffed(const std::string& Composed) {
  // Works one line at a time, each line keeping its CRLF; a tail without CRLF is taken whole. It
  // drops one leading dot, so "..bar\r\n" becomes ".bar\r\n" and ".\r\n" becomes "\r\n".
  std::string out;
  std::size_t start = 0;
  while (start < Composed.size()) {
    std::size_t end = Composed.find("\r\n", start);
    // Moving end past the CRLF keeps the break in the line; npos means the rest of the text.
    end = end == std::string::npos ? Composed.size() : end + 2;
    std::string line = Composed.substr(start, end - start);
    if (line.rfind(".", 0) == 0) line.erase(0, 1);
    out += line;
    start = end;
  }
  return out;
}

// Boundaries are random: both texts get the same name for each.
std::string SameBoundaries(std::string Text) {
  // Each distinct match is renamed in order of first appearance: the first becomes BOUNDARY0 and
  // the next new one BOUNDARY1. Under C++17 the right side of "=" is evaluated before names[found]
  // inserts, so size() counts only the earlier names.
  static const std::regex boundary("=_[0-9A-Za-z]{24}");
  std::map<std::string, std::string> names;
  std::string out;
  auto begin = std::sregex_iterator(Text.begin(), Text.end(), boundary);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::string found = it->str();
    if (!names.count(found)) names[found] = "BOUNDARY" + std::to_string(names.size());
    // Copies the text between the previous match and this one, then appends the match's new name.
    out += Text.substr(last, static_cast<std::size_t>(it->position()) - last) + names[found];
    last = static_cast<std::size_t>(it->position()) + found.size();
  }
  return out + Text.substr(last);
}

// Composes the message again, so its boundaries differ from the ones that were sent; this is why
// comparisons go through SameBoundaries.
std::string Composed(TmsMessage& M) {
  std::ostringstream out;
  M.SaveToStream(out);
  return out.str();
}

// The 5000-byte binary PDF and a text attachment with a dotted line and no final break must arrive
// as composed. Python then parses the stored file and checks for no defects, the subject, and the
// PDF's type and SHA-256.
TEST(SmtpClient, MessageArrivesAsComposed) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  TmsMessage message;
  Fill(message);
  const std::string pdf = Binary(5000);
  Attach(message, "fax.pdf", pdf);
  Attach(message, "notes.txt", "first line\r\n.dotted line\r\nlast.");
  TmsSMTP smtp;
  PointAt(smtp, peer, message);
  smtp.Send();
  // Send closes the connection itself once the message is delivered.
  EXPECT_FALSE(smtp.Connected());
  EXPECT_EQ(message.Recipients()[0].Status(), "Sent");

  const std::string received = test::readFile(peer.Message(0));
  EXPECT_EQ(SameBoundaries(received), SameBoundaries(Unstuffed(Composed(message))));
  const test::CommandResult read =
      test::runCommand("/usr/bin/python3 " + test::peerScript("readmail.py").string() + " " + peer.Message(0).string());
  EXPECT_NE(read.output.find("defects 0\n"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("subject Received fax\n"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("fax.pdf application/pdf " + test::Sha256Hex(pdf)), std::string::npos) << read.output;
  // Python hands text parts over with LF line ends; the body part is its
  // lines joined (the line break after the last is the delimiter's).
  EXPECT_NE(read.output.find("- text/plain " + test::Sha256Hex("A fax arrived.\n.foo\n..bar\n\n.")),
            std::string::npos)
      << read.output;
}

TEST(SmtpClient, RecipientsInOrderRefusedOneMarkedDwSkipped) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  TmsMessage message;
  Fill(message);
  message.Recipients().AddAddress("refuse@example.test", "Nobody");
  message.BCC().AddAddress("hidden@example.test", "Hidden");
  message.CC().AddAddress("copy@example.test", "Copy");
  message.CC().AddAddress("local@example.test", "Local");
  message.CC()[1].SetLocalOK("DW");
  message.CC()[1].SetStatus("Ready");
  TmsSMTP smtp;
  PointAt(smtp, peer, message);
  smtp.Send();
  EXPECT_EQ(message.Recipients()[0].Status(), "Sent");
  EXPECT_EQ(message.Recipients()[1].Status(), "Bad Address");
  EXPECT_EQ(message.BCC()[0].Status(), "Sent");
  EXPECT_EQ(message.CC()[0].Status(), "Sent");
  EXPECT_EQ(message.CC()[1].Status(), "Ready");
  const std::vector<std::string> log = peer.Log();
  std::vector<std::string> envelope;
  // Keeps only the envelope commands, in the order the server logged them.
  for (const std::string& line : log)
    if (line.rfind("MAIL", 0) == 0 || line.rfind("RCPT", 0) == 0) envelope.push_back(line);
  EXPECT_EQ(envelope, (std::vector<std::string>{"MAIL fax@example.test", "RCPT ann@example.test",
                                                "RCPT refuse@example.test", "RCPT hidden@example.test",
                                                "RCPT copy@example.test"}));
  // One refused recipient does not stop the message from being delivered.
  EXPECT_TRUE(fs::exists(peer.Message(0)));
}

// With its only recipient refused, Send throws EServerError and still leaves the connection
// closed.
TEST(SmtpClient, EveryRecipientRefusedRaisesAndCloses) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  TmsMessage message;
  Fill(message);
  message.Recipients()[0].SetAddress("refuse@example.test");
  TmsSMTP smtp;
  PointAt(smtp, peer, message);
  EXPECT_THROW(smtp.Send(), EServerError);
  EXPECT_FALSE(smtp.Connected());
  EXPECT_EQ(message.Recipients()[0].Status(), "Bad Address");
}

// The flag makes the server refuse HELO with a host name. The client then repeats HELO without
// one, and the log shows that as "HELO " with its trailing space.
TEST(SmtpClient, RefusedHeloWithNameThenBareHelo) {
  SmtpPeer peer({"--refuse-helo-host"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  TmsMessage message;
  Fill(message);
  TmsSMTP smtp;
  PointAt(smtp, peer, message);
  smtp.Send();
  const std::vector<std::string> log = peer.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "HELO " + smtp.LocalHost());
  EXPECT_EQ(log[1], "HELO ");
  EXPECT_TRUE(fs::exists(peer.Message(0)));
}

TEST(SmtpClient, MultiLineRepliesAreReadWhole) {
  SmtpPeer peer({"--multiline"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  test::TempDir dir;
  TmsMessage message;
  Fill(message);
  {
    TmsSMTP smtp;
    PointAt(smtp, peer, message);
    smtp.TranscriptFile = (dir.path() / "smtp.log").string();
    smtp.Send();
  }
  const std::string transcript = test::readFile(dir.path() / "smtp.log");
  // The three-line greeting must appear whole. MAIL FROM must directly follow the final "250 "
  // line, which shows every continuation line was read before the next command went out.
  EXPECT_NE(transcript.find("220-a greeting\r\n220-of three lines\r\n220 "), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("250-first line\r\n250-second line\r\n250 HELO accepted\r\nMAIL FROM:<fax@example.test>"),
            std::string::npos)
      << transcript;
  EXPECT_TRUE(fs::exists(peer.Message(0)));
}

// A server whose greeting never ends: it sends "220-" lines, Pause apart,
// until Limit lines or until the client hangs up, then "220 " and closes.
// Sent() is how many it sent.
class EndlessGreeting {
 public:
  // port_ is passed to listenLoopback, and Server() reads it later. The thread serves a single
  // connection. If the destructor shuts the listener before any client connects, accept fails and
  // the thread returns.
  EndlessGreeting(int Limit, std::chrono::milliseconds Pause) {
    listener_ = test::listenLoopback(port_);
    thread_ = std::thread([this, Limit, Pause] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Each line is 81 bytes: 19 of prefix, 60 'x' and CRLF.
      const std::string line = "220-still greeting " + std::string(60, 'x') + "\r\n";
      // A short or failed send ends the loop once the client has hung up. MSG_NOSIGNAL turns a
      // write to a closed peer into an error return instead of SIGPIPE.
      while (sent_ < Limit && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        ++sent_;
        if (Pause.count() > 0) std::this_thread::sleep_for(Pause);
      }
      ::send(fd, "220 at last\r\n", 13, MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  // Shutting the listener down wakes an accept that is still waiting, so join cannot hang. The
  // descriptor is closed only after the thread has finished with it.
  ~EndlessGreeting() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int Sent() const { return sent_; }

 private:
  int port_ = 0;
  int listener_ = -1;
  // Atomic because the server thread increments it while the test thread may read Sent().
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// A greeting of endless continuation lines, fast or trickled, ends the
// session with an error: the reply is neither gathered without bound nor
// waited for longer than the time-out.
TEST(SmtpClient, AReplyThatNeverEndsIsRefused) {
  const struct {
    const char* name;
    int limit;
    std::chrono::milliseconds pause;
    const char* error;
  } cases[] = {{"flooded", 200000, 0ms, "Reply of more than 100 lines"},
               {"trickled", 40, 250ms, "timed out"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmsMessage message;
    Fill(message);
    // smtp is declared after message and peer, so it is destroyed first; the message it points to
    // outlives it.
    EndlessGreeting peer(c.limit, c.pause);
    TmsSMTP smtp;
    smtp.SetWinsockLoaded(true);
    smtp.Server = peer.Server();
    smtp.MailMessage = &message;
    smtp.SetTimeOut(2);
    try {
      smtp.Send();
      ADD_FAILURE() << "sent";
    } catch (const ESocketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_FALSE(smtp.Connected());
    // This bounds the reply kept: 100 lines of up to 100 bytes gives 10000. The 81-byte lines here
    // reach 8100 at 100 lines.
    EXPECT_LE(smtp.LastReply().size(), 100u * 100u);
  }
}

// Without a MailMessage, Send throws EMessageError numbered kMailMessageUnassigned. A message with
// a recipient but no sender also throws, and no connection stays open.
TEST(SmtpClient, MissingMessageOrSenderIsRefusedBeforeSending) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  TmsSMTP smtp;
  smtp.SetWinsockLoaded(true);
  smtp.Server = peer.Server();
  try {
    smtp.Send();
    ADD_FAILURE() << "no error";
  } catch (const EMessageError& e) {
    EXPECT_EQ(e.Number(), kMailMessageUnassigned);
  }
  TmsMessage message;
  message.Recipients().AddAddress("ann@example.test", "Ann");
  smtp.MailMessage = &message;
  EXPECT_THROW(smtp.Send(), EMessageError);
  EXPECT_FALSE(smtp.Connected());
}

// Postfix's smtp-sink dumps what it receives (with LF line ends, after
// header lines of its own).  Its programs come from the postfix package,
// which scripts/setup unpacks without installing it.
TEST(SmtpClient, PostfixSmtpSinkReceivesTheMessage) {
  const fs::path bin = test::PostfixTools();
  // Everything below needs the directory of the unpacked Postfix programs.
  QP_REQUIRE_PEER(!bin.empty(), "Postfix's smtp-sink");
  test::TempDir dir;
  // smtp-sink runs as "nobody" (-u) and writes its dumps into this directory (-d), so the
  // directory must be writable by everyone. The trailing "10" is smtp-sink's listen backlog.
  fs::permissions(dir.path(), fs::perms::all);
  const int port = test::reserveLoopbackPort();
  test::ChildProcess sink({(bin / "smtp-sink").string(), "-u", "nobody", "-d", (dir.path() / "dump").string(),
                           "127.0.0.1:" + std::to_string(port), "10"},
                          {"LD_LIBRARY_PATH=" + (bin.parent_path() / "lib" / "postfix").string()});
  ASSERT_TRUE(test::waitForPort(port)) << sink.output();
  TmsMessage message;
  Fill(message);
  Attach(message, "fax.pdf", Binary(3000));
  TmsSMTP smtp;
  smtp.SetWinsockLoaded(true);
  smtp.Server = "127.0.0.1:" + std::to_string(port);
  smtp.MailMessage = &message;
  smtp.Send();
  EXPECT_EQ(message.Recipients()[0].Status(), "Sent");
  std::string dumped;
  // Polls every 50 ms, for up to 30 s, until a dump file has content; the sink may write it after
  // Send has returned.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       dumped.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& entry : fs::directory_iterator(dir.path())) dumped = test::readFile(entry.path());
    if (dumped.empty()) std::this_thread::sleep_for(50ms);
  }
  std::string expected = SameBoundaries(Unstuffed(Composed(message)));
  // The dump uses LF line ends, so the expected text is converted to match.
  expected = std::regex_replace(expected, std::regex("\r\n"), "\n");
  // Skips smtp-sink's own header lines. The message starts at its From header, and start + 1 steps
  // past the preceding line feed.
  const std::size_t start = dumped.find("\nFrom:     ");
  ASSERT_NE(start, std::string::npos) << dumped;
  // smtp-sink ends each dump with an empty line of its own.
  EXPECT_EQ(SameBoundaries(dumped.substr(start + 1)), expected + "\n");
}

}  // namespace
}  // namespace qp
