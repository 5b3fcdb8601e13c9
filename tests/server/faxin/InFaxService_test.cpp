// The incoming-fax service inside the real vexo32 -N: the spandsp fax peer
// on a pseudo-terminal that "Fax Port" names through the machine root's COM
// map, a modem record in QKMODEM.INI, "FAXINSRV START" on the admin port.
// The peer calls twice and sends a 3-page fax each time; both arrive as
// mail from "faxserver" in the "Incoming Fax Email" mailbox, each with its
// own QKF file, collected over POP3 by curl; the pages decode to the pages
// sent, and "Fax Auto Print" made a PDF of each.  STATE follows the service;
// STOP and the schedule server's pass close the port within a bound; the
// start failures leave the service stopped and the port closed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/LogWriter.h"
#include "comm/faxfile/FaxUnpacker.h"
#include "comm/faxfile/QkfFile.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/server/MailServerFixture.h"
#include "tests/server/faxin/PortLock.h"
#include "tests/support/PseudoTerminal.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PortFree;
using test::countLogLines;
using test::eventually;
using test::LineClient;

constexpr const char* kModemRecord =
    "[Index]\r\nSpandsp Class 1=#\r\n[Defaults]\r\n_Entries=1\r\n"
    "[Spandsp Class 1]\r\nInitCmd=ATZ^M\r\nDialCmd=ATDT\r\nDialTerm=^M\r\nDialCancel=^M\r\n"
    "HangupCmd=+++~~~ATH0^M\r\nConfigCmd=ATE1Q0X1V1^M\r\nAnswerCmd=ATA^M\r\nOkMsg=OK\r\n"
    "ConnectMsg=CONNECT\r\nBusyMsg=BUSY\r\nVoiceMsg=VOICE\r\nNoCarrierMsg=NO CARRIER\r\n"
    "NoDialToneMsg=NO DIALTONE\r\nErrorMsg=ERROR\r\nRingMsg=RING\r\nErrorCheckTags=#\r\n"
    "CompressTags=#\r\nLockDTE=TRUE\r\nDefaultBaud=19200\r\n";

class InFaxServiceTest : public ::testing::Test {
 protected:
  InFaxServiceTest() : server({"example.test"}, {{"fax@example.test", "secret"}}) {
    root = std::getenv("QUILLPOST_ROOT");
    fs::create_directories(root / "com");
    fs::create_directories(root / "windows");
    test::writeFile(root / "windows" / "QKMODEM.INI", kModemRecord);
    test::enableLog(kLogFAX);
    server.setInteger("Fax Port", 3);
    server.setString("Fax Modem Type", "Spandsp Class 1");
    server.setString("Incoming Fax Email", "fax@example.test");
    server.setString("Fax Mail Server Address", "127.0.0.1:" + std::to_string(server.smtpPort()));
    server.setString("Local Terminal ID", "QUILLPOST 1");
  }

  // Sends the commands; the reply of a last "STATE" command.  The replies
  // before it (a START that failed says why) are kept in errors.
  std::string Admin(const std::vector<std::string>& commands) {
    LineClient admin(server.adminPort());
    admin.readLine();
    errors.clear();
    for (const auto& command : commands) admin.sendLine(command);
    if (commands.empty() || commands.back().find("STATE") == std::string::npos) return "";
    for (;;) {
      std::string line = admin.readLine(120s).value_or("");
      if (line.empty() || line.rfind("+OK ", 0) == 0) return line;
      errors.push_back(line);
    }
  }
  std::string FaxState() { return Admin({"FAXINSRV STATE"}); }

  void PointCom3At(const std::string& device) {
    fs::remove(root / "com" / "COM3");
    fs::create_symlink(device, root / "com" / "COM3");
  }

  fs::path MakeFax(const std::string& tag, int pages) {
    std::vector<fs::path> pbms;
    for (int i = 1; i <= pages; ++i) {
      fs::path pbm = dir.path() / (tag + "-" + std::to_string(i) + ".pbm");
      EXPECT_TRUE(test::MakeTextPage(pbm, tag + " PAGE " + std::to_string(i), 1728, 400, 50 * i, 30 * i));
      originals.push_back(test::ReadPlainPbm(pbm));
    }
    for (int i = 1; i <= pages; ++i) pbms.push_back(dir.path() / (tag + "-" + std::to_string(i) + ".pbm"));
    fs::path tiff = dir.path() / (tag + ".tif");
    EXPECT_TRUE(test::MakeTiffFax(pbms, false, tiff));
    return tiff;
  }

  // The messages of the mailbox, retrieved over POP3 by curl.
  int PopCount() {
    auto out = test::runCommand("curl -s --max-time 20 -u fax:secret pop3://127.0.0.1:" +
                                std::to_string(server.popPort()) + "/");
    int count = 0;
    for (char c : out.output) count += c == '\n';
    return out.status == 0 ? count : -1;
  }
  fs::path PopMessage(int n) {
    fs::path file = dir.path() / ("mail-" + std::to_string(n) + ".eml");
    auto out = test::runCommand("curl -s --max-time 20 -u fax:secret pop3://127.0.0.1:" +
                                std::to_string(server.popPort()) + "/" + std::to_string(n) + " -o '" +
                                file.string() + "'");
    EXPECT_EQ(out.status, 0) << out.output;
    return file;
  }

  // From, Subject and the attachment's file name of a message; the
  // attachment is written to out.
  std::vector<std::string> Unpack(const fs::path& mail, const fs::path& out) {
    std::string script =
        "import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
        "print(m['From']); print(m['Subject'])\n"
        "for p in m.walk():\n"
        "  if p.get_filename():\n"
        "    open(sys.argv[2],'wb').write(p.get_payload(decode=True)); print(p.get_filename())\n";
    test::writeFile(dir.path() / "unpack.py", script);
    auto res = test::runCommand("/usr/bin/python3 '" + (dir.path() / "unpack.py").string() + "' '" +
                                mail.string() + "' '" + out.string() + "'");
    std::vector<std::string> lines;
    std::istringstream in(res.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::MailServer server;
  std::vector<std::string> errors;
  fs::path root;
  test::TempDir dir;
  std::vector<comm::FaxBitmap> originals;
};

TEST_F(InFaxServiceTest, TwoCallsArriveAsTwoMailsWithTheirOwnFaxFiles) {
  QP_REQUIRE_PEER(test::FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  server.setInteger("Fax Auto Print", 1);
  fs::path tiff = MakeFax("QUILL", 3);
  test::FaxPeerProcess peer({"--send", tiff.string(), "--ident", "SPANDSP 42", "--calls", "2",
                             "--ring-ms", "1000", "--max-rings", "30", "--delay-ms", "8000",
                             "--timeout", "400"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  PointCom3At(peer.Pty(0));
  server.start();

  EXPECT_EQ(FaxState(), "+OK Stoped.");
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Running.");
  EXPECT_FALSE(PortFree(peer.Pty(0)));
  // A second START is refused and changes nothing.
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Running.");
  EXPECT_EQ(errors, std::vector<std::string>{"-ERR START ignored: the Incoming Fax Server is already running."});
  EXPECT_EQ(countLogLines(kLogFAX, "START ignored: the Incoming Fax Server is already running."), 1u);

  ASSERT_TRUE(eventually([this] { return PopCount() == 2; }, 300s))
      << peer.Output() << test::readFile(LogFilePath(kLogFAX, std::chrono::system_clock::now()));
  EXPECT_EQ(FaxState(), "+OK Running.");
  std::set<std::string> names;
  for (int n = 1; n <= 2; ++n) {
    fs::path qkf = dir.path() / ("fax-" + std::to_string(n) + ".qkf");
    auto fields = Unpack(PopMessage(n), qkf);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_NE(fields[0].find("faxserver"), std::string::npos) << fields[0];
    EXPECT_EQ(fields[1], "FAX From SPANDSP 42");
    EXPECT_EQ(fs::path(fields[2]).extension(), ".QKF") << fields[2];
    names.insert(fields[2]);
    comm::QkfFileHeader header;
    ASSERT_EQ(comm::ReadFaxHeader(qkf.string(), header), 0);
    ASSERT_EQ(header.pageCount, 3);
    comm::FaxUnpacker unpacker;
    for (int page = 1; page <= 3; ++page) {
      comm::FaxBitmap got;
      ASSERT_EQ(unpacker.UnpackPageToBitmap(qkf.string(), page, got), 0);
      EXPECT_EQ(test::BitmapDifference(got, originals[page - 1]), 0) << "mail " << n << " page " << page;
    }
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(countLogLines(kLogFAX, "A fax has been received."), 2u);
  EXPECT_EQ(countLogLines(kLogFAX, "Fax sent to: fax@example.test on 127.0.0.1:" +
                                       std::to_string(server.smtpPort())), 2u);
  // Mailed faxes leave the outbox; each was printed into a PDF of 3 pages.
  EXPECT_TRUE(fs::is_empty(server.data() / "Faxes" / "Outbox"));
  EXPECT_TRUE(eventually([] { return countLogLines(kLogFAX, "No default printer: fax ", true) == 2; }, 60s));
  EXPECT_EQ(countLogLines(kLogFAX, "Incoming fax printed."), 0u);
  int pdfs = 0;
  for (const auto& entry : fs::directory_iterator(server.data() / "Faxes" / "Printed")) {
    ++pdfs;
    auto info = test::runCommand("pdfinfo '" + entry.path().string() + "'");
    EXPECT_NE(info.output.find("Pages:           3"), std::string::npos) << info.output;
  }
  EXPECT_EQ(pdfs, 2);

  // The caller has hung up for good; a modem that never rings takes its
  // place for the rest.
  ASSERT_TRUE(peer.WaitEnd(60s));
  test::FaxPeerProcess quiet({"--receive", (dir.path() / "unused.tif").string(), "--timeout", "200"});
  ASSERT_TRUE(quiet.Ready()) << quiet.Output();
  PointCom3At(quiet.Pty(0));
  EXPECT_EQ(Admin({"FAXINSRV STOP", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Running.");
  EXPECT_FALSE(PortFree(quiet.Pty(0)));

  // STOP closes the port within its bound.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Admin({"FAXINSRV STOP", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 35s);
  EXPECT_TRUE(PortFree(quiet.Pty(0)));

  // Started again, the schedule server's pass stops it first.
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Running.");
  Admin({"ISPSRV CHECKNOW"});
  EXPECT_TRUE(eventually([this] { return FaxState() == "+OK Stoped."; }, 40s));
  EXPECT_TRUE(PortFree(quiet.Pty(0)));
}

// The line is free for the next call as soon as the modem has hung up: a
// caller that dials again right after its first fax is answered, and every
// hang-up was answered by the modem.  (The stop's hang-up, with the modem
// there, is checked by the stop tests below.)
TEST_F(InFaxServiceTest, ASecondCallRightAfterTheFirstIsAnswered) {
  QP_REQUIRE_PEER(test::FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  fs::path tiff = MakeFax("AGAIN", 1);
  // The first call waits until the service has set its modem up: a RING
  // in the middle of that would make START fail, however briefly the
  // caller waits between its two calls.
  test::FaxPeerProcess peer({"--send", tiff.string(), "--calls", "2", "--ring-ms", "1000",
                             "--max-rings", "30", "--delay-ms", "500", "--wait-for-dte", "--result",
                             (dir.path() / "calls.txt").string(), "--timeout", "300"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  PointCom3At(peer.Pty(0));
  server.start();
  ASSERT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Running.")
      << testing::PrintToString(errors) << test::recentLog(kLogFAX);
  ASSERT_TRUE(eventually([this] { return PopCount() == 2; }, 200s))
      << peer.Output() << test::recentLog(kLogFAX);
  ASSERT_TRUE(peer.WaitEnd(60s));
  // Both calls ended well at the caller's side.
  std::istringstream results(test::readFile(dir.path() / "calls.txt"));
  int good = 0;
  for (std::string line; std::getline(results, line);) good += test::ParseResultLine(line)["status"] == "0";
  EXPECT_EQ(good, 2) << test::readFile(dir.path() / "calls.txt");

  EXPECT_EQ(countLogLines(kLogFAX, "A fax has been received."), 2u);
  EXPECT_EQ(countLogLines(kLogFAX, "Fax receive: the modem did not answer", true), 0u) << test::recentLog(kLogFAX);
  EXPECT_EQ(FaxState(), "+OK Running.");
}

TEST_F(InFaxServiceTest, StartFailuresLeaveTheServiceStoppedAndThePortClosed) {
  test::PseudoTerminal pty;
  PointCom3At(pty.SlavePath());
  server.start();
  const std::string prefix = "Error initializing Incoming Fax Server: ";

  server.setString("Fax Modem Type", "");
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(countLogLines(kLogFAX, prefix + "Record not found in database"), 1u);
  // START answers with the line it logged.
  EXPECT_EQ(errors, std::vector<std::string>{"-ERR " + prefix + "Record not found in database"});

  server.setString("Fax Modem Type", "No Such Modem");
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(countLogLines(kLogFAX, prefix + "Record not found in database"), 2u);

  server.setString("Fax Modem Type", "Spandsp Class 1");
  PointCom3At((dir.path() / "no-such-device").string());
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(countLogLines(kLogFAX, prefix, true), 3u);

  // A port another program holds.
  PointCom3At(pty.SlavePath());
  int holder = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(countLogLines(kLogFAX, prefix, true), 4u);
  ::close(holder);

  // A port with no modem behind it: the session cannot start, the port
  // is closed again.
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(countLogLines(kLogFAX, prefix, true), 5u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("-ERR " + prefix, 0), 0u) << errors[0];
  EXPECT_TRUE(PortFree(pty.SlavePath()));
  // STOP when not running does nothing and says nothing.
  EXPECT_EQ(Admin({"FAXINSRV STOP", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_TRUE(errors.empty());
}

// The server stops with the service running, idle (a modem that never
// rings) or in a call (the peer sending a long fax), whether by SIGTERM, by
// the admin command EXIT or after FAXINSRV STOP: the service's thread ends
// before the process does, and the program exits with 0.  A call cut by
// the stop is logged as ended by it, after the engine's failed receive.
enum class StopBy { Signal, Exit, StopCommand };
struct StopCase {
  const char* name;
  bool inCall;
  StopBy by;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class InFaxServiceStopTest : public InFaxServiceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(InFaxServiceStopTest, ServerStopsCleanlyWithTheServiceRunning) {
  QP_REQUIRE_PEER(test::FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  const StopCase& c = GetParam();
  std::vector<std::string> args{"--receive", (dir.path() / "unused.tif").string(), "--wait-for-dte", "--timeout",
                                "300"};
  if (c.inCall)
    args = {"--send", MakeFax("STOP", 3).string(), "--calls", "1", "--ring-ms", "1000",
            "--max-rings", "30", "--wait-for-dte", "--timeout", "300"};
  test::FaxPeerProcess peer(args);
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  PointCom3At(peer.Pty(0));
  server.start();
  ASSERT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Running.")
      << testing::PrintToString(errors) << test::recentLog(kLogFAX);
  if (c.inCall) {
    ASSERT_TRUE(eventually([] { return countLogLines(kLogFAX, "Starting receiving fax.") == 1; }, 120s))
        << peer.Output();
  } else {
    // Stopped once its modem waits for calls, not while START's set-up
    // still talks to it.
    ASSERT_TRUE(eventually([&peer] { return peer.Output().find("the DTE has set its modem up") != std::string::npos; },
                           120s))
        << peer.Output();
  }
  if (c.by == StopBy::StopCommand) {
    EXPECT_EQ(Admin({"FAXINSRV STOP", "FAXINSRV STATE"}), "+OK Stoped.");
  }
  if (c.by == StopBy::Exit) {
    Admin({"EXIT"});
    EXPECT_TRUE(eventually([this] { return !server.running(); }, 60s));
  }
  int status = server.terminate();
  ASSERT_NE(status, -1) << "still running: " << server.lastOutput();
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << ": " << server.lastOutput();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.lastOutput();
  EXPECT_EQ(server.lastOutput().find("AddressSanitizer"), std::string::npos) << server.lastOutput();
  const std::string ended = "Fax call ended: the Incoming Fax Server was stopped.";
  EXPECT_EQ(countLogLines(kLogFAX, ended), c.inCall ? 1u : 0u) << test::recentLog(kLogFAX);
  if (c.inCall) {
    const std::string log = test::recentLog(kLogFAX);
    EXPECT_LT(log.find(ended), log.find("Failure receiving fax.")) << log;
  }
  // The modem waiting for calls answered the stop's hang-up at once.
  if (!c.inCall) {
    EXPECT_EQ(countLogLines(kLogFAX, "Fax receive: the modem did not answer", true), 0u)
        << test::recentLog(kLogFAX);
  }
}

INSTANTIATE_TEST_SUITE_P(
    IdleOrInCall, InFaxServiceStopTest,
    ::testing::Values(StopCase{"IdleBySignal", false, StopBy::Signal}, StopCase{"IdleByExit", false, StopBy::Exit},
                      StopCase{"IdleByStopCommand", false, StopBy::StopCommand},
                      StopCase{"InCallBySignal", true, StopBy::Signal}, StopCase{"InCallByExit", true, StopBy::Exit},
                      StopCase{"InCallByStopCommand", true, StopBy::StopCommand}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The installer's "Fax Port" 0: START says why nothing started, on the
// admin port and in the FAX log.
TEST_F(InFaxServiceTest, FaxPortZeroStartsNothingAndSaysWhy) {
  server.setInteger("Fax Port", 0);
  server.start();
  const std::string why = "Incoming Fax Server not started: \"Fax Port\" is 0 (no fax port is set)";
  EXPECT_EQ(Admin({"FAXINSRV START", "FAXINSRV STATE"}), "+OK Stoped.");
  EXPECT_EQ(errors, std::vector<std::string>{"-ERR " + why});
  EXPECT_EQ(countLogLines(kLogFAX, why), 1u);
  EXPECT_EQ(countLogLines(kLogFAX, "", true), 1u);
}

}  // namespace
}  // namespace qp
