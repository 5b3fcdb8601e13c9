// The Internet pass under load, one table each:
//   - outbound delivery: 2,000 queued 2 KB messages to 20 domains, the
//     exchangers and their addresses answered by dnsmasq, five smtp-sinks;
//     one SendOutgoingMail timed from the pass's "Checking for outgoing
//     mail" to its "End checking for outgoing mail." (the ISP log on), with
//     the sending thread's own CPU time beside it (the rest is waiting);
//     beside Postfix's smtp-source sending as many messages of the same
//     size to the same sinks, one session per message, rounds alternating,
//     with the CPU time of its processes; then a tenth of the messages
//     again over a link that delays each direction by 2 ms
//     (bench/peers/delaylink.py in front of each sink), where a session's
//     round trips weigh as they do to a relay across a network;
//   - the ISP poller: one mailbox at Dovecot collected into the local
//     store by PollISPMailboxes (every message durable before its DELE);
//     beside fetchmail (delivering through a small Maildir MDA) and
//     getmail6 (its own Maildir destination) collecting the same messages
//     from the same Dovecot, in the same run.
// Runs as root: the names are asked of dnsmasq through a resolv.conf of its
// own in a mount namespace of its own, and the peers listen on port 25 and
// 53 of loopback addresses.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "base/GeneralRoutines.h"
#include "base/LogWriter.h"
#include "base/QelSocket.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "bench/MailBenchSupport.h"
#include "server/outbound/OutboundDelivery.h"
#include "server/poller/IspPoller.h"
#include "store/MessageRecord.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"
#include "tests/server/InternetPeers.h"

namespace {

using namespace qp::bench;

int kOutboundMessages = 2000;  // see kPollSmall
constexpr int kDomains = 20;
constexpr int kSinks = 5;
constexpr int kDelayMs = 2;  // each way, on the delayed link
int kRounds = 7;  // the third argument gives another count; the median of 7 rides out a slow round
// 10,000 messages of 2 KB and a tenth as many of 100 KB unless the command
// line gives other counts (outbound, then poller).
int kPollSmall = 10000;

std::string Body2K(int n) {
  std::string body;
  std::string line(76, 'a');
  for (int i = 0; body.size() < 1800; ++i) {
    for (std::size_t k = 0; k < line.size(); ++k) line[k] = static_cast<char>('a' + (n + i + k) % 26);
    body += line + "\r\n";
  }
  return body;
}

// Appends count outgoing records as the SMTP server would, made durable
// once; their ids follow firstId.
void QueueOutbound(const std::string& data, long firstId, int count) {
  qp::TStoreTable messages(data, qp::kMessagesTable);
  for (int n = 1; n <= count; ++n) {
    qp::TMessageRecord record;
    record.id = firstId + n;
    record.inout = "Out";
    record.status = 1;
    record.torel = 1;
    record.frid = "bench@example.com";
    record.frname = "Bench";
    record.subject = "bench " + std::to_string(n);
    record.message = Body2K(n) + ".\r\n";
    record.frmsystem = "Internet";
    record.torec = qp::MakeRecipientLine("", "Main", "", "Ready", "Internet",
                                         "user" + std::to_string(n) + "@d" + std::to_string(n % kDomains) + ".test",
                                         "") + "\r\n";
    messages.StartAppend();
    qp::WriteMessageColumns(messages, record,
                            {qp::col::msg::kId, qp::col::msg::kInOut, qp::col::msg::kStatus, qp::col::msg::kToRel,
                             qp::col::msg::kFrId, qp::col::msg::kFrName, qp::col::msg::kSubject,
                             qp::col::msg::kMessage, qp::col::msg::kFrmSystem, qp::col::msg::kToRec});
    messages.AppendDeferred();
  }
  messages.Flush();
}

int CountSent(const std::string& data) {
  qp::TStoreTable messages(data, qp::kMessagesTable);
  int sent = 0;
  for (bool on = messages.First(); on; on = messages.Next())
    for (const std::string& line : messages.MemoLines(qp::col::msg::kToRec))
      if (line.find(qp::kSentMark) != std::string::npos) ++sent;
  return sent;
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// The CPU time (user and system) used so far by this thread, or by the
// children reaped so far.
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
double ThreadCpuSeconds() { return CpuSeconds(RUSAGE_THREAD); }

struct PassTime {
  double wall = 0;
  double busy = 0;  // the sending thread's own CPU time; the rest is waiting
  double allBusy = 0;  // the CPU time of every thread of the pass (reader and writer too)
};

// One pass as the schedule thread runs it, between its two log lines.
PassTime TimePass() {
  const double cpuStart = ThreadCpuSeconds();
  const double allStart = CpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  qp::WriteLog(qp::kLogISP, "Checking for outgoing mail");
  try {
    qp::SendOutgoingMail();
  } catch (const std::exception& e) {
    qp::WriteLog(qp::kLogISP, std::string("Error sending mail: ") + e.what());
  }
  qp::WriteLog(qp::kLogISP, "End checking for outgoing mail.");
  return {Seconds(Clock::now() - start), ThreadCpuSeconds() - cpuStart, CpuSeconds(RUSAGE_SELF) - allStart};
}

// One outbound table: the messages, the rounds, and the link between the
// senders and the sinks (delayMs 0: loopback as it is).
struct TOutboundLoad {
  int messages = 0;
  int rounds = 0;
  int delayMs = 0;
};

// smtp-source, one session at a time, a share of the messages to each sink
// (at its address as the senders reach it) in turn; busy is the CPU time
// of its processes.
PassTime TimeSmtpSource(const fs::path& root, const fs::path& tools, const std::vector<std::string>& sinks,
                        int messages) {
  const double cpuStart = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    const int share = messages / static_cast<int>(sinks.size()) +
                      (static_cast<int>(i) < messages % static_cast<int>(sinks.size()) ? 1 : 0);
    std::vector<std::string> argv{(tools / "smtp-source").string(), "-s", "1", "-l", "2048", "-m",
                                  std::to_string(share), "-f", "bench@example.com", "-t",
                                  "user@d" + std::to_string(i) + ".test", sinks[i] + ":25"};
    Child source(argv, {"LD_LIBRARY_PATH=" + (tools.parent_path() / "lib" / "postfix").string()},
                 root / "smtp-source.log");
    while (::waitpid(source.Pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return {Seconds(Clock::now() - start), CpuSeconds(RUSAGE_CHILDREN) - cpuStart};
}

// A delaying link in front of sink, on an address of its own.
std::unique_ptr<qp::test::ChildProcess> StartLink(const std::string& address, const std::string& sink, int delayMs) {
  auto link = std::make_unique<qp::test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", std::string(QP_SOURCE_DIR) + "/bench/peers/delaylink.py", address, "25", sink, "25",
      std::to_string(delayMs)});
  if (!qp::test::waitForOutput(*link, "ready")) throw std::runtime_error("delaylink did not start: " + link->output());
  return link;
}

void OutboundTable(const fs::path& root, const std::string& data, const TOutboundLoad& load, long& nextId) {
  const fs::path tools = qp::test::PostfixTools();
  if (tools.empty()) {
    std::printf("outbound: skipped, the postfix package cannot be had (scripts/postfix-tools)\n\n");
    return;
  }
  const std::string dns = qp::test::ownLoopback(2);
  std::vector<std::string> sinks;
  for (int k = 0; k < kSinks; ++k) sinks.push_back(qp::test::ownLoopback(3 + k));
  // Where the senders reach each sink: the sink itself, or its link.
  std::vector<std::string> reached = sinks;
  if (load.delayMs > 0)
    for (int k = 0; k < kSinks; ++k) reached[k] = qp::test::ownLoopback(3 + kSinks + k);
  std::vector<std::string> records;
  for (int d = 0; d < kDomains; ++d) {
    const std::string domain = "d" + std::to_string(d) + ".test";
    records.push_back("--mx-host=" + domain + ",mx." + domain + ",10");
    records.push_back("--host-record=mx." + domain + "," + reached[d % kSinks]);
  }
  records.push_back("--log-facility=/dev/null");
  // No name in the hosts file: every address is asked of dnsmasq.
  qp::test::PrivateNames::instance().set({}, dns);
  auto dnsmasq = qp::test::StartDnsmasq(dns, records);
  std::vector<std::unique_ptr<qp::test::ChildProcess>> smtpSinks;
  for (const std::string& sink : sinks) smtpSinks.push_back(qp::test::StartSmtpSink(tools, sink, {}, {"-c"}));
  std::vector<std::unique_ptr<qp::test::ChildProcess>> links;
  if (load.delayMs > 0)
    for (int k = 0; k < kSinks; ++k) links.push_back(StartLink(reached[k], sinks[k], load.delayMs));

  qp::RegWriteInteger("ISP", "ISP Direct MX", 1);
  qp::RegWriteString("ISP", "Name Server IP", dns);
  qp::RegWriteInteger(qp::kLogISP, std::string(qp::kLogISP) + " Log to file", 1);
  qp::CaptureArgumentText("");
  qp::LoadSettings();
  std::vector<double> ours, busy, allBusy, theirs, theirBusy;
  int sentTotal = 0;
  for (int round = 0; round < load.rounds; ++round) {
    QueueOutbound(data, nextId, load.messages);
    nextId += load.messages;
    const int before = CountSent(data);
    const PassTime pass = TimePass();
    ours.push_back(pass.wall);
    busy.push_back(pass.busy);
    allBusy.push_back(pass.allBusy);
    const int sent = CountSent(data) - before;
    sentTotal += sent;
    if (sent != load.messages) std::printf("(round %d: %d of %d sent)\n", round + 1, sent, load.messages);
    const PassTime source = TimeSmtpSource(root, tools, reached, load.messages);
    theirs.push_back(source.wall);
    theirBusy.push_back(source.busy);
    std::printf("(round %d: pass %.2f s of which %.2f s busy, smtp-source %.2f s of which %.2f s busy)\n", round + 1,
                ours.back(), busy.back(), theirs.back(), theirBusy.back());
  }
  const double ourRate = load.messages / Median(ours);
  const double theirRate = load.messages / Median(theirs);
  const std::string link = load.delayMs == 0 ? std::string("loopback")
                                             : "a link that delays each direction by " +
                                                   std::to_string(load.delayMs) + " ms (its handshake not)";
  std::printf("Outbound delivery, %d queued 2 KB messages to %d domains, %d smtp-sinks over %s, names from dnsmasq "
              "(messages/s, median of %d alternating rounds)\n",
              load.messages, kDomains, kSinks, link.c_str(), load.rounds);
  std::printf("%-34s %10s %10s  %s\n", "sender", "sent", "msg/s", "what it does per message");
  std::printf("%-34s %10d %10.0f  %s\n", "SendOutgoingMail (one pass)", sentTotal / load.rounds, ourRate,
              "reads the record and composes in memory (a reader thread, ahead of the sessions), one session "
              "whose connection was made, greeted and answered with HELO while the session before ran (an opener "
              "thread, asked once MAIL is sent), writes the recipient lines back and says the QUIT (a writer "
              "thread, during the next session); MX and address asked once per exchanger and pass; seven ISP log "
              "lines");
  std::printf("%-34s %10d %10.0f  %s\n", "smtp-source (session per message)", load.messages, theirRate,
              "generated message, one fixed recipient per sink; reads nothing, writes nothing, resolves nothing");
  const double perMessage = 1e6 / load.messages;
  std::printf("per message: SendOutgoingMail %.0f us, of which %.0f us busy (the sending thread's CPU) and the rest "
              "waiting, %.0f us CPU in all its threads; smtp-source %.0f us, of which %.0f us busy (its processes' "
              "CPU)\n",
              Median(ours) * perMessage, Median(busy) * perMessage, Median(allBusy) * perMessage,
              Median(theirs) * perMessage, Median(theirBusy) * perMessage);
  // Each pass beside the smtp-source round after it: the machine's pace
  // drifts between rounds, and a pair shares it.
  std::vector<double> paired;
  for (std::size_t i = 0; i < ours.size(); ++i) paired.push_back(theirs[i] / ours[i]);
  std::printf("ratio SendOutgoingMail/smtp-source: %.2f (target 1.00); median of the rounds' own ratios %.2f "
              "(lowest %.2f, highest %.2f)\n\n",
              ourRate / theirRate, Median(paired), *std::min_element(paired.begin(), paired.end()),
              *std::max_element(paired.begin(), paired.end()));
}

// A message of size bytes.
std::string RemoteMessage(int n, std::size_t size) {
  std::string text = "From: Dan <dan@remote.test>\r\nTo: alice@example.com\r\nSubject: remote " +
                     std::to_string(n) + "\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n\r\n";
  const std::string line(78, static_cast<char>('a' + n % 26));
  while (text.size() + line.size() + 2 <= size) text += line + "\r\n";
  return text;
}

int CountFiles(const fs::path& dir) {
  int count = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

struct PollRow {
  double seconds = 0;
  int collected = 0;
};

PollRow TimeIt(const std::function<int()>& collect) {
  const auto start = Clock::now();
  const int collected = collect();
  return {Seconds(Clock::now() - start), collected};
}

void PollerRows(const fs::path& root, const std::string& data, int count, std::size_t size) {
  qp::test::Dovecot provider(root / ("provider-" + std::to_string(size)), {{"alice", "apw"}});
  qp::RegWriteString("ISP", "POP Host", "127.0.0.1");
  qp::RegWriteInteger("ISP", "ISP POP PORT", provider.port());
  // Dovecot indexes new messages at the first session that sees them:
  // that session is not part of anyone's time.
  auto fill = [&] {
    for (int n = 1; n <= count; ++n) provider.DropMessage("alice", RemoteMessage(n, size));
    qp::TQelSocket warmUp;
    warmUp.Connect("127.0.0.1", provider.port(), false, 60);
    warmUp.WaitLine(600);
    for (const char* line : {"USER alice", "PASS apw", "STAT", "QUIT"}) {
      warmUp.SendLine(line);
      warmUp.WaitLine(600);
    }
  };
  const std::string port = std::to_string(provider.port());
  const std::string label = std::to_string(count) + " x " + std::to_string(size / 1024) + " KB";
  auto row = [&](const char* who, const PollRow& r) {
    std::printf("%-14s %-30s %10d %10.0f\n", label.c_str(), who, r.collected,
                r.seconds > 0 ? r.collected / r.seconds : 0.0);
  };

  fill();
  const int before = CountIncoming(data);
  const PollRow ours = TimeIt([&] {
    qp::PollISPMailboxes();
    return CountIncoming(data) - before;
  });
  row("PollISPMailboxes (durable)", ours);

  fill();
  const fs::path fetchDir = root / ("fetchmail-" + std::to_string(size));
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(fetchDir / "Maildir" / sub);
  const std::string maildir = (fetchDir / "Maildir").string();
  // A name of its own for every message (process ids come round again).
  WriteText(fetchDir / "mda.sh", "#!/bin/sh\nf=$(mktemp -p " + maildir + "/tmp mda.XXXXXXXX) || exit 75\n"
                                     "cat > \"$f\" && mv \"$f\" " + maildir + "/new/\n");
  fs::permissions(fetchDir / "mda.sh", fs::perms::owner_all);
  WriteText(fetchDir / "fetchmailrc", "poll 127.0.0.1 protocol pop3 port " + port +
                                          " user alice password apw is root mda \"" +
                                          (fetchDir / "mda.sh").string() + "\" no keep\n");
  fs::permissions(fetchDir / "fetchmailrc", fs::perms::owner_read | fs::perms::owner_write);
  const PollRow fetchmail = TimeIt([&] {
    Child child({"/usr/bin/fetchmail", "-f", (fetchDir / "fetchmailrc").string(), "--nosyslog", "--silent",
                 "--sslproto", "", "--auth", "password"},
                {"HOME=" + fetchDir.string()}, fetchDir / "fetchmail.log");
    while (::waitpid(child.Pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
    return CountFiles(fetchDir / "Maildir" / "new");
  });
  row("fetchmail (sh MDA to Maildir)", fetchmail);

  fill();
  const fs::path getDir = root / ("getmail-" + std::to_string(size));
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(getDir / "Maildir" / sub);
  WriteText(getDir / "getmailrc", "[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = " + port +
                                      "\nusername = alice\npassword = apw\n[destination]\ntype = Maildir\npath = " +
                                      (getDir / "Maildir").string() +
                                      "/\n[options]\ndelete = true\nread_all = true\nverbose = 0\n");
  // getmail6 refuses to deliver as root: it runs as "nobody".
  for (const auto& entry : fs::recursive_directory_iterator(getDir)) ::chown(entry.path().c_str(), 65534, 65534);
  ::chown(getDir.c_str(), 65534, 65534);
  const PollRow getmail = TimeIt([&] {
    Child child({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                 "/usr/bin/getmail", "--rcfile", (getDir / "getmailrc").string(), "--getmaildir", getDir.string()},
                {"HOME=" + getDir.string()}, getDir / "getmail.log");
    while (::waitpid(child.Pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
    return CountFiles(getDir / "Maildir" / "new");
  });
  row("getmail6 (Maildir)", getmail);
  const double faster = std::max(fetchmail.collected / fetchmail.seconds, getmail.collected / getmail.seconds);
  std::printf("%-14s ratio PollISPMailboxes/faster peer: %.2f (target 1.00)\n", label.c_str(),
              (ours.collected / ours.seconds) / faster);
}

void PollerTable(const fs::path& root, const std::string& data) {
  if (!fs::exists("/usr/sbin/dovecot")) {
    std::printf("poller: skipped, dovecot-pop3d is not installed\n");
    return;
  }
  qp::AddMailbox(data, "alice@example.com", "apw");
  qp::CaptureArgumentText("");
  qp::LoadSettings();
  std::printf("ISP poller, one mailbox at Dovecot (messages/s)\n");
  std::printf("%-14s %-30s %10s %10s\n", "messages", "collector", "collected", "msg/s");
  PollerRows(root, data, kPollSmall, 2 * 1024);
  PollerRows(root, data, kPollSmall / 10, 100 * 1024);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) kOutboundMessages = std::max(1, std::atoi(argv[1]));
  if (argc > 2) kPollSmall = std::max(10, std::atoi(argv[2]));
  if (argc > 3) kRounds = std::max(1, std::atoi(argv[3]));
  if (::geteuid() != 0) {
    std::printf("bench_internet_pass: skipped, needs root (ports 25 and 53, a mount namespace)\n");
    return 0;
  }
  // The peers' helpers find the source and build trees as the tests do.
  setenv("QP_SOURCE_DIR", QP_SOURCE_DIR, 1);
  setenv("QP_BUILD_DIR", fs::read_symlink("/proc/self/exe").parent_path().parent_path().c_str(), 1);
  const fs::path root = MakeTempDir("qp-bench-inet-pass.");
  ::chmod(root.c_str(), 0755);
  const std::string data = MakeBenchStore(root);
  WriteBenchSettings(data);
  try {
    long nextId = 0;
    OutboundTable(root, data, {kOutboundMessages, kRounds, 0}, nextId);
    // A tenth of the messages over a link of 2 ms each way, as to a relay
    // across a network: the round trips of a session weigh there.
    OutboundTable(root, data, {std::max(kOutboundMessages / 10, 1), std::min(kRounds, 5), kDelayMs}, nextId);
    PollerTable(root, data);
  } catch (const std::exception& e) {
    std::printf("bench_internet_pass: %s\n", e.what());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
