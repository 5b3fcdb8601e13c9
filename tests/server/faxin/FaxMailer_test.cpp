// The fax mailer against a small SMTP stand-in: the mail's sender,
// recipient and subject, the recipient's default, and what happens to a
// fax whose mail the server could not take or refused (it stays in the
// outbox, is tried again with the next fax and at the next start, and its
// file goes only once the mail was accepted).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "comm/faxfile/QkfFile.h"
#include "tests/comm/faxfile/FaxTestSupport.h"
#include "server/faxin/FaxMailer.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An SMTP server that takes one session after another and keeps what it
// was given; RCPT gets rcptReply.  A silent one accepts and says nothing.
class SmtpStandIn {
 public:
  explicit SmtpStandIn(std::string rcptReply = "250 ok", bool silent = false)
      : rcptReply_(std::move(rcptReply)), silent_(silent) {
    fd_ = test::listenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  int mails() {
    std::lock_guard guard(lock_);
    return mails_;
  }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, 100) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      Session(client);
      ::close(client);
    }
  }
  void Send(int fd, const std::string& line) {
    std::string out = line + "\r\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void Session(int fd) {
    while (silent_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send(fd, "220 stand-in");
    std::string buffer;
    bool data = false;
    char chunk[4096];
    for (;;) {
      std::size_t at = buffer.find("\r\n");
      if (at == std::string::npos) {
        // A client that stays quiet this long has hung; a stop ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        pollfd watch{fd, POLLIN, 0};
        while (!stop_ && std::chrono::steady_clock::now() < deadline && ::poll(&watch, 1, 100) == 0) {
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 2);
      {
        std::lock_guard guard(lock_);
        lines_.push_back(line);
      }
      if (data) {
        if (line == ".") {
          data = false;
          std::lock_guard guard(lock_);
          ++mails_;
          Send(fd, "250 queued");
        }
        continue;
      }
      std::string verb = line.substr(0, 4);
      if (verb == "RCPT") Send(fd, rcptReply_);
      else if (verb == "DATA") {
        data = true;
        Send(fd, "354 go on");
      } else if (verb == "QUIT") {
        Send(fd, "221 bye");
        return;
      } else Send(fd, "250 ok");
    }
  }

  std::string rcptReply_;
  bool silent_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  int mails_ = 0;
};

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class FaxMailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::enableLog(kLogFAX);
    settings().LocalTerminalID = "OUR STATION";
  }
  void PointAt(int port) { settings().FaxMailServerAddress = "127.0.0.1:" + std::to_string(port); }

  // A received fax of one page in the receive folder.
  ReceivedFax Received(const std::string& name, const std::string& remoteId) {
    std::string file = (dir.path() / name).string();
    comm::QkfWriter writer;
    EXPECT_EQ(writer.Create(file, remoteId), 0);
    EXPECT_EQ(writer.AddPage(0, std::string(64, '\0')), 0);
    EXPECT_EQ(writer.Close(), 0);
    return ReceivedFax{file, remoteId, "OUR STATION"};
  }
  fs::path Outbox() const { return dir.path() / "Outbox"; }

  test::TempMachineRoot root;
  test::TempDir dir;
};

TEST_F(FaxMailerTest, TheMailCarriesTheCallersIdAndGoesToTheDefaultMailbox) {
  SmtpStandIn smtp;
  PointAt(smtp.port());
  TFaxMailer mailer(Outbox().string());
  mailer.Post(Received("FAX1.QKF", "  CALLER 7"));
  mailer.Post(Received("FAX2.QKF", ""));
  ReceivedFax longOwn = Received("FAX3.QKF", " ");
  longOwn.ownId = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters
  mailer.Post(longOwn);
  EXPECT_EQ(mailer.MailQueued(), 3) << test::readFile(LogFilePath(kLogFAX, std::chrono::system_clock::now()));
  auto lines = smtp.lines();
  // The file goes under its own name, without the server's folders.
  EXPECT_TRUE(HasLine(lines, "Content-Disposition: attachment; filename=\"FAX1.QKF\""));
  EXPECT_TRUE(HasLine(lines, "MAIL FROM:<faxserver>"));
  // "Incoming Fax Email" is missing: its default.
  EXPECT_TRUE(HasLine(lines, "RCPT TO:<defaultuser>"));
  EXPECT_TRUE(HasLine(lines, "Subject:  FAX From CALLER 7"));
  EXPECT_TRUE(HasLine(lines, "Subject:  FAX From OUR STATION"));
  EXPECT_TRUE(HasLine(lines, "Subject:  FAX From ABCDEFGHIJKLMNOPQRST"));
  EXPECT_TRUE(fs::is_empty(Outbox()));
  EXPECT_FALSE(fs::exists(dir.path() / "FAX1.QKF"));
}

// "Fax Auto Print" prints each mailed fax with the service's printer: its
// job title, the file's name in the header and the page in the footer, on
// every page.  The pages go to the default printer of the print system;
// only where there is none, or it refuses the job (the reason logged), do
// they go into the "Printed" folder.
TEST_F(FaxMailerTest, AnAutoPrintedFaxGoesToTheDefaultPrinterOrElseIntoThePrintedFolder) {
  test::ensureGuiApplication();
  using test::encodeOurs, test::textPage;
  enum class PrintSystem { DefaultPrinter, PrinterButNoDefault, Unreachable, DefaultRefusing };
  struct Case {
    const char* name;
    PrintSystem system;
    bool onPrinter;
  };
  // One thread prints them all, each with a print system of its own: the
  // default printer is asked for anew for every fax.
  const Case cases[] = {
      {"no print system: the PDF file", PrintSystem::Unreachable, false},
      {"a printer that is not the default is left alone", PrintSystem::PrinterButNoDefault, false},
      {"a default printer takes the job", PrintSystem::DefaultPrinter, true},
      {"a default printer that refuses jobs: the PDF file", PrintSystem::DefaultRefusing, false},
  };
  RegWriteInteger("FAX", "Fax Auto Print", 1);
  SmtpStandIn smtp;
  PointAt(smtp.port());
  int call = 0;
  std::size_t onPrinter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrivateCups cups(c.system != PrintSystem::Unreachable);
    if (c.system != PrintSystem::Unreachable)
      cups.AddPrinter("qptest", c.system == PrintSystem::DefaultPrinter || c.system == PrintSystem::DefaultRefusing);
    if (c.system == PrintSystem::DefaultRefusing) cups.RejectJobs("qptest", "out of paper for today");
    TFaxMailer mailer(Outbox().string());
    const std::string name = "FAXPRINT" + std::to_string(++call);
    const std::string file = (dir.path() / (name + ".QKF")).string();
    comm::QkfWriter writer;
    ASSERT_EQ(writer.Create(file, "CALLER"), 0);
    for (unsigned page = 1; page <= 3; ++page)
      ASSERT_EQ(writer.AddPage(comm::kPageFine, encodeOurs(textPage(1728, 400, 7 + page))), 0);
    ASSERT_EQ(writer.Close(), 0);
    mailer.Post(ReceivedFax{file, "CALLER", "OUR STATION"});
    ASSERT_EQ(mailer.MailQueued(), 1);

    const fs::path pdf = dir.path() / "Printed" / (name + ".pdf");
    const std::string queued = Outbox().string() + "/" + name + ".QKF";
    fs::path printed = pdf;
    if (c.onPrinter) {
      // The job was handed to the spooler before the line was written.
      ASSERT_EQ(test::countLogLines(kLogFAX, "Fax " + queued + " printed on printer qptest"), 1u)
          << test::recentLog(kLogFAX);
      ASSERT_TRUE(cups.WaitForCompletedJobs("qptest", 1)) << cups.CompletedJobs("qptest") << cups.Log();
      EXPECT_FALSE(fs::exists(pdf));
      printed = cups.Output("qptest");
    } else if (c.system == PrintSystem::DefaultRefusing) {
      // Never said to be printed: the refusal with the print system's
      // reason, then the PDF file.
      EXPECT_EQ(test::recentLog(kLogFAX).find(queued + " printed on printer"), std::string::npos)
          << test::recentLog(kLogFAX);
      EXPECT_EQ(test::countLogLines(kLogFAX, "The printer qptest did not take fax " + queued + ": ", true), 1u)
          << test::recentLog(kLogFAX);
      EXPECT_NE(test::recentLog(kLogFAX).find("not accepting jobs"), std::string::npos) << test::recentLog(kLogFAX);
      EXPECT_EQ(test::countLogLines(kLogFAX, "Fax " + queued + " written to " + pdf.string()), 1u)
          << test::recentLog(kLogFAX);
      EXPECT_EQ(test::runCommand("lpstat -W all -o qptest").output, "");
    } else {
      EXPECT_EQ(test::countLogLines(kLogFAX, "No default printer: fax " + queued + " written to " + pdf.string()), 1u);
      if (c.system == PrintSystem::PrinterButNoDefault) {
        EXPECT_EQ(test::runCommand("lpstat -W all -o qptest").output, "");
      }
    }
    // Said to be printed only when the print system took the job.
    if (c.onPrinter) ++onPrinter;
    EXPECT_EQ(test::countLogLines(kLogFAX, "Incoming fax printed."), onPrinter) << test::recentLog(kLogFAX);
    ASSERT_TRUE(fs::exists(printed)) << test::readFile(LogFilePath(kLogFAX, std::chrono::system_clock::now()));
    std::string info = test::runCommand("pdfinfo '" + printed.string() + "'").output;
    EXPECT_NE(info.find("Quillpost Fax Printer"), std::string::npos) << info;
    const std::size_t pages = info.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info;
    EXPECT_EQ(std::stoi(info.substr(pages + 6)), 3) << info;
    for (int page = 1; page <= 3; ++page) {
      const std::string number = std::to_string(page);
      std::string text = test::runCommand("pdftotext -layout -f " + number + " -l " + number + " '" +
                                          printed.string() + "' -").output;
      EXPECT_NE(text.find("FILE: "), std::string::npos) << text;
      EXPECT_NE(text.find(name + ".QKF"), std::string::npos) << text;
      EXPECT_NE(text.find("PAGE: " + number + " of 3"), std::string::npos) << text;
    }
  }
}

TEST_F(FaxMailerTest, EveryCallGetsAFileOfItsOwn) {
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) names.insert(CreateUniqueFaxFile((dir.path() / "Faxes").string()));
  EXPECT_EQ(names.size(), 5u);
  for (const auto& name : names) {
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(fs::path(name).extension(), ".QKF");
  }
}

TEST_F(FaxMailerTest, AFaxWhoseMailWasNotTakenStaysAndIsMailedLater) {
  struct Case {
    const char* name;
    bool serverUp;
    const char* rcptReply;
  };
  for (const Case& c : {Case{"server down", false, ""}, Case{"recipient refused", true, "550 no such user"}}) {
    SCOPED_TRACE(c.name);
    RegWriteString("FAX", "Incoming Fax Email", "fax@example.test");
    std::unique_ptr<SmtpStandIn> refusing;
    if (c.serverUp) {
      refusing = std::make_unique<SmtpStandIn>(c.rcptReply);
      PointAt(refusing->port());
    } else {
      PointAt(test::reserveLoopbackPort());
    }
    std::size_t failures = test::countLogLines(kLogFAX, "Exception while receiving fax: ", true);
    {
      TFaxMailer mailer(Outbox().string());
      mailer.Post(Received(std::string("A-") + c.name + ".QKF", "FIRST"));
      EXPECT_EQ(mailer.MailQueued(), 0);
      EXPECT_EQ(mailer.Waiting(), 1u);
      EXPECT_TRUE(fs::exists(Outbox() / (std::string("A-") + c.name + ".QKF")));
      EXPECT_EQ(test::countLogLines(kLogFAX, "Exception while receiving fax: ", true), failures + 1);

      // The server takes mail again: the next fax brings the first along.
      SmtpStandIn smtp;
      PointAt(smtp.port());
      mailer.Post(Received(std::string("B-") + c.name + ".QKF", "SECOND"));
      EXPECT_EQ(mailer.MailQueued(), 2);
      EXPECT_EQ(smtp.mails(), 2);
      EXPECT_TRUE(fs::is_empty(Outbox()));
    }
  }
}

TEST_F(FaxMailerTest, AServerThatSaysNothingDoesNotHoldTheStop) {
  SmtpStandIn silent("250 ok", true);
  PointAt(silent.port());
  TFaxMailer mailer(Outbox().string());
  mailer.Start();
  mailer.Post(Received("WAITING.QKF", "CALLER"));
  // The mailer has connected and waits for a greeting that never comes.
  ASSERT_TRUE(test::eventually([&] { return silent.accepted() == 1; }));
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(mailer.Stop(30s));
  // Far short of the mailer's 60-second wait for the greeting; the rest is
  // room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_TRUE(fs::exists(Outbox() / "WAITING.QKF"));
}

TEST_F(FaxMailerTest, FaxesLeftInTheOutboxAreMailedWhenTheServiceStarts) {
  fs::create_directories(Outbox());
  ReceivedFax left = Received("LEFT.QKF", "EARLIER CALLER");
  fs::rename(left.file, Outbox() / "LEFT.QKF");
  SmtpStandIn smtp;
  PointAt(smtp.port());
  TFaxMailer mailer(Outbox().string());
  mailer.Start();
  EXPECT_TRUE(test::eventually([&] { return smtp.mails() == 1; }));
  EXPECT_TRUE(test::eventually([&] { return fs::is_empty(Outbox()); }));
  auto lines = smtp.lines();
  EXPECT_TRUE(HasLine(lines, "Subject:  FAX From EARLIER CALLER"));
  EXPECT_TRUE(mailer.Stop(30s));
}

}  // namespace
}  // namespace qp
