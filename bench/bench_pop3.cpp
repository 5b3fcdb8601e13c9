// POP3 sessions per second: USER, PASS, STAT, UIDL, RETR 1 and QUIT on a
// mailbox of 4,000 messages in a store of 100,000 records, for vexo32's
// POP3 server and, on the same machine in the same run, Dovecot's POP3
// server (run unprivileged on loopback with a generated configuration)
// serving the same 4,000 messages from a Maildir.
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bench/MailBenchSupport.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "store/MessageIdBlock.h"
#include "store/StoreFiles.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"

namespace {

using namespace qp::bench;

constexpr int kStoreRecords = 100000;
constexpr int kMailboxMessages = 4000;
constexpr int kOtherMailboxes = 96;
constexpr int kClients = 4;
// Set QP_BENCH_KEEP to keep the store for a closer look.
constexpr auto kRunTime = std::chrono::seconds(4);

std::string MessageText(int n) {
  std::string text = "From: Sender <sender@example.org>\r\nTo: alice@example.com\r\nSubject: message " +
                     std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                     "@example.org>\r\n\r\n";
  std::string line(70, 'b');
  while (text.size() < 2000) text += line + "\r\n";
  return text;
}

struct HandleCloser {
  void operator()(CODE4* code) const { code4initUndoP(code); }
};

// 100,000 incoming records: 4,000 of alice's with message files, the rest
// spread over other mailboxes.  Written on one handle with one flush.
bool FillStore(const std::string& data) {
  int first = qp::ReserveCounterIDs(data, "Messages", kStoreRecords);
  if (first <= 0) return false;
  std::unique_ptr<CODE4, HandleCloser> code(code4initP());
  code4errOff(code.get(), 1);
  DATA4* table = d4open(code.get(), qp::ResolveStorePath(data, qp::kMessagesTable).c_str());
  if (table == nullptr) return false;
  auto text = [&](const char* name, const std::string& value) {
    FIELD4* field = d4field(table, name);
    if (f4type(field) == 'M')
      f4memoAssignN(field, value.data(), static_cast<unsigned>(value.size()));
    else
      f4assignN(field, value.data(), static_cast<unsigned>(value.size()));
  };
  // Alice's messages are spread evenly through the table.
  const int stride = kStoreRecords / kMailboxMessages;
  int alice = 0;
  for (int i = 0; i < kStoreRecords; ++i) {
    int id = first + i;
    bool mine = i % stride == 0 && alice < kMailboxMessages;
    std::string owner = mine ? "alice@example.com"
                             : "user" + std::to_string(i % kOtherMailboxes) + "@example.com";
    std::string message = MessageText(mine ? alice + 1 : i);
    d4appendStart(table, 0);
    d4blank(table);
    f4assignInt(d4field(table, "ID"), id);
    text("INOUT", "In");
    f4assignInt(d4field(table, "STATUS"), 0);
    text("TOID", owner);
    text("FRID", "sender@example.org");
    text("FRNAME", "Sender");
    text("SUBJECT", "message " + std::to_string(i));
    std::size_t split = message.find("\r\n\r\n");
    text("TRACE", message.substr(0, split + 2));
    text("MESSAGE", message.substr(split + 4));
    if (d4append(table) < 0) return false;
    if (mine) {
      WriteText(qp::MessageFilePath(data, id), message + ".\r\n");
      ++alice;
    }
  }
  d4unlock(table);
  bool ok = d4flush(table) >= 0;
  d4close(table);
  return ok;
}

struct Result {
  int sessions = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
};

bool Session(int port) {
  Lines lines(ConnectLoopback(port));
  auto ok = [&](const std::string& line) { return line.rfind("+OK", 0) == 0; };
  if (!ok(lines.Line())) return false;
  lines.Send("USER alice\r\n");
  if (!ok(lines.Line())) return false;
  lines.Send("PASS secret\r\n");
  if (!ok(lines.Line())) return false;
  lines.Send("STAT\r\n");
  std::string stat = lines.Line();
  if (stat.rfind("+OK " + std::to_string(kMailboxMessages) + " ", 0) != 0) return false;
  lines.Send("UIDL\r\n");
  if (!ok(lines.Line()) || !lines.SkipMultiline()) return false;
  lines.Send("RETR 1\r\n");
  if (!ok(lines.Line()) || !lines.SkipMultiline()) return false;
  lines.Send("QUIT\r\n");
  return ok(lines.Line());
}

Result Load(int port) {
  Result result;
  std::mutex lock;
  std::vector<std::thread> clients;
  auto start = Clock::now();
  auto stop = start + kRunTime;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      std::vector<double> latencies;
      int failed = 0;
      while (Clock::now() < stop) {
        auto begin = Clock::now();
        if (Session(port))
          latencies.push_back(Millis(Clock::now() - begin));
        else
          ++failed;
      }
      std::lock_guard guard(lock);
      result.sessions += static_cast<int>(latencies.size());
      result.failed += failed;
      result.latenciesMs.insert(result.latenciesMs.end(), latencies.begin(), latencies.end());
    });
  for (auto& client : clients) client.join();
  result.seconds = Seconds(Clock::now() - start);
  return result;
}

void PrintRow(const char* name, const Result& r) {
  std::printf("%-22s %9d %7d %11.1f %9.2f %9.2f\n", name, r.sessions, r.failed,
              r.sessions / r.seconds, Percentile(r.latenciesMs, 0.50),
              Percentile(r.latenciesMs, 0.99));
}

// Dovecot, as an unprivileged user, on 127.0.0.1:port with the messages in
// a Maildir under dir.
std::unique_ptr<Child> StartDovecot(const fs::path& dir, int port) {
  if (!fs::exists("/usr/sbin/dovecot")) return nullptr;
  struct passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return nullptr;
  struct group* group = ::getgrgid(user->pw_gid);
  std::string groupName = group ? group->gr_name : "nogroup";
  fs::create_directories(dir / "Maildir" / "cur");
  fs::create_directories(dir / "Maildir" / "new");
  fs::create_directories(dir / "Maildir" / "tmp");
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "home");
  for (int n = 1; n <= kMailboxMessages; ++n)
    WriteText(dir / "Maildir" / "cur" / (std::to_string(1700000000 + n) + ".M" + std::to_string(n) +
                                         "P1.bench:2,S"),
              MessageText(n));
  std::string d = dir.string();
  WriteText(dir / "dovecot.conf",
            "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                "/state\ninstance_name = qpbench" + std::to_string(port) + "\nlog_path = " + d +
                "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain\n"
                "mail_location = maildir:" + d + "/Maildir\n"
                "default_internal_user = nobody\ndefault_internal_group = " + groupName +
                "\ndefault_login_user = nobody\nfirst_valid_uid = 1\n"
                "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                std::to_string(port) + "\n  }\n  chroot =\n  service_count = 0\n  process_min_avail = 4\n}\nservice anvil {\n  chroot =\n}\n"
                "passdb {\n  driver = static\n  args = password=secret\n}\n"
                "userdb {\n  driver = static\n  args = uid=nobody gid=" + groupName + " home=" + d +
                "/home\n}\n");
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
  ::chown(dir.c_str(), user->pw_uid, user->pw_gid);
  // setpriv drops to the unprivileged user before dovecot starts.
  std::vector<std::string> argv{"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"};
  if (::getuid() == 0 && fs::exists("/usr/bin/setpriv"))
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + groupName,
                               "--clear-groups"});
  return std::make_unique<Child>(argv, std::vector<std::string>{}, dir / "dovecot.out");
}

}  // namespace

int main() {
  fs::path root = MakeTempDir("qp-bench-pop3.");
  ::chmod(root.c_str(), 0755);
  std::string data = MakeBenchStore(root);
  qp::AddMailbox(data, "alice@example.com", "secret");
  qp::StoreSetupOptions options = WriteBenchSettings(data);
  auto fillStart = Clock::now();
  if (!FillStore(data)) {
    std::fprintf(stderr, "could not fill the store\n");
    return 1;
  }
  std::printf("store of %d records filled in %.1f s; mailbox of %d messages; %d clients, %d s each\n",
              kStoreRecords, Seconds(Clock::now() - fillStart), kMailboxMessages, kClients,
              static_cast<int>(kRunTime.count()));
  std::printf("%-22s %9s %7s %11s %9s %9s\n", "server", "sessions", "failed", "sessions/s",
              "p50 ms", "p99 ms");

  Result ours;
  {
    Child server({BuildProgram("vexo32").string(), "-N"},
                 {"QP_TEST_ADMIN_PORT=" + std::to_string(FreePort())}, root / "vexo32.log");
    if (!WaitForPort(options.popPort)) {
      std::fprintf(stderr, "vexo32 did not start\n");
      return 1;
    }
    Session(options.popPort);
    if (getenv("QP_BENCH_PERF")) { std::printf("pid %d\n", server.Pid()); std::fflush(stdout); std::this_thread::sleep_for(std::chrono::seconds(2)); }
    ours = Load(options.popPort);
  }
  PrintRow("vexo32 POP3", ours);

  Result theirs;
  {
    int port = FreePort();
    auto dovecot = StartDovecot(root / "dovecot", port);
    if (dovecot && WaitForPort(port, std::chrono::seconds(20))) {
      Session(port);  // Dovecot builds its index at the first session
      theirs = Load(port);
      PrintRow("Dovecot POP3 Maildir", theirs);
    } else {
      std::printf("%-22s not available (dovecot-pop3d missing?)\n", "Dovecot POP3 Maildir");
    }
  }
  if (theirs.sessions > 0)
    std::printf("ratio vexo32/Dovecot: %.2f\n",
                (ours.sessions / ours.seconds) / (theirs.sessions / theirs.seconds));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
