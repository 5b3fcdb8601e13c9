// Internet components: the SMTP client sending 2 KB messages to Postfix's
// smtp-sink, over one session and with a session per message, beside
// Postfix's smtp-source doing the same against the same sink in the same
// run; and the MX resolver's lookups per second against dnsmasq beside
// glibc's res_nquery, with the peak memory over 100,000 lookups.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstring>

#include "bench/BenchTiming.h"
#include "bench/MailBenchSupport.h"
#include "inet/MXResolver.h"
#include "inet/SmtpClient.h"

namespace {

using namespace qp::bench;

// Each SMTP rate run sends this many messages, and smtp-source is given the same count with -m.
constexpr int kMessages = 2000;
constexpr int kLookups = 100000;

// Returns the process's peak resident size in KiB from the VmHWM line of /proc/self/status; atol
// skips the spaces after the label and stops at " kB". Returns -1 when no such line is found.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Each body line is 76 letters, shifted by one per line so the lines differ, and counts 78 bytes
// with its line end.
void FillMessage(qp::TmsMessage& M) {
  M.Sender().SetAddress("bench@example.org");
  M.Recipients().AddAddress("sink@example.com", "Sink");
  M.SetSubject("bench");
  std::string line(76, 'a');
  // Starting from 200 bytes for the headers, lines are added until the estimate reaches 2048.
  // After 23 lines it is 200 + 23 × 78 = 1994, so a 24th line is added, giving 2072.
  std::size_t size = 200;  // the header block
  for (int i = 0; size < 2048; ++i) {
    for (std::size_t k = 0; k < line.size(); ++k) line[k] = static_cast<char>('a' + (i + k) % 26);
    M.Body().push_back(line);
    size += line.size() + 2;
  }
}

// With OneSession, one Open is followed by a Transfer per message and a single Close. Otherwise
// Send is called once per message, which gives the session-per-message row.
double ClientRate(int Port, bool OneSession) {
  qp::TmsMessage message;
  FillMessage(message);
  qp::TmsSMTP smtp;
  smtp.SetWinsockLoaded(true);
  smtp.Server = "127.0.0.1:" + std::to_string(Port);
  smtp.MailMessage = &message;
  return perSecond(kMessages, [&] {
    if (!OneSession) {
      for (int i = 0; i < kMessages; ++i) smtp.Send();
      return;
    }
    smtp.Open();
    for (int i = 0; i < kMessages; ++i) smtp.Transfer();
    smtp.Close();
  });
}

double SourceRate(const fs::path& Tools, int Port, bool OneSession) {
  std::vector<std::string> argv = {(Tools / "smtp-source").string(), "-s", "1", "-l", "2048", "-m",
                                   std::to_string(kMessages)};
  // For smtp-source, -d keeps the next message on the same connection, which matches our
  // one-session mode.
  if (OneSession) argv.push_back("-d");
  argv.push_back("127.0.0.1:" + std::to_string(Port));
  return perSecond(kMessages, [&] {
    // A fresh smtp-source run is started inside each timed body. Waiting for it, and retrying on
    // EINTR, puts the whole program run into the measured time.
    Child source(argv, {"LD_LIBRARY_PATH=" + (Tools.parent_path() / "lib" / "postfix").string()});
    while (::waitpid(source.Pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
  });
}

void SmtpTable() {
  const fs::path tools = PostfixTools(QP_SOURCE_DIR);
  if (tools.empty()) {
    std::printf("SMTP client: skipped, the postfix package cannot be had (scripts/postfix-tools)\n\n");
    return;
  }
  const int port = FreePort();
  // The sink listens on a free loopback port, and the table is skipped unless that port accepts
  // connections.
  Child sink({(tools / "smtp-sink").string(), "-u", "nobody", "-c", "127.0.0.1:" + std::to_string(port), "100"},
             {"LD_LIBRARY_PATH=" + (tools.parent_path() / "lib" / "postfix").string()});
  if (!WaitForPort(port)) {
    std::printf("SMTP client: skipped, smtp-sink did not start\n\n");
    return;
  }
  std::printf("SMTP client, %d messages of 2 KB to smtp-sink (messages/s)\n", kMessages);
  std::printf("%-22s %12s %12s %8s\n", "mode", "TmsSMTP", "smtp-source", "ratio");
  for (bool one : {true, false}) {
    const double ours = ClientRate(port, one);
    const double theirs = SourceRate(tools, port, one);
    // A ratio above 1 means our client sent more messages per second than smtp-source.
    std::printf("%-22s %12.0f %12.0f %8.2f\n", one ? "one session" : "session per message", ours, theirs,
                ours / theirs);
  }
  std::printf("\n");
}

// glibc's resolver asking the same server for the same MX records.
double GlibcRate(const std::string& Server, int Count) {
  // The resolver state from res_ninit is narrowed to the one given server on port 53, with a
  // single retry. Any failed query makes the function return -1 instead of a rate.
  struct __res_state state {};
  res_ninit(&state);
  state.nscount = 1;
  state.nsaddr_list[0].sin_family = AF_INET;
  state.nsaddr_list[0].sin_port = htons(53);
  inet_pton(AF_INET, Server.c_str(), &state.nsaddr_list[0].sin_addr);
  state.retry = 1;
  unsigned char answer[1024];
  int failures = 0;
  const double rate = perSecond(Count, [&] {
    for (int i = 0; i < Count; ++i)
      if (res_nquery(&state, "three.example.test", ns_c_in, ns_t_mx, answer, sizeof answer) < 0) ++failures;
  });
  res_nclose(&state);
  return failures == 0 ? rate : -1;
}

void MxTable() {
  const int pid = static_cast<int>(::getpid());
  // The listen address is derived from the pid, so concurrent runs use different loopback
  // addresses. For pid 1000 it is 127.(64+104).(7+1).2 = 127.168.8.2.
  const std::string address =
      "127." + std::to_string(64 + pid % 128) + "." + std::to_string(pid / 128 % 254 + 1) + ".2";
  // dnsmasq answers only the local example.test domain, with three MX records of preference 30, 10
  // and 20.
  Child dnsmasq({"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--port=53", "--listen-address=" + address, "--bind-interfaces", "--pid-file", "--user=root",
                 "--local=/example.test/", "--log-facility=/dev/null",
                 "--mx-host=three.example.test,mx3.example.test,30",
                 "--mx-host=three.example.test,mx1.example.test,10",
                 "--mx-host=three.example.test,mx2.example.test,20"});
  std::vector<qp::TMXRec> list;
  bool up = false;
  // Up to 100 tries wait for dnsmasq to return all three records. The 50 ms pause comes only after
  // a lookup throws.
  for (int i = 0; i < 100 && !up; ++i) {
    try {
      qp::GetMXRecords("three.example.test", list, address, 1);
      up = list.size() == 3;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) {
    std::printf("MX resolver: skipped, dnsmasq did not answer on %s\n\n", address.c_str());
    return;
  }
  const long before = PeakKiB();
  long afterTenth = 0;
  int failures = 0;
  const double rate = perSecond(kLookups, [&] {
    for (int i = 0; i < kLookups; ++i) {
      try {
        qp::GetMXRecords("three.example.test", list, address, 2);
        if (list.size() != 3) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
      // The middle peak is taken once, at lookup 10,000.
      if (i == kLookups / 10) afterTenth = PeakKiB();
    }
  });
  const long after = PeakKiB();
  // glibc runs a quarter as many lookups, 25,000.
  const double glibc = GlibcRate(address, kLookups / 4);
  std::printf("MX resolver against dnsmasq (lookups/s)\n");
  std::printf("%-22s %12s %12s %8s\n", "lookups", "TMXResolver", "res_nquery", "ratio");
  // A failed glibc run (-1) prints a ratio of 0.
  std::printf("%-22d %12.0f %12.0f %8.2f\n", kLookups, rate, glibc, glibc > 0 ? rate / glibc : 0.0);
  std::printf("failed lookups: %d\n\n", failures);
  std::printf("MX resolver peak memory over %d lookups (KiB, VmHWM)\n", kLookups);
  std::printf("%-22s %12s\n", "point", "peak");
  std::printf("%-22s %12ld\n", "before", before);
  std::printf("%-22s %12ld\n", "after 10,000", afterTenth);
  std::printf("%-22s %12ld\n", "after 100,000", after);
  std::printf("\n");
}

}  // namespace

int main() {
  SmtpTable();
  MxTable();
  return 0;
}
