// POP3 at scale, beside Dovecot in the same run.
//
// For stores of 10k, 100k and 1M records (bench/LargeStore.h): the time
// from starting vexo32 -N to its SMTP and POP3 ports answering, and the
// login time (USER, PASS, STAT, QUIT) of the 1,000-message mailbox.  At 1M
// records: POP3 sessions per second (USER, PASS, STAT, UIDL, RETR 1, QUIT;
// four clients) settled and with 2 messages/s arriving for another
// mailbox, and the server's idle CPU.  Dovecot's POP3 server runs
// unprivileged on loopback with the same 1,000 messages in a Maildir whose
// files carry the names Dovecot itself gives them, with 2 messages/s
// arriving in another user's Maildir in the second round.
//
//   bench_pop3 [records...]     (default: 10000 100000 1000000)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bench/LargeStore.h"

namespace {

using namespace qp::bench;

constexpr int kClients = 4;
constexpr auto kRunTime = std::chrono::seconds(4);
constexpr int kLoginSamples = 200;
constexpr auto kArrivalPause = std::chrono::milliseconds(500);  // 2 messages/s

struct Result {
  int sessions = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
  double rate() const { return seconds > 0 ? sessions / seconds : 0; }
};

bool Ok(const std::string& line) { return line.rfind("+OK", 0) == 0; }

bool Login(Lines& lines) {
  if (!Ok(lines.Line())) return false;
  lines.Send("USER alice\r\n");
  if (!Ok(lines.Line())) return false;
  lines.Send("PASS secret\r\n");
  if (!Ok(lines.Line())) return false;
  lines.Send("STAT\r\n");
  return lines.Line().rfind("+OK " + std::to_string(kMailboxMessages) + " ", 0) == 0;
}

bool LoginOnly(int port) {
  Lines lines(ConnectLoopback(port));
  if (!Login(lines)) return false;
  lines.Send("QUIT\r\n");
  return Ok(lines.Line());
}

bool Session(int port) {
  Lines lines(ConnectLoopback(port));
  if (!Login(lines)) return false;
  lines.Send("UIDL\r\n");
  if (!Ok(lines.Line()) || !lines.SkipMultiline()) return false;
  lines.Send("RETR 1\r\n");
  if (!Ok(lines.Line()) || !lines.SkipMultiline()) return false;
  lines.Send("QUIT\r\n");
  return Ok(lines.Line());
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

double LoginMs(int port) {
  std::vector<double> ms;
  for (int i = 0; i < kLoginSamples; ++i) {
    auto begin = Clock::now();
    if (LoginOnly(port)) ms.push_back(Millis(Clock::now() - begin));
  }
  return Percentile(ms, 0.5);
}

// Something arriving every kArrivalPause while it lives.
class Arrivals {
 public:
  explicit Arrivals(std::function<void(int)> deliver)
      : thread_([this, deliver = std::move(deliver)] {
          for (int n = 0; !stop_; ++n) {
            deliver(n);
            ++count_;
            std::this_thread::sleep_for(kArrivalPause);
          }
        }) {}
  ~Arrivals() {
    stop_ = true;
    thread_.join();
  }
  int count() const { return count_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// One message for bob through vexo32's SMTP server.
void SendSmtp(int port, int n) {
  Lines lines(ConnectLoopback(port));
  lines.Line();
  lines.Line();
  for (std::string command : {"HELO bench\r\n", "MAIL FROM:<sender@example.org>\r\n",
                              "RCPT TO:<bob@example.com>\r\n", "DATA\r\n"}) {
    lines.Send(command);
    lines.Line();
  }
  lines.Send(BenchMessageText(n) + ".\r\n");
  lines.Line();
  lines.Send("QUIT\r\n");
  lines.Line();
}

// The CPU seconds (user and system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until both ports answer, polling every millisecond.
bool PortsOpen(const std::vector<int>& ports, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (int port : ports) {
    for (;;) {
      int fd = ConnectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

std::string MaildirName(int n, std::size_t size) {
  // <time>.M<usec>P<pid>.<host>,S=<size>,W=<vsize>:2,  as Dovecot names them.
  return std::to_string(1765500000 + n) + ".M" + std::to_string(100000 + (n * 7919) % 900000) +
         "P" + std::to_string(4000 + n % 3000) + ".benchhost,S=" + std::to_string(size) +
         ",W=" + std::to_string(size) + ":2,";
}

void WriteMaildirMessage(const fs::path& folder, int n) {
  std::string text = BenchMessageText(n);
  WriteText(folder / MaildirName(n, text.size()), text);
}

// Dovecot, as an unprivileged user, on 127.0.0.1:port; alice's Maildir
// holds the mailbox, bob's takes arrivals.
std::unique_ptr<Child> StartDovecot(const fs::path& dir, int port) {
  if (!fs::exists("/usr/sbin/dovecot")) return nullptr;
  struct passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return nullptr;
  struct group* group = ::getgrgid(user->pw_gid);
  std::string groupName = group ? group->gr_name : "nogroup";
  for (const char* who : {"alice", "bob"})
    for (const char* sub : {"cur", "new", "tmp"})
      fs::create_directories(dir / "home" / who / "Maildir" / sub);
  for (const char* sub : {"run", "state"}) fs::create_directories(dir / sub);
  for (int n = 1; n <= kMailboxMessages; ++n)
    WriteMaildirMessage(dir / "home" / "alice" / "Maildir" / "cur", n);
  std::string d = dir.string();
  WriteText(dir / "dovecot.conf",
            "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                "/state\ninstance_name = qpbench" + std::to_string(port) + "\nlog_path = " + d +
                "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain\n"
                "mail_location = maildir:~/Maildir\n"
                "default_internal_user = nobody\ndefault_internal_group = " + groupName +
                "\ndefault_login_user = nobody\nfirst_valid_uid = 1\n"
                "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                std::to_string(port) +
                "\n  }\n  chroot =\n  service_count = 0\n  process_min_avail = 4\n}\n"
                "service anvil {\n  chroot =\n}\n"
                "passdb {\n  driver = static\n  args = password=secret\n}\n"
                "userdb {\n  driver = static\n  args = uid=nobody gid=" + groupName + " home=" + d +
                "/home/%u\n}\n");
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

struct Size {
  int records = 0;
  double startSeconds = 0;
  double loginMs = 0;
};

void PrintRow(const char* name, const Result& r) {
  std::printf("%-34s %9d %7d %11.1f %9.2f %9.2f\n", name, r.sessions, r.failed, r.rate(),
              Percentile(r.latenciesMs, 0.50), Percentile(r.latenciesMs, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  std::vector<Size> rows;
  Result settled, arriving;
  double idleCpu = -1;
  int arrived = 0;
  for (int records : sizes) {
    fs::path root = MakeTempDir("qp-bench-pop3.");
    ::chmod(root.c_str(), 0755);
    std::string data = LargeStoreCopy(root, records);
    qp::StoreSetupOptions options = WriteBenchSettings(data);
    Size row;
    row.records = records;
    auto started = Clock::now();
    Child server({BuildProgram("vexo32").string(), "-N"},
                 {"QUILLPOST_ADMIN_PORT=" + std::to_string(FreePort())}, root / "vexo32.log");
    if (!PortsOpen({options.smtpPort, options.popPort}, std::chrono::seconds(120))) {
      std::fprintf(stderr, "vexo32 did not start on the store of %d records\n", records);
      return 1;
    }
    row.startSeconds = Seconds(Clock::now() - started);
    LoginOnly(options.popPort);
    row.loginMs = LoginMs(options.popPort);
    rows.push_back(row);
    if (records == sizes.back()) {
      settled = Load(options.popPort);
      {
        Arrivals mail([&](int n) { SendSmtp(options.smtpPort, n); });
        arriving = Load(options.popPort);
        arrived = mail.count();
      }
      std::this_thread::sleep_for(std::chrono::seconds(12));  // a delivery pass for the arrivals
      const double before = CpuSeconds(server.Pid());
      std::this_thread::sleep_for(std::chrono::seconds(20));
      idleCpu = (CpuSeconds(server.Pid()) - before) / 20.0 * 100.0;
    }
    server.Stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  Result dovecotSettled, dovecotArriving;
  {
    fs::path root = MakeTempDir("qp-bench-dovecot.");
    ::chmod(root.c_str(), 0755);
    int port = FreePort();
    auto dovecot = StartDovecot(root / "dovecot", port);
    if (dovecot && WaitForPort(port, std::chrono::seconds(20))) {
      Session(port);  // Dovecot builds its index at the first session
      dovecotSettled = Load(port);
      const fs::path bobNew = root / "dovecot" / "home" / "bob" / "Maildir" / "new";
      Arrivals mail([&](int n) { WriteMaildirMessage(bobNew, kMailboxMessages + n); });
      dovecotArriving = Load(port);
    }
    dovecot.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::printf("\n%-10s %22s %16s\n", "records", "start to open ports s", "login p50 ms");
  for (const Size& row : rows)
    std::printf("%-10d %22.3f %16.2f\n", row.records, row.startSeconds, row.loginMs);
  if (rows.size() > 1) {
    double low = rows.front().loginMs, high = rows.front().loginMs;
    for (const Size& row : rows) low = std::min(low, row.loginMs), high = std::max(high, row.loginMs);
    std::printf("login time spread over the sizes: %.0f%% (target: within 20%%)\n",
                low > 0 ? (high - low) / low * 100.0 : 0.0);
  }
  std::printf("\nmailbox of %d messages in a store of %d records; %d clients, %d s each\n",
              kMailboxMessages, sizes.back(), kClients, static_cast<int>(kRunTime.count()));
  std::printf("%-34s %9s %7s %11s %9s %9s\n", "server", "sessions", "failed", "sessions/s",
              "p50 ms", "p99 ms");
  PrintRow("vexo32 POP3, settled", settled);
  PrintRow("vexo32 POP3, 2 msg/s arriving", arriving);
  if (dovecotSettled.sessions > 0) {
    PrintRow("Dovecot POP3 Maildir, settled", dovecotSettled);
    PrintRow("Dovecot, 2 msg/s arriving", dovecotArriving);
    std::printf("ratio vexo32/Dovecot: settled %.2f, arriving %.2f (target: at least 1)\n",
                settled.rate() / dovecotSettled.rate(), arriving.rate() / dovecotArriving.rate());
  } else {
    std::printf("Dovecot POP3 not available (dovecot-pop3d missing?)\n");
  }
  std::printf("messages arrived by SMTP during the vexo32 round: %d\n", arrived);
  std::printf("vexo32 idle CPU at %d records: %.2f%% of a core (target: under 1%%)\n", sizes.back(),
              idleCpu);
  return 0;
}
