// POP3 at scale, beside Dovecot in the same run.
//
// For stores of 10k, 100k and 1M records (bench/LargeStore.h): the time
// from starting vexo32 -N to its SMTP and POP3 ports answering, and the
// login time (USER, PASS, STAT, QUIT) of the 1,000-message mailbox, p50
// and p99, with nothing changed since the last login and with the messages
// table changed before each login.  At 1M records: POP3 sessions per second (USER, PASS, STAT,
// LIST, UIDL, RETR of three messages, QUIT; four clients) settled and with
// 2 messages/s arriving, one for the mailbox being read and one for
// another in turn, and the server's idle CPU.  Dovecot's POP3 server runs
// unprivileged on loopback with the same 1,000 messages in a Maildir whose
// files carry the names Dovecot itself gives them, with the same arrivals
// written into the two users' Maildirs in the second round.  The rounds
// alternate between vexo32 and Dovecot; the table shows medians.
//
//   bench_pop3 [records...]     (default: 10000 100000 1000000)
#include <fcntl.h>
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
  // Mail arriving for the mailbox while the rounds run only adds to it.
  const std::string stat = lines.Line();
  return Ok(stat) && std::atoi(stat.c_str() + 3) >= kMailboxMessages;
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
  for (const char* command : {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "RETR 500\r\n", "RETR 1000\r\n"}) {
    lines.Send(command);
    if (!Ok(lines.Line()) || !lines.SkipMultiline()) return false;
  }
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

// Login times; before runs ahead of each login, outside the timing.
std::vector<double> LoginMs(int port, const std::function<void()>& before = [] {}) {
  std::vector<double> ms;
  for (int i = 0; i < kLoginSamples; ++i) {
    before();
    auto begin = Clock::now();
    if (LoginOnly(port)) ms.push_back(Millis(Clock::now() - begin));
  }
  return ms;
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

// Arrival n is for the mailbox being read when even, for another when odd.
const char* ArrivalUser(int n) { return n % 2 == 0 ? "alice" : "bob"; }

// Arrival n through vexo32's SMTP server.
void SendSmtp(int port, int n) {
  Lines lines(ConnectLoopback(port));
  lines.Line();
  lines.Line();
  for (const std::string& command : {std::string("HELO bench\r\n"), std::string("MAIL FROM:<sender@example.org>\r\n"),
                              "RCPT TO:<" + std::string(ArrivalUser(n)) + "@example.com>\r\n",
                              std::string("DATA\r\n")}) {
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
  std::vector<double> loginMs;
  std::vector<double> anewLoginMs;  // the listing read from the store
};

// Gives the messages table a new change time, as any write would, so that
// the next login cannot take the listing kept from the last one.
void TouchTable(const std::string& data) {
  const std::string table = data + "/MESSAGES.DBF";
  if (::utimensat(AT_FDCWD, table.c_str(), nullptr, 0) != 0) {
    std::perror(table.c_str());
    std::exit(1);
  }
}

constexpr int kRounds = 3;

// The rounds of one server: settled and with mail arriving.
struct Rounds {
  std::vector<Result> settled, arriving;
  void Add(std::vector<Result>& to, Result r) { to.push_back(std::move(r)); }
};

// The round of median rate among rounds, its latencies included.
Result Median(std::vector<Result> rounds) {
  if (rounds.empty()) return {};
  std::sort(rounds.begin(), rounds.end(),
            [](const Result& a, const Result& b) { return a.rate() < b.rate(); });
  return rounds[rounds.size() / 2];
}

void PrintRow(const char* name, const Result& r) {
  std::printf("%-34s %9d %7d %11.1f %9.2f %9.2f\n", name, r.sessions, r.failed, r.rate(),
              Percentile(r.latenciesMs, 0.50), Percentile(r.latenciesMs, 0.99));
}

// Dovecot beside vexo32 (started at the first use); false when it is missing.
class DovecotPeer {
 public:
  DovecotPeer() : root_(MakeTempDir("qp-bench-dovecot.")), port_(FreePort()) {
    ::chmod(root_.c_str(), 0755);
    child_ = StartDovecot(root_ / "dovecot", port_);
    if (child_ && WaitForPort(port_, std::chrono::seconds(20)))
      ready_ = Session(port_);  // Dovecot builds its index at the first session
  }
  ~DovecotPeer() {
    child_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  void Deliver(int n) {
    WriteMaildirMessage(root_ / "dovecot" / "home" / ArrivalUser(n) / "Maildir" / "new",
                        kMailboxMessages + 1000000 + n);
  }

 private:
  fs::path root_;
  int port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  std::vector<Size> rows;
  Rounds vexo, dovecot;
  double idleCpu = -1;
  int arrived = 0;
  bool peer = false;
  for (int records : sizes) {
    fs::path root = MakeTempDir("qp-bench-pop3.");
    ::chmod(root.c_str(), 0755);
    std::string data = LargeStoreCopy(root, records);
    // The copy's write-back would otherwise run during the first rounds,
    // the longer the larger the store.
    ::sync();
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
    row.anewLoginMs = LoginMs(options.popPort, [&] { TouchTable(data); });
    rows.push_back(row);
    if (records == sizes.back()) {
      DovecotPeer other;
      peer = other.ready();
      // Settled rounds, vexo32 and Dovecot in turn, then the same with
      // mail arriving.
      for (int round = 0; round < kRounds; ++round) {
        vexo.Add(vexo.settled, Load(options.popPort));
        if (peer) dovecot.Add(dovecot.settled, Load(other.port()));
      }
      for (int round = 0; round < kRounds; ++round) {
        {
          Arrivals mail([&](int n) { SendSmtp(options.smtpPort, n); });
          vexo.Add(vexo.arriving, Load(options.popPort));
          arrived += mail.count();
        }
        if (peer) {
          Arrivals mail([&](int n) { other.Deliver(n + round * 1000); });
          dovecot.Add(dovecot.arriving, Load(other.port()));
        }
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

  std::printf("\nlogin: USER PASS STAT QUIT of the %d-message mailbox, %d logins one after another;\n"
              "kept: nothing changed since the last login (its listing is used again);\n"
              "anew: the messages table changed before each login (the listing is read from the store)\n",
              kMailboxMessages, kLoginSamples);
  std::printf("%-10s %22s %9s %9s %9s %9s\n", "records", "start to open ports s", "kept p50", "kept p99",
              "anew p50", "anew p99");
  for (const Size& row : rows)
    std::printf("%-10d %22.3f %9.2f %9.2f %9.2f %9.2f\n", row.records, row.startSeconds,
                Percentile(row.loginMs, 0.5), Percentile(row.loginMs, 0.99),
                Percentile(row.anewLoginMs, 0.5), Percentile(row.anewLoginMs, 0.99));
  if (rows.size() > 1) {
    for (auto [name, member] : {std::pair{"kept", &Size::loginMs}, std::pair{"anew", &Size::anewLoginMs}}) {
      double low = Percentile(rows.front().*member, 0.5), high = low;
      for (const Size& row : rows) {
        const double p50 = Percentile(row.*member, 0.5);
        low = std::min(low, p50), high = std::max(high, p50);
      }
      std::printf("login time spread over the sizes, %s: %.0f%% (target: within 20%%)\n", name,
                  low > 0 ? (high - low) / low * 100.0 : 0.0);
    }
  }
  std::printf("\nmailbox of %d messages in a store of %d records; %d clients, %d s a round;\n"
              "session: USER PASS STAT LIST UIDL RETR 1 RETR 500 RETR 1000 QUIT;\n"
              "median of %d rounds, alternating with Dovecot\n",
              kMailboxMessages, sizes.back(), kClients, static_cast<int>(kRunTime.count()), kRounds);
  std::printf("%-34s %9s %7s %11s %9s %9s\n", "server", "sessions", "failed", "sessions/s",
              "p50 ms", "p99 ms");
  const Result vexoSettled = Median(vexo.settled), vexoArriving = Median(vexo.arriving);
  PrintRow("vexo32 POP3, settled", vexoSettled);
  PrintRow("vexo32 POP3, 2 msg/s arriving", vexoArriving);
  if (peer) {
    const Result peerSettled = Median(dovecot.settled), peerArriving = Median(dovecot.arriving);
    PrintRow("Dovecot POP3 Maildir, settled", peerSettled);
    PrintRow("Dovecot, 2 msg/s arriving", peerArriving);
    std::printf("ratio vexo32/Dovecot: settled %.2f, arriving %.2f (target: at least 2)\n",
                vexoSettled.rate() / peerSettled.rate(), vexoArriving.rate() / peerArriving.rate());
  } else {
    std::printf("Dovecot POP3 not available (dovecot-pop3d missing?)\n");
  }
  std::printf("arrivals (half for the mailbox being read, half for another): %d to vexo32\n",
              arrived);
  std::printf("vexo32 idle CPU at %d records: %.2f%% of a core (target: under 1%%)\n", sizes.back(),
              idleCpu);
  return 0;
}
