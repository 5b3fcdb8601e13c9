// The fax engines against the spandsp fax peer: a 10-page fine-resolution
// fax received from spandsp's T.30 terminal and the same pages sent back to
// it, over spandsp's software Class 1 modem at 14,400 bit/s (V.17), at the
// line's real pace and with the peer's time running twice as fast (our
// engines keep their own pauses and time-outs in real time).  For each run:
// the session time against the theoretical line time of the page data at
// 14,400 bit/s, and the CPU our process (engine, port threads) used, per
// page and as a share of the call.  Prints one table.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/fax/QkFax.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/ComPort.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace qp::comm;
using namespace std::chrono_literals;

constexpr int kPages = 10;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
  const char* what;
  double speed = 1;
  bool ok = false;
  long bytes = 0;
  double session = 0;
  double cpu = 0;
};

long PageBytes(const std::string& qkf) {
  QkfReader reader;
  if (reader.Open(qkf) != 0) return 0;
  long total = 0;
  for (int page = 1; page <= reader.header().pageCount; ++page) {
    QkfPageHeader header;
    if (reader.PageHeader(page, header) == 0) total += header.dataLength;
  }
  return total;
}

void Print(const Result& r) {
  double line = r.bytes * 8.0 / 14400.0;
  double call = r.session * r.speed;  // the call's duration on the line
  std::printf("| %-8s | %5.1fx | %-4s | %8ld | %9.1f | %9.1f | %6.2f | %9.1f | %6.3f %% |\n", r.what,
              r.speed, r.ok ? "ok" : "FAIL", r.bytes, line, r.session,
              line > 0 ? r.session * r.speed / line : 0.0, r.cpu * 1000 / kPages,
              call > 0 ? 100.0 * r.cpu / r.session : 0.0);
}

Result Receive(const fs::path& dir, const fs::path& tiff, double speed, std::string& qkf) {
  Result r{"receive", speed};
  qp::test::TempMachineRoot root;
  fs::create_directories(root.path() / "com");
  qp::test::FaxPeerProcess peer({"--send", tiff.string(), "--ring-ms", "500", "--timeout", "900",
                                 "--speed", std::to_string(speed)});
  if (!peer.Ready()) return r;
  fs::create_symlink(peer.Pty(0), root.path() / "com" / "COM7");
  TQkComPort port;
  port.SetComNumber(7);
  port.SetPromptForPort(false);
  TQkReceiveFax fax;
  qp::test::FaxEventLog events;
  events.Attach(fax);
  fax.SetComPort(&port);
  fax.SetStationID("BENCH RX");
  fax.SetFaxClass(TFaxClass::fcClass1);
  fax.SetDesiredBPS(14400);
  fax.SetOneFax(true);
  fax.SetExitOnError(true);
  fax.SetDestinationDir(dir.string());
  double cpu0 = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  fax.StartReceive();
  bool done = qp::test::PumpUntil([&] { return events.finished.load(); }, 400s);
  r.session = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = CpuSeconds() - cpu0;
  r.ok = done && events.finishCode == 0 && !events.names.empty();
  if (!events.names.empty()) {
    qkf = events.names.front();
    r.bytes = PageBytes(qkf);
  }
  return r;
}

Result Send(const fs::path& dir, const std::string& qkf, double speed) {
  Result r{"send", speed};
  qp::test::TempMachineRoot root;
  fs::create_directories(root.path() / "com");
  qp::test::FaxPeerProcess peer({"--receive", (dir / "back.tif").string(), "--timeout", "900",
                                 "--speed", std::to_string(speed)});
  if (!peer.Ready()) return r;
  fs::create_symlink(peer.Pty(0), root.path() / "com" / "COM8");
  TQkComPort port;
  port.SetComNumber(8);
  port.SetPromptForPort(false);
  TQkSendFax fax;
  qp::test::FaxEventLog events;
  events.Attach(fax);
  fax.SetComPort(&port);
  fax.SetStationID("BENCH TX");
  fax.SetFaxClass(TFaxClass::fcClass1);
  fax.SetDesiredBPS(14400);
  fax.SetExitOnError(true);
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile(qkf);
  r.bytes = PageBytes(qkf);
  double cpu0 = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  fax.StartSend();
  bool done = qp::test::PumpUntil([&] { return events.finished.load(); }, 400s);
  r.session = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = CpuSeconds() - cpu0;
  r.ok = done && events.finishCode == 0;
  return r;
}

}  // namespace

int main() {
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
  std::printf("Fax engines against spandsp: %d fine pages at 14,400 bit/s (V.17), Class 1\n",
              kPages);
  std::printf("| run      | peer   | ok   | data (B) | line (s)  | session s | ratio  | CPU ms/pg | CPU/call  |\n");
  std::printf("|----------|--------|------|----------|-----------|-----------|--------|-----------|-----------|\n");
  for (double speed : {1.0, 2.0}) {
    std::string qkf;
    Result rx = Receive(dir.path(), tiff, speed, qkf);
    Print(rx);
    std::fflush(stdout);
    if (qkf.empty() || !rx.ok) continue;
    Print(Send(dir.path(), qkf, speed));
    std::fflush(stdout);
  }
  std::printf("ratio: the call's duration on the line over the line time of the page data;\n"
              "the rest is the T.30 handshakes (training, post-page frames) and page starts.\n");
  return 0;
}
