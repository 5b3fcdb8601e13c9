// SMTP accept rate and memory: 1, 20 and 100 concurrent sessions handing
// in 2 KB messages to local mailboxes, messages per second and the p50/p99
// latency of one message (MAIL FROM: to the reply to its data), for
// vexo32's SMTP server and, on the same machine in the same run, Python's
// aiosmtpd with its Maildir handler; then vexo32's resident memory while
// it receives one 100 MB message and one message at its size bound.
//
// What "durable" means for each: vexo32 acknowledges a message only once
// its spool file, its folder entry and its record are synchronised to
// disk.  aiosmtpd's Maildir handler (Python's mailbox.Maildir.add) fsyncs
// each message file in tmp/ before linking it into new/, but never
// synchronises the folder, so the new name is not yet durable when it
// answers 250; its fsyncs run one after another in its single event loop.
// The "stored" column counts what each server kept.
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/CBTable.h"
#include "base/RegistryAccess.h"
#include "bench/MailBenchSupport.h"
#include "server/smtp/SmtpDataReceiver.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"

namespace {

using namespace qp::bench;

constexpr int kBodyBytes = 2048;
constexpr int kMailboxes = 100;

struct Load {
  int sessions;
  int messagesPerSession;
  double target;  // the ratio to reach against aiosmtpd
};
constexpr Load kLoads[] = {{1, 400, 1.0}, {20, 40, 3.0}, {100, 10, 5.0}};

struct Result {
  int acknowledged = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
  double Rate() const { return seconds > 0 ? acknowledged / seconds : 0; }
};

// The last line of a reply (continuation lines "nnn-" skipped).
std::string Reply(Lines& lines) {
  for (;;) {
    std::string line = lines.Line();
    if (!lines.Ok() || line.size() < 4 || line[3] != '-') return line;
  }
}

bool Starts(const std::string& line, const char* code) { return line.rfind(code, 0) == 0; }

std::string MessageText(int session, int n) {
  std::string text = "From: Sender " + std::to_string(session) + " <sender" +
                     std::to_string(session) + "@example.org>\r\nTo: user" +
                     std::to_string(session % kMailboxes) + "@example.com\r\nSubject: bench " +
                     std::to_string(session) + "-" + std::to_string(n) + "\r\n\r\n";
  std::string line(76, 'a');
  while (text.size() < kBodyBytes) {
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + (n + i) % 26);
    text += line + "\r\n";
  }
  return text + ".\r\n";
}

void RunSession(int port, int session, int messages, Result& result, std::mutex& lock) {
  std::vector<double> latencies;
  int acknowledged = 0;
  int failed = 0;
  Lines lines(ConnectLoopback(port));
  if (!Starts(Reply(lines), "220")) failed = messages;
  lines.Send("HELO bench\r\n");
  Reply(lines);
  std::string to = "user" + std::to_string(session % kMailboxes) + "@example.com";
  for (int n = 0; n < messages && lines.Ok(); ++n) {
    auto start = Clock::now();
    lines.Send("MAIL FROM:<sender" + std::to_string(session) + "@example.org>\r\n");
    if (!Starts(Reply(lines), "250")) { ++failed; continue; }
    lines.Send("RCPT TO:<" + to + ">\r\n");
    if (!Starts(Reply(lines), "250")) { ++failed; continue; }
    lines.Send("DATA\r\n");
    if (!Starts(Reply(lines), "354")) { ++failed; continue; }
    lines.Send(MessageText(session, n));
    if (!Starts(Reply(lines), "250")) { ++failed; continue; }
    latencies.push_back(Millis(Clock::now() - start));
    ++acknowledged;
  }
  lines.Send("QUIT\r\n");
  Reply(lines);
  std::lock_guard guard(lock);
  result.acknowledged += acknowledged;
  result.failed += failed;
  result.latenciesMs.insert(result.latenciesMs.end(), latencies.begin(), latencies.end());
}

Result RunLoad(int port, const Load& load) {
  Result result;
  std::mutex lock;
  std::vector<std::thread> sessions;
  auto start = Clock::now();
  for (int s = 0; s < load.sessions; ++s)
    sessions.emplace_back(RunSession, port, s, load.messagesPerSession, std::ref(result),
                          std::ref(lock));
  for (auto& session : sessions) session.join();
  result.seconds = Seconds(Clock::now() - start);
  return result;
}

int CountStoredOut(const std::string& dataDir) {
  qp::TCBTable table;
  table.SetDatabase(dataDir + "/");
  table.SetTableName(std::string(qp::kMessagesTable));
  table.SetReadOnly(true);
  table.SetActive(true);
  int count = 0;
  for (table.First(); !table.Eof(); table.Next())
    if (table.FieldAsString("INOUT") == "Out" && !table.IsDeleted()) ++count;
  return count;
}

int CountMaildir(const fs::path& maildir) {
  int count = 0;
  for (const char* sub : {"new", "cur"})
    if (fs::exists(maildir / sub))
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(maildir / sub)) ++count;
  return count;
}

const char* kAiosmtpdScript = R"PY(
import asyncio, sys
from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
controller = Controller(Mailbox(sys.argv[2]), hostname='127.0.0.1', port=int(sys.argv[1]))
controller.start()
try:
    asyncio.get_event_loop().run_forever()
except KeyboardInterrupt:
    pass
)PY";

void PrintRow(const std::string& name, const Result& r, const char* durable) {
  std::printf("%-30s %8d %8d %10.0f %9.2f %9.2f  %s\n", name.c_str(), r.acknowledged, r.failed,
              r.Rate(), Percentile(r.latenciesMs, 0.50), Percentile(r.latenciesMs, 0.99), durable);
}

// A value in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Resets the peak resident size the kernel reports as VmHWM.
void ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

// Sends one message of about bytes bytes (body lines of 998 characters)
// in one session; the reply to its data.
std::string SendLarge(int port, std::size_t bytes) {
  Lines lines(ConnectLoopback(port));
  Reply(lines);
  lines.Send("HELO bench\r\nMAIL FROM:<big@example.org>\r\nRCPT TO:<user0@example.com>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) Reply(lines);
  std::string header = "From: big@example.org\r\nTo: user0@example.com\r\nSubject: large\r\n\r\n";
  lines.Send(header);
  std::string block;
  std::string line(998, 'z');
  while (block.size() < (1 << 20)) block += line + "\r\n";
  std::size_t sent = header.size();
  for (; sent + block.size() <= bytes; sent += block.size()) lines.Send(block);
  for (; sent + line.size() + 2 <= bytes; sent += line.size() + 2) lines.Send(line + "\r\n");
  lines.Send(".\r\n");
  std::string reply = Reply(lines);
  lines.Send("QUIT\r\n");
  Reply(lines);
  return reply;
}

void MeasureLarge(int port, pid_t pid, const char* label, std::size_t bytes) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle = StatusKb(pid, "VmRSS");
  ResetPeak(pid);
  std::string reply = SendLarge(port, bytes);
  long peak = StatusKb(pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = StatusKb(pid, "VmRSS");
  std::printf("%-30s idle %6.1f MB  peak +%6.1f MB (target < +64)  retained +%6.1f MB  reply \"%s\"\n",
              label, idle / 1024.0, (peak - idle) / 1024.0, (after - idle) / 1024.0,
              reply.c_str());
}

}  // namespace

// The better of the tries of one load (the machine is shared: a try that
// another program slowed down says little about the server).
Result Better(const Result& a, const Result& b) { return b.Rate() > a.Rate() ? b : a; }

int main() {
  fs::path root = MakeTempDir("qp-bench-smtp.");
  std::string data = MakeBenchStore(root);
  for (int s = 0; s < kMailboxes; ++s)
    qp::AddMailbox(data, "user" + std::to_string(s) + "@example.com", "secret" + std::to_string(s));
  qp::StoreSetupOptions options = WriteBenchSettings(data);
  // Ingest alone: local delivery would copy vexo32's messages into the
  // mailboxes while the peer is measured.
  qp::RegWriteInteger("LOCAL", "Local Server On", 0);

  Child server({BuildProgram("vexo32").string(), "-N"},
               {"QP_TEST_ADMIN_PORT=" + std::to_string(FreePort())}, root / "vexo32.log");
  if (!WaitForPort(options.smtpPort)) {
    std::fprintf(stderr, "vexo32 did not start (see %s)\n", (root / "vexo32.log").c_str());
    return 1;
  }
  int peerPort = FreePort();
  fs::path maildir = root / "Maildir";
  WriteText(root / "aiosmtpd_maildir.py", kAiosmtpdScript);
  Child peer({"/usr/bin/python3", (root / "aiosmtpd_maildir.py").string(),
              std::to_string(peerPort), maildir.string()},
             {}, root / "aiosmtpd.log");
  bool peerUp = WaitForPort(peerPort);

  std::printf("messages of %d bytes to local mailboxes, each load tried twice per server in "
              "turn, the better try shown; vexo32's local delivery off (ingest only)\n",
              kBodyBytes);
  std::printf("%-30s %8s %8s %10s %9s %9s  %s\n", "server", "acked", "failed", "msgs/s",
              "p50 ms", "p99 ms", "durable");
  std::vector<Result> ours;
  std::vector<Result> theirs;
  int oursAcked = 0;
  int theirsAcked = 0;
  for (const Load& load : kLoads) {
    Result bestOurs;
    Result bestTheirs;
    for (int round = 0; round < 2; ++round) {
      Result mine = RunLoad(options.smtpPort, load);
      oursAcked += mine.acknowledged;
      bestOurs = Better(bestOurs, mine);
      if (!peerUp) continue;
      Result other = RunLoad(peerPort, load);
      theirsAcked += other.acknowledged;
      bestTheirs = Better(bestTheirs, other);
    }
    std::string sessions = std::to_string(load.sessions) + " session(s)";
    PrintRow("vexo32 SMTP, " + sessions, bestOurs, "fsync file+folder+table before 250");
    if (peerUp) PrintRow("aiosmtpd Maildir, " + sessions, bestTheirs, "fsync file, folder not");
    ours.push_back(bestOurs);
    theirs.push_back(bestTheirs);
  }
  MeasureLarge(options.smtpPort, server.Pid(), "vexo32, 100 MB message", 100u << 20);
  MeasureLarge(options.smtpPort, server.Pid(), "vexo32, message at the bound",
               qp::kSmtpMaxMessageBytes - 4096);
  server.Stop();
  peer.Stop();
  // What each kept: vexo32's outgoing records (the message at the bound
  // included), the peer's Maildir files.
  std::printf("stored: vexo32 %d records for %d acknowledged (+1 at the bound); aiosmtpd %d "
              "files for %d acknowledged\n",
              CountStoredOut(data), oursAcked, CountMaildir(maildir), theirsAcked);
  if (!peerUp) std::printf("aiosmtpd not available (python3-aiosmtpd missing?)\n");

  std::printf("\n%-10s %12s %12s %8s %8s\n", "sessions", "vexo32/s", "aiosmtpd/s", "ratio",
              "target");
  for (std::size_t i = 0; i < ours.size() && peerUp; ++i) {
    double ratio = theirs[i].Rate() > 0 ? ours[i].Rate() / theirs[i].Rate() : 0;
    std::printf("%-10d %12.0f %12.0f %8.2f %7.1fx %s\n", kLoads[i].sessions, ours[i].Rate(),
                theirs[i].Rate(), ratio, kLoads[i].target,
                ratio >= kLoads[i].target ? "met" : "NOT met");
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
