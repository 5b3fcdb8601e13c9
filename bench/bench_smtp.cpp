// SMTP accept rate and memory: 1, 20 and 100 concurrent sessions handing
// in 2 KB messages to local mailboxes, messages per second and the p50/p99
// latency of one message (MAIL FROM: to the reply to its data), for
// vexo32's SMTP server and, on the same machine in the same run, Python's
// aiosmtpd with its Maildir handler; then vexo32's resident memory while
// it receives one 100 MB message and one message at its size bound; then
// the greeting latency of vexo32's SMTP and POP3 servers without and with
// a flood of 20,000 idle connections to its admin port (which serves a few
// sessions and turns the rest away), and the server's threads and
// descriptors while the flood is held.
//
// What "durable" means for each: vexo32 acknowledges a message only once
// its spool file, its folder entry and its record are durable: the record,
// its memos and the spool file go into one entry of the table's commit
// journal, made durable by one fdatasync (shared by the sessions that
// commit at the same moment); the table, memo, spool file and folder are
// synced later, at a checkpoint, and a power cut is mended from the
// journal.  aiosmtpd's Maildir handler (Python's mailbox.Maildir.add)
// fsyncs each message file in tmp/ before linking it into new/, but never
// synchronises the folder, so the new name is not yet durable when it
// answers 250; its fsyncs run one after another in its single event loop.
// With 100 sessions Postfix's smtp-sink runs too, as the ceiling: it
// answers every command and stores nothing.  The "stored" line counts what
// each server kept.
//
//   bench_smtp [admin-flood]   (admin-flood: the flood table alone)
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>

#include "base/CBTable.h"
#include "base/RegistryAccess.h"
#include "bench/MailBenchSupport.h"
#include "server/admin/AdminServer.h"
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
// The long single session runs past the points where the commit journal
// is brought up to date in the tables (a checkpoint), so their cost is in
// its rate; the short rounds may fall between them.
constexpr Load kLoads[] = {{1, 400, 1.0}, {1, 3000, 1.0}, {20, 40, 3.0}, {100, 10, 5.0}};

struct Result {
  int acknowledged = 0;
  int failed = 0;
  double seconds = 0;
  int messagesPerSession = 0;  // the round's size
  std::vector<double> latenciesMs;
  double Rate() const { return seconds > 0 ? acknowledged / seconds : 0; }
};

// Every round lasts at least this long, whichever server it measures: a
// round over in a tenth of a second would measure the sessions' start-up.
constexpr double kMinRoundSeconds = 2.0;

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

Result RunRound(int port, int sessionCount, int messagesPerSession) {
  Result result;
  result.messagesPerSession = messagesPerSession;
  std::mutex lock;
  std::vector<std::thread> sessions;
  auto start = Clock::now();
  for (int s = 0; s < sessionCount; ++s)
    sessions.emplace_back(RunSession, port, s, messagesPerSession, std::ref(result), std::ref(lock));
  for (auto& session : sessions) session.join();
  result.seconds = Seconds(Clock::now() - start);
  return result;
}

// The messages per session that make a round of this server last
// kMinRoundSeconds, from a first round of the load's own size (never fewer
// than that size).  The first round's acknowledged messages are added to
// acked, since the server stored them too.
int RoundSize(int port, const Load& load, int& acked) {
  const Result probe = RunRound(port, load.sessions, load.messagesPerSession);
  acked += probe.acknowledged;
  if (probe.seconds >= kMinRoundSeconds || probe.Rate() <= 0) return load.messagesPerSession;
  const double wanted = probe.Rate() * kMinRoundSeconds * 1.1 / load.sessions;
  return std::max(load.messagesPerSession, static_cast<int>(wanted) + 1);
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
  std::printf("%-38s %8d %8d %10.0f %9.2f %9.2f  %s\n", name.c_str(), r.acknowledged, r.failed,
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

// --- the admin port flood ------------------------------------------------------

constexpr int kFloodConnections = 20000;
constexpr int kFloodProcesses = 4;
constexpr int kFloodThreadsPerProcess = 16;
constexpr int kFloodSources = 16;  // loopback addresses the flood comes from
constexpr int kGreetingSamples = 200;

struct Greetings {
  std::vector<double> ms;
  int failed = 0;
  void Add(const Greetings& other) {
    ms.insert(ms.end(), other.ms.begin(), other.ms.end());
    failed += other.failed;
  }
  double Max() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
};

// The time from connecting to the first line of the greeting; a greeting
// that does not start with ready, or takes over 5 s, fails.
void SampleGreeting(int port, const char* ready, Greetings& into) {
  auto start = Clock::now();
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    ++into.failed;
    return;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Lines lines(fd);
  if (lines.Line().rfind(ready, 0) == 0)
    into.ms.push_back(Millis(Clock::now() - start));
  else
    ++into.failed;
}

void SampleBoth(int smtpPort, int popPort, int samples, Greetings& smtp, Greetings& pop) {
  for (int i = 0; i < samples; ++i) {
    SampleGreeting(smtpPort, "220", smtp);
    SampleGreeting(popPort, "+OK", pop);
  }
}

void PrintGreetings(const std::string& label, const Greetings& g) {
  std::printf("%-36s %8zu %8d %9.2f %9.2f %9.2f\n", label.c_str(), g.ms.size(), g.failed,
              Percentile(g.ms, 0.50), Percentile(g.ms, 0.99), g.Max());
}

// Raises the descriptor limit of this process so that it can hold the
// flood (as far as it may); the soft limit in force.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised = {limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A connection to the admin port from 127.0.0.<2 + source>, left idle; -1
// when it cannot be made.
int IdleAdminConnection(int port, int source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(source));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The idle connections of one part of the flood, held until the object
// goes.
class AdminFlood {
 public:
  AdminFlood() = default;
  ~AdminFlood() {
    for (int fd : fds_) ::close(fd);
  }
  AdminFlood(const AdminFlood&) = delete;
  AdminFlood& operator=(const AdminFlood&) = delete;

  // Opens count connections on threads threads, from the loopback
  // addresses firstSource on; the seconds it took.
  double Open(int port, int count, int threads, int firstSource) {
    std::mutex lock;
    std::vector<std::thread> running;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&, t] {
        std::vector<int> mine;
        int failed = 0;
        for (int i = t; i < count; i += threads) {
          int fd = IdleAdminConnection(port, (firstSource + t) % kFloodSources);
          if (fd >= 0)
            mine.push_back(fd);
          else
            ++failed;
        }
        std::lock_guard guard(lock);
        fds_.insert(fds_.end(), mine.begin(), mine.end());
        failed_ += failed;
      });
    for (auto& thread : running) thread.join();
    return Seconds(Clock::now() - start);
  }
  int Held() const { return static_cast<int>(fds_.size()); }
  int Failed() const { return failed_; }
  // By what has arrived on them: the connections told that the port is
  // busy, and those greeted as sessions.
  std::pair<int, int> Answers() const {
    int busy = 0;
    int greeted = 0;
    const std::string_view busyLine = qp::kAdminBusyLine;
    for (int fd : fds_) {
      char head[64];
      ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0) continue;
      std::string_view got(head, static_cast<std::size_t>(n));
      if (got.substr(0, busyLine.size()) == busyLine.substr(0, got.size()))
        ++busy;
      else if (got.substr(0, 3) == "+OK")
        ++greeted;
    }
    return {busy, greeted};
  }

 private:
  std::vector<int> fds_;
  int failed_ = 0;
};

// What a flood process reports.
struct FloodReport {
  int held = 0;
  int failed = 0;
  double seconds = 0;
  int busy = 0;
  int greeted = 0;
};

// A process of its own holding part of the flood, so that no process
// needs more descriptors than it may have: it opens its connections as
// soon as it is made, reports, reports what arrived on them when asked,
// and ends (its connections with it) when its command pipe closes.
class FloodProcess {
 public:
  FloodProcess(int port, int count, int firstSource) {
    int report[2];
    int command[2];
    if (::pipe(report) != 0 || ::pipe(command) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own pipe ends: a command pipe of another flood process
      // held open here would never let that one see its end.
      for (int fd = 3, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd)
        if (fd != report[1] && fd != command[0]) ::close(fd);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      Serve(port, count, firstSource, report[1], command[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(command[0]);
    report_ = report[0];
    command_ = command[1];
  }
  ~FloodProcess() {
    if (command_ >= 0) ::close(command_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  FloodProcess(const FloodProcess&) = delete;
  FloodProcess& operator=(const FloodProcess&) = delete;

  // Waits until the connections are open.
  FloodReport Opened() {
    FloodReport report;
    Read(report);
    return report;
  }
  // Fills in what arrived on the connections.
  void Answers(FloodReport& report) {
    char ask = 'a';
    if (::write(command_, &ask, 1) != 1) return;
    FloodReport answered;
    if (Read(answered)) {
      report.busy = answered.busy;
      report.greeted = answered.greeted;
    }
  }

 private:
  static void Serve(int port, int count, int firstSource, int report, int command) {
    RaiseDescriptorLimit(static_cast<rlim_t>(count) + 256);
    AdminFlood flood;
    FloodReport opened;
    opened.seconds = flood.Open(port, count, kFloodThreadsPerProcess, firstSource);
    opened.held = flood.Held();
    opened.failed = flood.Failed();
    if (::write(report, &opened, sizeof opened) != sizeof opened) return;
    char ask = 0;
    while (::read(command, &ask, 1) == 1) {
      FloodReport answered;
      std::tie(answered.busy, answered.greeted) = flood.Answers();
      if (::write(report, &answered, sizeof answered) != sizeof answered) return;
    }
  }
  bool Read(FloodReport& report) {
    return ::read(report_, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int command_ = -1;
};

int CountEntries(const fs::path& folder) {
  std::error_code ec;
  int count = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// How long after the flood closed an admin command is answered (the idle
// sessions it held end once their clients are gone); -1: not within 30 s.
double AdminAnswerAfterFlood(int adminPort) {
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(30)) {
    int fd = ConnectLoopback(adminPort);
    if (fd >= 0) {
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      Lines lines(fd);
      if (lines.Line().rfind("+OK", 0) == 0) {
        lines.Send("SMTPSRV STATE\r\n");
        if (lines.Line() == qp::kAdminRunning) return Millis(Clock::now() - start);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void MeasureAdminFlood(int smtpPort, int popPort, int adminPort, pid_t server) {
  std::printf("\nadmin port flood: %d idle connections from %d processes and %d loopback addresses; vexo32 "
              "serves %d admin sessions at once\n",
              kFloodConnections, kFloodProcesses, kFloodSources, qp::kMaxAdminSessions);
  std::printf("%-36s %8s %8s %9s %9s %9s\n", "greeting", "samples", "failed", "p50 ms", "p99 ms", "max ms");
  Greetings smtpQuiet, popQuiet;
  SampleBoth(smtpPort, popPort, kGreetingSamples, smtpQuiet, popQuiet);
  PrintGreetings("SMTP, no flood", smtpQuiet);
  PrintGreetings("POP3, no flood", popQuiet);

  // The flood processes are made before any thread of this one runs.
  auto start = Clock::now();
  std::vector<std::unique_ptr<FloodProcess>> flood;
  for (int p = 0; p < kFloodProcesses; ++p)
    flood.push_back(std::make_unique<FloodProcess>(adminPort, kFloodConnections / kFloodProcesses,
                                                   p * kFloodThreadsPerProcess));
  Greetings smtpDuring, popDuring;
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      SampleBoth(smtpPort, popPort, 1, smtpDuring, popDuring);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<FloodReport> reports;
  for (auto& process : flood) reports.push_back(process->Opened());
  const double floodSeconds = Seconds(Clock::now() - start);
  flooding = false;
  sampler.join();
  PrintGreetings("SMTP, while the flood connects", smtpDuring);
  PrintGreetings("POP3, while the flood connects", popDuring);

  Greetings smtpHeld, popHeld;
  SampleBoth(smtpPort, popPort, kGreetingSamples, smtpHeld, popHeld);
  PrintGreetings("SMTP, flood held open", smtpHeld);
  PrintGreetings("POP3, flood held open", popHeld);
  FloodReport total;
  for (std::size_t p = 0; p < flood.size(); ++p) {
    flood[p]->Answers(reports[p]);
    total.held += reports[p].held;
    total.failed += reports[p].failed;
    total.busy += reports[p].busy;
    total.greeted += reports[p].greeted;
  }
  std::printf("flood: %d connected in %.2f s (%d failed); %d greeted as sessions, %d told \"%s\", %d with no "
              "answer (handshakes the server dropped while its listen queue was full); vexo32 while it is held: %ld threads, %d open "
              "descriptors\n",
              total.held, floodSeconds, total.failed, total.greeted, total.busy, qp::kAdminBusyLine,
              total.held - total.greeted - total.busy,
              StatusKb(server, "Threads"), CountEntries("/proc/" + std::to_string(server) + "/fd"));
  Greetings all = smtpDuring;
  for (const Greetings* other : {&popDuring, &smtpHeld, &popHeld}) all.Add(*other);
  std::printf("slowest greeting under the flood %.2f ms, %d failed (target: all within 1000 ms): %s\n",
              all.Max(), all.failed, all.failed == 0 && all.Max() < 1000 ? "met" : "NOT met");
  flood.clear();
  const double answer = AdminAnswerAfterFlood(adminPort);
  if (answer < 0)
    std::printf("admin command after the flood closed: NOT answered within 30 s\n");
  else
    std::printf("admin command after the flood closed: answered after %.0f ms\n", answer);
}

}  // namespace

// The better of the tries of one load (the machine is shared: a try that
// another program slowed down says little about the server).
// The round of median rate among an odd number of rounds.
Result Median(std::vector<Result> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Result& a, const Result& b) { return a.Rate() < b.Rate(); });
  return rounds.empty() ? Result() : rounds[rounds.size() / 2];
}

constexpr int kRounds = 5;

int main(int argc, char** argv) {
  const bool floodOnly = argc > 1 && std::string_view(argv[1]) == "admin-flood";
  fs::path root = MakeTempDir("qp-bench-smtp.");
  std::string data = MakeBenchStore(root);
  for (int s = 0; s < kMailboxes; ++s)
    qp::AddMailbox(data, "user" + std::to_string(s) + "@example.com", "secret" + std::to_string(s));
  qp::StoreSetupOptions options = WriteBenchSettings(data);
  // Ingest alone: local delivery would copy vexo32's messages into the
  // mailboxes while the peer is measured.
  qp::RegWriteInteger("LOCAL", "Local Server On", 0);

  const int adminPort = FreePort();
  Child server({BuildProgram("vexo32").string(), "-N"},
               {"QUILLPOST_ADMIN_PORT=" + std::to_string(adminPort)}, root / "vexo32.log");
  if (!WaitForPort(options.smtpPort) || !WaitForPort(options.popPort) || !WaitForPort(adminPort)) {
    std::fprintf(stderr, "vexo32 did not start (see %s)\n", (root / "vexo32.log").c_str());
    return 1;
  }
  if (floodOnly) {
    MeasureAdminFlood(options.smtpPort, options.popPort, adminPort, server.Pid());
    server.Stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
  }
  int peerPort = FreePort();
  fs::path maildir = root / "Maildir";
  WriteText(root / "aiosmtpd_maildir.py", kAiosmtpdScript);
  Child peer({"/usr/bin/python3", (root / "aiosmtpd_maildir.py").string(),
              std::to_string(peerPort), maildir.string()},
             {}, root / "aiosmtpd.log");
  bool peerUp = WaitForPort(peerPort);
  const fs::path tools = PostfixTools(QP_SOURCE_DIR);
  const int sinkPort = FreePort();
  std::unique_ptr<Child> sink;
  if (!tools.empty())
    sink = std::make_unique<Child>(
        std::vector<std::string>{(tools / "smtp-sink").string(), "-u", "nobody", "127.0.0.1:" + std::to_string(sinkPort),
                                 "100"},
        std::vector<std::string>{"LD_LIBRARY_PATH=" + (tools.parent_path() / "lib" / "postfix").string()},
        root / "smtp-sink.log");
  const bool sinkUp = sink && WaitForPort(sinkPort);

  std::printf("messages of %d bytes to local mailboxes, each load run %d times per server in "
              "alternating rounds of at least %.0f s each (a server's rounds sized by a first round "
              "at its pace, never below the load's size), the median round shown; vexo32's local "
              "delivery off (ingest only)\n",
              kBodyBytes, kRounds, kMinRoundSeconds);
  std::printf("%-38s %8s %8s %10s %9s %9s  %s\n", "server", "acked", "failed", "msgs/s",
              "p50 ms", "p99 ms", "durable");
  std::vector<Result> ours;
  std::vector<Result> theirs;
  Result sinkResult;
  int oursAcked = 0;
  int theirsAcked = 0;
  for (const Load& load : kLoads) {
    std::vector<Result> oursRounds;
    std::vector<Result> theirsRounds;
    std::vector<Result> sinkRounds;
    const bool withSink = sinkUp && load.sessions == kLoads[std::size(kLoads) - 1].sessions;
    // Each server's rounds are sized to last seconds at its own pace.
    int sinkAcked = 0;
    const int oursSize = RoundSize(options.smtpPort, load, oursAcked);
    const int theirsSize = peerUp ? RoundSize(peerPort, load, theirsAcked) : 0;
    const int sinkSize = withSink ? RoundSize(sinkPort, load, sinkAcked) : 0;
    for (int round = 0; round < kRounds; ++round) {
      if (withSink) sinkRounds.push_back(RunRound(sinkPort, load.sessions, sinkSize));
      Result mine = RunRound(options.smtpPort, load.sessions, oursSize);
      oursAcked += mine.acknowledged;
      oursRounds.push_back(mine);
      if (!peerUp) continue;
      Result other = RunRound(peerPort, load.sessions, theirsSize);
      theirsAcked += other.acknowledged;
      theirsRounds.push_back(other);
    }
    Result bestOurs = Median(oursRounds);
    Result bestTheirs = Median(theirsRounds);
    auto sessions = [&](const Result& r) {
      return std::to_string(load.sessions) + " session(s) x " + std::to_string(r.messagesPerSession);
    };
    PrintRow("vexo32 SMTP, " + sessions(bestOurs), bestOurs,
             "fdatasync journal (record+memos+spool file) before 250");
    if (peerUp) PrintRow("aiosmtpd Maildir, " + sessions(bestTheirs), bestTheirs, "fsync file, folder not");
    if (withSink) {
      sinkResult = Median(sinkRounds);
      PrintRow("smtp-sink, " + sessions(sinkResult), sinkResult, "stores nothing (the ceiling)");
    }
    ours.push_back(bestOurs);
    theirs.push_back(bestTheirs);
  }
  MeasureLarge(options.smtpPort, server.Pid(), "vexo32, 100 MB message", 100u << 20);
  MeasureLarge(options.smtpPort, server.Pid(), "vexo32, message at the bound",
               qp::kSmtpMaxMessageBytes - 4096);
  MeasureAdminFlood(options.smtpPort, options.popPort, adminPort, server.Pid());
  server.Stop();
  peer.Stop();
  if (sink) sink->Stop();
  // What each kept: vexo32's outgoing records (the message at the bound
  // included), the peer's Maildir files.
  std::printf("stored: vexo32 %d records for %d acknowledged (+1 at the bound); aiosmtpd %d "
              "files for %d acknowledged\n",
              CountStoredOut(data), oursAcked, CountMaildir(maildir), theirsAcked);
  if (!peerUp) std::printf("aiosmtpd not available (python3-aiosmtpd missing?)\n");
  if (!sinkUp) std::printf("smtp-sink not available (scripts/postfix-tools)\n");

  std::printf("\n%-14s %12s %12s %8s %8s\n", "load", "vexo32/s", "aiosmtpd/s", "ratio",
              "target");
  for (std::size_t i = 0; i < ours.size() && peerUp; ++i) {
    double ratio = theirs[i].Rate() > 0 ? ours[i].Rate() / theirs[i].Rate() : 0;
    const std::string load = std::to_string(kLoads[i].sessions) + " x " + std::to_string(kLoads[i].messagesPerSession);
    std::printf("%-14s %12.0f %12.0f %8.2f %7.1fx %s\n", load.c_str(), ours[i].Rate(),
                theirs[i].Rate(), ratio, kLoads[i].target,
                ratio >= kLoads[i].target ? "met" : "NOT met");
  }
  if (sinkUp && !ours.empty() && sinkResult.Rate() > 0)
    std::printf("%-14s %12.0f %12.0f %8.2f  (against smtp-sink, which stores nothing)\n",
                (std::to_string(kLoads[std::size(kLoads) - 1].sessions) + " x " +
                 std::to_string(kLoads[std::size(kLoads) - 1].messagesPerSession)).c_str(),
                ours.back().Rate(), sinkResult.Rate(),
                ours.back().Rate() / sinkResult.Rate());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
