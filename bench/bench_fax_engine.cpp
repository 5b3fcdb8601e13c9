// The fax engines against the spandsp fax peer: a 10-page fine-resolution
// fax received from spandsp's T.30 terminal and the same pages sent back to
// it, over spandsp's software Class 1 modem at 14,400 bit/s (V.17, no error
// correction).
//
// The measure is a reference call: spandsp's own T.30 sender and receiver
// back to back over audio with the same pages, the same rate and the same
// options, timed in samples (8,000 a second).  That is what a call of these
// pages takes between two standard terminals: the line time of the page
// data plus the T.30 handshakes (answer tone, capabilities, training, the
// post-page exchanges, the disconnect).  Our session runs from the start of
// the component to its finish notification; the call is its part from the
// connection to the finish.  From the frames the peer's terminal saw, each
// run is split into phases: set-up (prepare, ring or dial, up to the
// connection), pre-message (to the confirmation of the training), pages
// (from each confirmation to the sender's post-page frame), post-page (to
// the receiver's answer) and hang-up (from the last answer to the finish).
// The reference is split the same way, seen from the terminal in the peer's
// role.  CPU is what our process (engine and port threads) used.
//
// Runs at the line's real pace, and with the page data compressed: the
// peer runs its line twice as fast while a page's data is on it, so that our
// side has to keep up with 28,800 bit/s.  The rest of the call cannot be
// compressed honestly: our side keeps T.30's windows (the turnarounds, the
// 75 ms between a DCS and its training check) by the clock, and on a faster
// line its fixed pauses would simply come too late, so the compressed run
// shows the same line time and a shorter wall time.  "--speed X" (repeated)
// picks the page speeds to run.  Prints one table.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "comm/fax/QkFax.h"
#include "comm/serial/ComPort.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace qp::comm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 10;
constexpr double kLineBps = 14400;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- what the peer's terminal saw ------------------------------------------------

// One event or frame of the peer's result file, at its time on the line.
struct LineItem {
  std::string kind;  // "connect", "end", "page" or a frame type ("CFR", "MPS", ...)
  int end = -1;      // the peer end that saw it
  double ms = 0;     // on the line
  double wall = -1;  // on the peer's wall clock (events only)
};

std::string ValueOf(const std::string& line, const std::string& key) {
  std::size_t at = line.rfind(key + "=", 0) == 0 ? 0 : line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at = line.find('=', at) + 1;
  return line.substr(at, line.find(' ', at) - at);
}

std::vector<LineItem> ReadLineItems(const fs::path& file) {
  std::vector<LineItem> items;
  std::istringstream in(fs::exists(file) ? qp::test::readFile(file) : std::string());
  std::string line;
  while (std::getline(in, line)) {
    bool frame = line.rfind("frame ", 0) == 0;
    if (!frame && line.rfind("event=", 0) != 0) continue;
    LineItem item;
    item.kind = frame ? ValueOf(line, "type") : ValueOf(line, "event");
    item.end = std::atoi(ValueOf(line, "end").c_str());
    item.ms = std::atof(ValueOf(line, "ms").c_str());
    std::string wall = ValueOf(line, "wall");
    if (!wall.empty()) item.wall = std::atof(wall.c_str());
    items.push_back(item);
  }
  return items;
}

// Where the time of a call went, in seconds on the line.
struct Phases {
  double setup = 0, premessage = 0, pages = 0, postpage = 0, hangup = 0, silent = 0;
};

// Splits a call by the signals on the line: a page is the sender's first
// signal after a confirmation (CFR) or after the answer (MCF) to MPS.  From startMs
// (our start) to the connection is set-up; to the first page pre-message;
// between pages post-page; from the last page to finishMs (our finish, or
// the reference's end) hang-up.  Silent is the time in the call when
// neither end sent anything.
Phases SplitCall(const std::vector<LineItem>& items, int sender, double startMs, double finishMs) {
  Phases p;
  double connect = -1, pageStart = 0, pageEnd = -1, bothOffSince = -1;
  bool on[2] = {false, false}, expectPage = false, inPage = false, morePages = false;
  for (const LineItem& item : items) {
    if (item.kind == "connect" && connect < 0) {
      connect = bothOffSince = item.ms;
      p.setup = (connect - startMs) / 1000;
      continue;
    }
    if (connect < 0) continue;
    if (item.kind == "end" && bothOffSince >= 0 && !on[0] && !on[1]) {
      p.silent += (item.ms - bothOffSince) / 1000;
      bothOffSince = -1;
    }
    // A page follows a confirmed training, and a page answer after MPS.
    if (item.kind == "MPS" || item.kind == "EOP" || item.kind == "EOM") morePages = item.kind == "MPS";
    if (item.kind == "CFR" || (item.kind == "MCF" && morePages)) expectPage = true;
    bool isOn = item.kind == "on", isOff = item.kind == "off";
    if ((!isOn && !isOff) || item.end < 0 || item.end > 1) continue;
    if (isOn && !on[0] && !on[1] && bothOffSince >= 0) p.silent += (item.ms - bothOffSince) / 1000;
    on[item.end] = isOn;
    if (!on[0] && !on[1]) bothOffSince = item.ms;
    if (item.end != sender) continue;
    if (isOn && expectPage) {
      (pageEnd < 0 ? p.premessage : p.postpage) += (item.ms - (pageEnd < 0 ? connect : pageEnd)) / 1000;
      pageStart = item.ms;
      expectPage = false;
      inPage = true;
    } else if (isOff && inPage) {
      p.pages += (item.ms - pageStart) / 1000;
      pageEnd = item.ms;
      inPage = false;
    }
  }
  if (pageEnd >= 0) p.hangup = (finishMs - pageEnd) / 1000;
  return p;
}

// The line time at a moment of the peer's wall clock: the line runs at the
// wall's pace except while a page is compressed, and the wall moments asked
// for (our start and finish) lie outside pages.
double LineAt(const std::vector<LineItem>& items, double wallMs) {
  double line = wallMs;
  for (const LineItem& item : items)
    if (item.wall >= 0 && item.wall <= wallMs) line = item.ms + (wallMs - item.wall);
  return line;
}

// The engine's last status follows its finish notification: served so that
// the engine does not wait for an answer in vain.
void ServeLastNotifications() {
  qp::test::PumpUntil([] { return false; }, 300ms);
}

// --- runs -------------------------------------------------------------------------

struct Row {
  std::string what;
  double speed = 1;  // of the pages on the line
  bool ok = false;
  long bytes = 0;
  double wall = 0;     // seconds, start to finish
  double session = 0;  // line seconds, start to finish
  double call = 0;     // line seconds, connection to finish
  double cpu = 0;
  Phases phases;
};

// The page data on the line, as the peer's terminal at end counted it
// after each page (fill and all).
long LinePageBytes(const fs::path& result, int end) {
  std::istringstream in(fs::exists(result) ? qp::test::readFile(result) : std::string());
  std::string prefix = "event=page end=" + std::to_string(end) + " ";
  long bytes = 0;
  for (std::string text; std::getline(in, text);)
    if (text.rfind(prefix, 0) == 0) bytes += std::atol(ValueOf(text, "bytes").c_str());
  return bytes;
}

// The reference call in simulated time (end 0 receives, end 1 sends).
struct Reference {
  bool ok = false;
  double seconds = 0;
  long bytes = 0;
  Phases phases;
};

Reference RunReference(const fs::path& dir, const fs::path& tiff) {
  Reference ref;
  fs::path result = dir / "reference.txt";
  std::string cmd = qp::test::programPath("fax_peer").string() + " --reference --send '" +
                    tiff.string() + "' --receive '" + (dir / "reference.tif").string() +
                    "' --frames --timeout 900 --result '" + result.string() + "'";
  qp::test::CommandResult run = qp::test::runCommand(cmd);
  std::size_t at = run.output.find("REFERENCE ");
  if (run.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "bench_fax_engine: the reference call failed: %s\n", run.output.c_str());
    return ref;
  }
  std::string line = run.output.substr(at + 10);
  ref.seconds = std::atof(ValueOf(line, "call_ms").c_str()) / 1000;
  std::vector<LineItem> items = ReadLineItems(result);
  ref.phases = SplitCall(items, 1, 0, ref.seconds * 1000);
  ref.bytes = LinePageBytes(result, 0);
  ref.ok = true;
  return ref;
}

// A peer for one run, with the wall time at which its line time began.
struct PeerRun {
  qp::test::FaxPeerProcess peer;
  Clock::time_point lineZero;
  explicit PeerRun(std::vector<std::string> args)
      : peer(std::move(args)), lineZero(Clock::now()) {}
};

// Fills the row's call and phases from the peer's result file.
void SplitRun(Row& r, const fs::path& result, int sender, Clock::time_point lineZero,
              Clock::time_point start, Clock::time_point finish) {
  std::vector<LineItem> items = ReadLineItems(result);
  double startMs = LineAt(items, Seconds(start - lineZero) * 1000);
  double finishMs = LineAt(items, Seconds(finish - lineZero) * 1000);
  r.phases = SplitCall(items, sender, startMs, finishMs);
  r.session = (finishMs - startMs) / 1000;
  r.call = r.session - r.phases.setup;
}

void ReportFailure(const Row& r, bool done, const qp::test::FaxEventLog& events) {
  if (r.ok) return;
  std::string errors;
  for (std::int32_t code : events.errors) {
    errors += ' ';
    errors += std::to_string(code);
  }
  std::fprintf(stderr, "bench_fax_engine: %s at page speed %.1f failed: %s, errors:%s\n",
               r.what.c_str(), r.speed, done ? "finished" : "no finish in time",
               errors.empty() ? " none" : errors.c_str());
}

std::vector<std::string> PeerArgs(std::vector<std::string> args, const fs::path& result,
                                  double speed) {
  args.insert(args.end(), {"--result", result.string(), "--frames", "--timeout", "900",
                           "--page-speed", std::to_string(speed)});
  return args;
}

// A serial port on COM<number> of a fresh machine root, joined to the
// peer's modem.
struct PeerPort {
  PeerPort(const PeerRun& run, int number) {
    fs::create_directories(root.path() / "com");
    fs::create_symlink(run.peer.Pty(0), root.path() / "com" / ("COM" + std::to_string(number)));
    port.SetComNumber(static_cast<std::uint16_t>(number));
    port.SetPromptForPort(false);
  }
  qp::test::TempMachineRoot root;
  TQkComPort port;
};

// The settings both ends of the benchmark share.
void Configure(TQkCustomAbstractFax& fax, TQkComPort& port, const std::string& stationId) {
  fax.SetComPort(&port);
  fax.SetStationID(stationId);
  fax.SetFaxClass(TFaxClass::fcClass1);
  fax.SetDesiredBPS(14400);
  fax.SetExitOnError(true);
}

// Runs one session from start to its finish: wall time and CPU into r;
// whether it finished in time.
template <class StartSession>
bool TimeSession(Row& r, qp::test::FaxEventLog& events, StartSession startSession,
                 Clock::time_point& start, Clock::time_point& finish) {
  double cpu0 = CpuSeconds();
  start = Clock::now();
  startSession();
  bool done = qp::test::PumpUntil([&] { return events.finished.load(); }, 400s);
  finish = Clock::now();
  ServeLastNotifications();
  r.wall = Seconds(finish - start);
  r.cpu = CpuSeconds() - cpu0;
  return done;
}

Row Receive(const fs::path& dir, const fs::path& tiff, double speed, std::string& qkf) {
  Row r;
  r.what = "receive";
  r.speed = speed;
  fs::path result = dir / ("receive-" + std::to_string(speed) + ".txt");
  PeerRun run(PeerArgs({"--send", tiff.string(), "--ring-ms", "500", "--delay-ms", "0"}, result,
                       speed));
  if (!run.peer.Ready()) return r;
  PeerPort line(run, 7);
  TQkReceiveFax fax;
  qp::test::FaxEventLog events;
  events.Attach(fax);
  Configure(fax, line.port, "BENCH RX");
  fax.SetOneFax(true);
  fax.SetDestinationDir(dir.string());
  Clock::time_point start, finish;
  bool done = TimeSession(r, events, [&] { fax.StartReceive(); }, start, finish);
  r.ok = done && events.finishCode == 0 && !events.names.empty();
  ReportFailure(r, done, events);
  if (!events.names.empty()) qkf = events.names.front();
  run.peer.WaitEnd(10s);
  SplitRun(r, result, 1, run.lineZero, start, finish);  // the terminal sends
  r.bytes = LinePageBytes(result, 1);
  return r;
}

Row Send(const fs::path& dir, const std::string& qkf, double speed) {
  Row r;
  r.what = "send";
  r.speed = speed;
  fs::path result = dir / ("send-" + std::to_string(speed) + ".txt");
  PeerRun run(PeerArgs({"--receive", (dir / "back.tif").string()}, result, speed));
  if (!run.peer.Ready()) return r;
  PeerPort line(run, 8);
  TQkSendFax fax;
  qp::test::FaxEventLog events;
  events.Attach(fax);
  Configure(fax, line.port, "BENCH TX");
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile(qkf);
  Clock::time_point start, finish;
  bool done = TimeSession(r, events, [&] { fax.StartSend(); }, start, finish);
  r.ok = done && events.finishCode == 0;
  ReportFailure(r, done, events);
  run.peer.WaitEnd(10s);
  SplitRun(r, result, 0, run.lineZero, start, finish);  // our modem sends
  r.bytes = LinePageBytes(result, 1);
  return r;
}

void PrintRow(const Row& r, double reference) {
  double line = r.bytes * 8.0 / kLineBps;
  auto ratio = [&](double v) { return reference > 0 ? v / reference : 0.0; };
  char cpuPage[16] = "-", cpuShare[16] = "-", wall[16] = "-";
  if (r.wall > 0) {
    std::snprintf(wall, sizeof wall, "%.1f", r.wall);
    std::snprintf(cpuPage, sizeof cpuPage, "%.0f", r.cpu * 1000 / kPages);
    std::snprintf(cpuShare, sizeof cpuShare, "%.2f %%", 100.0 * r.cpu / r.wall);
  }
  const Phases& p = r.phases;
  std::printf("| %-9s | %3.1fx | %-4s | %6ld | %4.1f | %5s | %5.1f | %5.1f | %5.3f | %5.3f | "
              "%4.1f | %4.1f | %4.1f | %4.1f | %4.1f | %4.1f | %4s | %6s |\n",
              r.what.c_str(), r.speed, r.ok ? "ok" : "FAIL", r.bytes, line, wall, r.session,
              r.call, ratio(r.session), ratio(r.call), p.setup, p.premessage, p.pages, p.postpage,
              p.hangup, p.silent, cpuPage, cpuShare);
}

Row ReferenceRow(const Reference& ref) {
  Row r;
  r.what = "reference";
  r.ok = ref.ok;
  r.bytes = ref.bytes;
  r.session = r.call = ref.seconds;
  r.wall = 0;
  r.phases = ref.phases;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // "--speed X" (repeatable) runs only those peer clocks.
  std::vector<double> speeds;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--speed") speeds.push_back(std::atof(argv[++i]));
  if (speeds.empty()) speeds = {1.0, 2.0};
  // The peer is found in the build tree this program belongs to, wherever
  // it is started from.
  setenv("QP_BUILD_DIR", fs::read_symlink("/proc/self/exe").parent_path().parent_path().c_str(), 1);
  if (!qp::test::FaxPeerProcess::Available()) {
    std::printf("bench_fax_engine: fax_peer not built (no libspandsp)\n");
    return 0;
  }
  qp::test::TempDir dir;
  std::vector<fs::path> pbms;
  std::string text;
  for (int line = 0; line < 24; ++line) text += "Line " + std::to_string(line) + " of a page. ";
  for (int i = 1; i <= kPages; ++i) {
    fs::path pbm = dir.path() / ("page-" + std::to_string(i) + ".pbm");
    qp::test::MakeTextPage(pbm, "PAGE " + std::to_string(i) + " " + text.substr(0, 60), 1728,
                           2200, 40, 100);
    pbms.push_back(pbm);
  }
  fs::path tiff = dir.path() / "ten.tif";
  if (!qp::test::MakeTiffFax(pbms, true, tiff)) {
    std::printf("bench_fax_engine: cannot make the TIFF (netpbm, libtiff-tools)\n");
    return 1;
  }
  Reference ref = RunReference(dir.path(), tiff);
  std::printf("Fax engines against spandsp: %d fine pages at 14,400 bit/s (V.17), Class 1, "
              "no ECM\n",
              kPages);
  std::printf(
      "| run       | page | ok   | data   | line | wall  | sess- | call  | sess/ | call/ | set- "
      "| pre- | pages| post-| hang | sil- | CPU  | CPU/   |\n"
      "|           | speed|      | bytes  | s    | s     | ion s | s     | ref   | ref   | up s "
      "| msg s| s    | pg s | up s | ent s| ms/pg| wall   |\n"
      "|-----------|------|------|--------|------|-------|-------|-------|-------|-------|------"
      "|------|------|------|------|------|------|--------|\n");
  PrintRow(ReferenceRow(ref), ref.seconds);
  for (double speed : speeds) {
    std::string qkf;
    Row rx = Receive(dir.path(), tiff, speed, qkf);
    PrintRow(rx, ref.seconds);
    std::fflush(stdout);
    if (qkf.empty() || !rx.ok) continue;
    PrintRow(Send(dir.path(), qkf, speed), ref.seconds);
    std::fflush(stdout);
  }
  std::printf(
      "data bytes: the page data on the line as spandsp's terminal counted it (fill included).  "
      "line: those\nbytes at 14,400 bit/s.  reference: spandsp's sender to its receiver, the "
      "same pages\nand options, in simulated time.  wall: our session on the clock; the other "
      "times are on the\nline (session = set-up + call).  Page speed 2: the peer runs the line "
      "twice as fast while\npage data is on it (the rest stays real time: our side keeps T.30's "
      "windows by the clock).\nTarget: session/ref and call/ref <= 1.05, CPU/wall < 1 %%.\n");
  return 0;
}
