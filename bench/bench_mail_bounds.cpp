// Memory and disk bounds of the mail that arrives in large pieces, one
// table each:
//   - the ISP poller against a scripted provider (tests/server/peers/
//     popserver.py) serving a 9 MB message (stored), a 200 MB message
//     whose LIST size is true, one whose LIST size claims 1,000 bytes, one
//     that never ends, a 200 MB message collected under a raised
//     "MAX ISP MSG SIZE", and a small one at a provider that claims
//     2,000,000 messages and lists an id for each (refusing the others), or
//     with a memory of collected messages (PolledUids) of 2,000,000 lines
//     under those ids, or both: the peak resident memory of the polling process
//     above its idle size, the largest spool file seen while it ran, what
//     it stored and what stayed on the provider (targets: under 64 MB, and
//     so what stays held after storing, nothing over the bound, the
//     collected ones stored);
//   - local delivery of 100 outgoing messages of 9 MB (and of one of
//     10 MB) by LocalDeliveryPass: the peak above idle and what stays held
//     after the pass (target: under 256 MB); and 100 messages of 9 MB
//     (a text body, a base64 attachment and a text one whose lines begin
//     with a dot) handed to vexo32's SMTP server, by one session and by
//     ten at once, and delivered by its delivery thread, measured on the
//     server process (target: under 128 MB, every attachment file as sent).
// Each measurement runs in a process of its own (this program started
// again), so that the set-up's memory is not counted and not reused.
//
//   bench_mail_bounds
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "bench/MailBenchSupport.h"
#include "mail/Base64.h"
#include "server/poller/IspPoller.h"
#include "store/LocalDelivery.h"
#include "store/MessageRecord.h"
#include "store/StoreFiles.h"
#include "store/StoreInstaller.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"

namespace {

using namespace qp::bench;

constexpr double kMB = 1024.0 * 1024.0;

// A line of /proc/self/status in kB, as bytes.
long long StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
  return 0;
}

// Starts the peak anew at the present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- the measuring process ---------------------------------------------------

// A poll that writes more than this or runs longer is ended by stopping
// the provider, so that the benchmark ends also with a poller that never
// would.
constexpr long long kGuardBytes = 1LL << 30;
constexpr auto kGuardTime = std::chrono::seconds(60);

// Polls the mailboxes of the store set up by the parent, watching the spool
// folder; prints "idle peak after largestFile seconds".
int MeasurePoll(pid_t provider) {
  qp::CaptureArgumentText("");
  qp::LoadSettings();
  const fs::path spool = qp::SpoolDirectory(qp::GetDataPath());
  std::atomic<bool> done{false};
  std::atomic<long long> largest{0};
  const auto guard = Clock::now() + kGuardTime;
  std::thread watcher([&] {
    while (!done.load()) {
      if (largest.load() > kGuardBytes || Clock::now() > guard) ::kill(provider, SIGKILL);
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(spool, ec)) {
        const auto size = static_cast<long long>(entry.file_size(ec));
        if (!ec && size > largest.load()) largest = size;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ResetPeak();
  const long long idle = StatusBytes("VmRSS:");
  const auto start = Clock::now();
  qp::PollISPMailboxes();
  const double seconds = Seconds(Clock::now() - start);
  const long long peak = StatusBytes("VmHWM:");
  done = true;
  watcher.join();
  std::printf("%lld %lld %lld %lld %.2f\n", idle, peak, StatusBytes("VmRSS:"), largest.load(), seconds);
  return 0;
}

// One local delivery pass over the store of the parent; prints "idle peak
// after copies seconds".
int MeasureDelivery(const std::string& dataPath) {
  qp::settings().DataPath = dataPath;
  ResetPeak();
  const long long idle = StatusBytes("VmRSS:");
  const auto start = Clock::now();
  const int copies = qp::LocalDeliveryPass();
  const double seconds = Seconds(Clock::now() - start);
  std::printf("%lld %lld %lld %d %.2f\n", idle, StatusBytes("VmHWM:"), StatusBytes("VmRSS:"), copies, seconds);
  return 0;
}

// ---- the parent ----------------------------------------------------------------

struct Measured {
  long long idle = 0, peak = 0, after = 0, count = 0;
  double seconds = 0;
  bool ok = false;
};

// Runs this program with mode and argument and reads its figures.
Measured Measure(const std::string& mode, const std::string& argument = "") {
  const std::string command = fs::read_symlink("/proc/self/exe").string() + " " + mode + " '" + argument + "'";
  Measured m;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return m;
  m.ok = std::fscanf(pipe, "%lld %lld %lld %lld %lf", &m.idle, &m.peak, &m.after, &m.count, &m.seconds) == 5;
  m.ok = ::pclose(pipe) == 0 && m.ok;
  return m;
}

double AboveIdle(long long bytes, const Measured& m) { return static_cast<double>(bytes - m.idle) / kMB; }

// Messages a provider claims, and lines of the poller's memory.
constexpr int kMillions = 2'000'000;

// The poller's memory of alice's mailbox at the scripted provider, lines of
// stored messages under the ids the provider gives the messages it only
// claims.
void WriteLongMemory(const std::string& data, int lines) {
  const fs::path folder = fs::path(data) / "PolledUids";
  fs::create_directories(folder);
  std::ofstream out(folder / "alice@127.0.0.1.uid", std::ios::binary | std::ios::trunc);
  for (int n = 1; n <= lines; ++n) out << "phantom-" << n << " 1000 " << n << " stored\n";
}

void PollerTable(const std::string& data) {
  qp::AddMailbox(data, "alice@example.com", "apw");
  qp::RegWriteString("ISP", "POP Host", "127.0.0.1");
  qp::RegWriteInteger("ISP", "MAX ISP MSG SIZE", 0);
  const long long bound = 10'240'000;
  std::printf("ISP poller, one message at a scripted provider, bound %lld bytes (no setting) unless the row "
              "raises it\n",
              bound);
  std::printf("%-28s %10s %10s %12s %7s %6s %8s\n", "message", "peak MB", "held MB", "largest file", "stored",
              "left", "seconds");
  const struct {
    const char* label;
    const char* file;
    std::string text;
    bool stored;
    int maxKb;  // "MAX ISP MSG SIZE"
    bool claims = false, longMemory = false;  // 2,000,000 messages, 2,000,000 lines
  } rows[] = {{"200 MB, LIST true", "1.size", std::to_string(200 * 1024 * 1024), false, 0},
              {"200 MB, LIST claims 1000", "1.size", std::to_string(200 * 1024 * 1024) + " 1000", false, 0},
              {"endless, LIST claims 1000", "1.endless", "", false, 0},
              {"1 KB, 2,000,000 claimed", "1.size", "1000", true, 0, true, false},
              {"1 KB, memory 2,000,000 lines", "1.size", "1000", true, 0, false, true},
              {"1 KB, both", "1.size", "1000", true, 0, true, true},
              // Last: their stored copies stay in the spool folder.
              {"200 MB, collected (256 MB)", "1.size", std::to_string(200 * 1024 * 1024), true, 256 * 1024},
              {"9 MB, stored", "1.size", std::to_string(9 * 1000 * 1000), true, 0}};
  bool held = true;
  for (const auto& row : rows) {
    qp::RegWriteInteger("ISP", "MAX ISP MSG SIZE", row.maxKb);
    const fs::path dir = MakeTempDir("qp-bench-provider.");
    const fs::path maildrop = dir / "maildrop";
    fs::create_directories(maildrop);
    WriteText(maildrop / row.file, row.text);
    if (row.longMemory) WriteLongMemory(data, kMillions);
    const int port = FreePort();
    qp::RegWriteInteger("ISP", "ISP POP PORT", port);
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QP_SOURCE_DIR) + "/tests/server/peers/popserver.py",
                                  "127.0.0.1", std::to_string(port), maildrop.string()};
    if (row.claims) argv.insert(argv.end(), {"--claim", std::to_string(kMillions)});
    Child provider(argv, {}, dir / "provider.log");
    if (!WaitForPort(port)) {
      std::printf("%-28s the provider did not start\n", row.label);
      continue;
    }
    const int before = CountIncoming(data);
    const Measured m = Measure("--measure-poll", std::to_string(provider.Pid()));
    const int left = static_cast<int>(std::distance(fs::directory_iterator(maildrop), fs::directory_iterator()));
    const int stored = CountIncoming(data) - before;
    std::printf("%-28s %10.1f %10.1f %12lld %7d %6d %8.2f\n", row.label, AboveIdle(m.peak, m), AboveIdle(m.after, m),
                m.count, stored, left, m.seconds);
    if (!row.stored) held = held && m.ok && AboveIdle(m.peak, m) < 64 && m.count <= bound;
    if (row.stored)
      held = held && m.ok && AboveIdle(m.peak, m) < 64 && AboveIdle(m.after, m) < 64 && stored == 1 && left == 0;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::printf("peak (and held after storing) under 64 MB above idle, no file over the bound, collected messages "
              "stored: %s\n\n",
              held ? "yes" : "NO");
}

// An outgoing record as the SMTP server writes it for one local recipient,
// with its message file, the body of size bytes.
void WriteLocalOut(const std::string& data, int first, int count, std::size_t size) {
  std::string body;
  const std::string line(76, 'm');
  while (body.size() + line.size() + 2 <= size) body += line + "\r\n";
  const std::string header = "From: sender@example.org\r\nTo: bob@example.com\r\nSubject: big\r\n\r\n";
  qp::TStoreTable table(data, qp::kMessagesTable);
  for (int id = first; id < first + count; ++id) {
    std::string file = header;
    file.append(body).append(".\r\n");
    WriteText(qp::MessageFilePath(data, id), file);
    qp::TMessageRecord record;
    record.id = id;
    record.inout = "Out";
    record.status = 1;
    record.torel = 1;
    record.flags = "1";
    record.frid = "sender@example.org";
    record.subject = "big";
    record.message = body;
    record.message += ".\r\n";
    record.torec = qp::MakeRecipientLine("", "Main", "", "Ready", "Internet", "bob@example.com", "DW");
    table.StartAppend();
    using namespace qp::col::msg;
    qp::WriteMessageColumns(table, record,
                            {kId, kInOut, kStatus, kToRel, kFlags, kFrId, kSubject, kMessage, kToRec});
    table.AppendDeferred();
  }
  table.Flush();
}

long long ProcessStatusBytes(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
  return 0;
}

// One SMTP session handing in count messages; the number accepted.
int SendBySmtp(int port, const std::string& message, int count) {
  Lines lines(ConnectLoopback(port));
  while (lines.Ok() && lines.Line().rfind("220-", 0) == 0) {
  }
  lines.Send("HELO bench\r\n");
  lines.Line();
  int accepted = 0;
  for (int n = 0; n < count && lines.Ok(); ++n) {
    lines.Send("MAIL FROM:<sender@example.org>\r\n");
    lines.Line();
    lines.Send("RCPT TO:<bob@example.com>\r\n");
    lines.Line();
    lines.Send("DATA\r\n");
    const std::string reply = lines.Line();
    if (reply.rfind("354", 0) != 0) {
      std::printf("DATA refused: %s\n", reply.c_str());
      break;
    }
    lines.Send(message);
    if (lines.Line().rfind("250", 0) == 0) ++accepted;
  }
  lines.Send("QUIT\r\n");
  lines.Line();
  return accepted;
}

// The two attachments of the messages handed in by SMTP: 2 MB of every byte
// value (base64), and text lines that begin with a dot (7bit).
std::string BinaryAttachment() {
  std::string bytes(2'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}
std::string DottedAttachment() {
  std::string text;
  for (int n = 0; n < 2000; ++n) text += (n % 2 ? "." : "..") + std::to_string(n) + "\r\n";
  return text + ".";
}

// Whether every stored attachment file holds what was sent: N.001 the
// binary one, N.002 the dotted one; the number of files looked at.
bool AttachmentsAsSent(const std::string& data, int& files) {
  const std::string binary = BinaryAttachment();
  const std::string dotted = DottedAttachment();
  files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(data) / "attach")) {
    const std::string name = entry.path().filename().string();
    const bool first = name.ends_with(".001");
    if (!first && !name.ends_with(".002")) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes != (first ? binary : dotted)) return false;
  }
  return true;
}

// A message of about 9 MB: a text body, then the two attachments.
std::string LargeSmtpMessage() {
  std::string message = "From: sender@example.org\r\nTo: bob@example.com\r\nSubject: big\r\n"
                        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\n";
  std::string attachments = "\r\n--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string binary = BinaryAttachment();
  for (std::size_t at = 0; at < binary.size(); at += 57)
    attachments += qp::Base64EncodeLine(std::string_view(binary).substr(at, 57)) + "\r\n";
  attachments += "--b\r\nContent-Type: text/plain; name=\"dots.txt\"\r\n\r\n";
  // The client's stuffing of the dotted lines.
  for (char c : DottedAttachment()) {
    if (c == '.' && (attachments.ends_with("\r\n"))) attachments += '.';
    attachments += c;
  }
  attachments += "\r\n--b--\r\n.\r\n";
  const std::string line = std::string(76, 'm') + "\r\n";
  while (message.size() + line.size() + attachments.size() <= 9 * 1000 * 1000) message += line;
  return message + "end" + attachments;
}

// 100 messages of 9 MB handed to vexo32's SMTP server for a local mailbox
// by sessions sessions at once (each its share) and delivered by its
// delivery thread: the server's peak above its idle size, what it holds
// once all are delivered, and whether every attachment file holds what was
// sent.
bool ServerRow(int sessions) {
  const fs::path dir = MakeTempDir("qp-bench-server.");
  const std::string data = MakeBenchStore(dir);
  qp::AddMailbox(data, "bob@example.com", "bpw");
  const qp::StoreSetupOptions options = WriteBenchSettings(data);
  constexpr int kCount = 100;
  const std::string message = LargeSmtpMessage();
  bool held = false;
  {
    Child server({BuildProgram("vexo32").string(), "-N"}, {"QUILLPOST_ADMIN_PORT=" + std::to_string(FreePort())},
                 dir / "vexo32.log");
    if (!WaitForPort(options.smtpPort)) {
      std::printf("%-28s vexo32 did not start\n", "100 x 9 MB, vexo32");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long idle = ProcessStatusBytes(server.Pid(), "VmRSS:");
    const auto start = Clock::now();
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    for (int s = 0; s < sessions; ++s)
      clients.emplace_back([&, s] {
        accepted += SendBySmtp(options.smtpPort, message, kCount / sessions + (s < kCount % sessions ? 1 : 0));
      });
    for (std::thread& client : clients) client.join();
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    int delivered = 0;
    while ((delivered = CountIncoming(data)) < accepted && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = Seconds(Clock::now() - start);
    const double peak = static_cast<double>(ProcessStatusBytes(server.Pid(), "VmHWM:") - idle) / kMB;
    const double after = static_cast<double>(ProcessStatusBytes(server.Pid(), "VmRSS:") - idle) / kMB;
    const std::string row = "100 x 9 MB by SMTP, " + std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
    int files = 0;
    const bool asSent = AttachmentsAsSent(data, files);
    std::printf("%-28s %10.1f %10.1f %7d %8.2f   %d attachment files %s\n", row.c_str(), peak, after, delivered,
                seconds, files, asSent ? "as sent" : "CHANGED");
    held = delivered == kCount && peak < 128 && asSent && files >= 2 * kCount;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return held;
}

void DeliveryTable() {
  std::printf("Local delivery, one pass over waiting outgoing records (LocalDeliveryPass)\n");
  std::printf("%-28s %10s %10s %7s %8s\n", "messages", "peak MB", "held MB", "copies", "seconds");
  const struct {
    const char* label;
    int count;
    std::size_t size;
  } rows[] = {{"1 x 10 MB", 1, 10 * 1000 * 1000}, {"100 x 9 MB", 100, 9 * 1000 * 1000}};
  bool held = true;
  for (const auto& row : rows) {
    const fs::path dir = MakeTempDir("qp-bench-deliver.");
    const std::string data = MakeBenchStore(dir);
    qp::AddMailbox(data, "bob@example.com", "bpw");
    WriteLocalOut(data + "/", 1000, row.count, row.size);
    const Measured m = Measure("--measure-delivery", data + "/");
    std::printf("%-28s %10.1f %10.1f %7lld %8.2f\n", row.label, AboveIdle(m.peak, m), AboveIdle(m.after, m), m.count,
                m.seconds);
    held = held && m.ok && m.count == row.count && AboveIdle(m.peak, m) < 256;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // One session, and ten at once as a busy office hands mail in.
  held = ServerRow(1) && held;
  held = ServerRow(10) && held;
  std::printf("peak under 256 MB above idle (128 MB by SMTP), attachments as sent: %s\n\n", held ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--measure-poll") == 0) return MeasurePoll(std::atoi(argv[2]));
  if (argc > 2 && std::strcmp(argv[1], "--measure-delivery") == 0) return MeasureDelivery(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path root = MakeTempDir("qp-bench-bounds.");
  const std::string data = MakeBenchStore(root);
  WriteBenchSettings(data);
  try {
    PollerTable(data);
    DeliveryTable();
  } catch (const std::exception& e) {
    std::printf("bench_mail_bounds: %s\n", e.what());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
