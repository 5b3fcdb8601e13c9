// SMTP accept rate: 20 concurrent sessions each handing in 2 KB messages to
// local mailboxes, messages per second and the p50/p99 latency of one
// message (MAIL FROM: to the reply to its data), for vexo32's SMTP server
// and, on the same machine in the same run, Python's aiosmtpd with its
// Maildir handler.  vexo32 acknowledges a message only once its spool file
// and record are synchronised to disk; the Maildir handler never
// synchronises.  The "stored" column counts what each server kept.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/CBTable.h"
#include "bench/MailBenchSupport.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"

namespace {

using namespace qp::bench;

constexpr int kSessions = 20;
constexpr int kMessagesPerSession = 60;
constexpr int kBodyBytes = 2048;

struct Result {
  int acknowledged = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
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
                     std::to_string(session) + "@example.com\r\nSubject: bench " +
                     std::to_string(session) + "-" + std::to_string(n) + "\r\n\r\n";
  std::string line(76, 'a');
  while (text.size() < kBodyBytes) {
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + (n + i) % 26);
    text += line + "\r\n";
  }
  return text + ".\r\n";
}

void RunSession(int port, int session, Result& result, std::mutex& lock) {
  std::vector<double> latencies;
  int acknowledged = 0;
  int failed = 0;
  Lines lines(ConnectLoopback(port));
  if (!Starts(Reply(lines), "220")) failed = kMessagesPerSession;
  lines.Send("HELO bench\r\n");
  Reply(lines);
  for (int n = 0; n < kMessagesPerSession && lines.Ok(); ++n) {
    auto start = Clock::now();
    lines.Send("MAIL FROM:<sender" + std::to_string(session) + "@example.org>\r\n");
    if (!Starts(Reply(lines), "250")) { ++failed; continue; }
    lines.Send("RCPT TO:<user" + std::to_string(session) + "@example.com>\r\n");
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

Result Load(int port) {
  Result result;
  std::mutex lock;
  std::vector<std::thread> sessions;
  auto start = Clock::now();
  for (int s = 0; s < kSessions; ++s)
    sessions.emplace_back(RunSession, port, s, std::ref(result), std::ref(lock));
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

void PrintRow(const char* name, const Result& r, int stored, const char* durable) {
  std::printf("%-22s %8d %8d %10.0f %9.2f %9.2f %8d  %s\n", name, r.acknowledged, r.failed,
              r.acknowledged / r.seconds, Percentile(r.latenciesMs, 0.50),
              Percentile(r.latenciesMs, 0.99), stored, durable);
}

}  // namespace

int main() {
  fs::path root = MakeTempDir("qp-bench-smtp.");
  std::string data = MakeBenchStore(root);
  for (int s = 0; s < kSessions; ++s)
    qp::AddMailbox(data, "user" + std::to_string(s) + "@example.com", "secret" + std::to_string(s));
  qp::StoreSetupOptions options = WriteBenchSettings(data);

  std::printf("%d sessions x %d messages of %d bytes to local mailboxes\n", kSessions,
              kMessagesPerSession, kBodyBytes);
  std::printf("%-22s %8s %8s %10s %9s %9s %8s  %s\n", "server", "acked", "failed", "msgs/s",
              "p50 ms", "p99 ms", "stored", "durable");

  Result ours;
  int oursStored = 0;
  {
    Child server({BuildProgram("vexo32").string(), "-N"},
                 {"QP_TEST_ADMIN_PORT=" + std::to_string(FreePort())}, root / "vexo32.log");
    if (!WaitForPort(options.smtpPort)) {
      std::fprintf(stderr, "vexo32 did not start (see %s)\n", (root / "vexo32.log").c_str());
      return 1;
    }
    ours = Load(options.smtpPort);
    server.Stop();
    oursStored = CountStoredOut(data);
  }
  PrintRow("vexo32 SMTP", ours, oursStored, "fsync before 250");

  Result theirs;
  int theirsStored = 0;
  {
    int port = FreePort();
    fs::path maildir = root / "Maildir";
    WriteText(root / "aiosmtpd_maildir.py", kAiosmtpdScript);
    Child peer({"/usr/bin/python3", (root / "aiosmtpd_maildir.py").string(), std::to_string(port),
                maildir.string()},
               {}, root / "aiosmtpd.log");
    if (WaitForPort(port)) {
      theirs = Load(port);
      for (const char* sub : {"new", "cur"})
        if (fs::exists(maildir / sub))
          for ([[maybe_unused]] const auto& entry : fs::directory_iterator(maildir / sub)) ++theirsStored;
      PrintRow("aiosmtpd Maildir", theirs, theirsStored, "no fsync");
    } else {
      std::printf("%-22s not available (python3-aiosmtpd missing?)\n", "aiosmtpd Maildir");
    }
  }
  if (theirs.acknowledged > 0 && theirs.seconds > 0)
    std::printf("ratio vexo32/aiosmtpd: %.2f\n",
                (ours.acknowledged / ours.seconds) / (theirs.acknowledged / theirs.seconds));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
