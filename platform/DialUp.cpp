// Dial-up links over pppd.
#include "platform/DialUp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include "platform/MachineRoot.h"

namespace qp::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon's documented exit codes.
constexpr std::array<const char*, 20> kDaemonTexts = {
    "The link was set up and has ended",
    "A fatal error occurred in the point-to-point daemon",
    "The options given to the point-to-point daemon are in error",
    "The point-to-point daemon lacks the privileges it needs",
    "The kernel does not support point-to-point links",
    "The point-to-point daemon was ended by a signal",
    "The serial port could not be locked",
    "The serial port could not be opened",
    "The connect script failed",
    "The command of the pty option could not be run",
    "The link negotiation failed",
    "The remote computer failed to authenticate itself",
    "The link was ended because it was idle",
    "The link was ended because its connect time limit was reached",
    "Callback was negotiated; an incoming call should arrive shortly",
    "The link was ended because the peer does not answer echo requests",
    "The link was ended because the modem hung up",
    "The link negotiation failed because a serial loopback was detected",
    "The init script failed",
    "The user name and password were refused by the remote computer",
};

// Strips blanks from both ends, so the dialup.conf line "peers = /x" gives key "peers" and value
// "/x".
std::string Trim(std::string Text) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!Text.empty() && blank(Text.back())) Text.pop_back();
  std::size_t start = 0;
  while (start < Text.size() && blank(Text[start])) ++start;
  return Text.substr(start);
}

// A process that exists and is not a zombie.
bool Alive(pid_t Pid) {
  // Signal 0 only probes; EPERM means the process exists under another user, so it counts as alive
  // without the zombie check.
  if (Pid <= 0 || ::kill(Pid, 0) != 0) return errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string line;
  // When /proc cannot be read, a process that answered the probe is taken as alive.
  if (!std::getline(stat, line)) return true;
  // The state letter sits two bytes after the last ')' because the command name may itself hold
  // parentheses; in "42 (pppd) Z ..." it is 'Z'.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

pid_t PidFromFile(const fs::path& File) {
  std::ifstream in(File);
  long pid = 0;
  // A missing, unreadable or non-positive pid file yields 0.
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

fs::path PidFile(const DialUpPaths& Paths, const std::string& Entry) {
  return Paths.runDir / ("ppp-" + Entry + ".pid");
}

// An entry name that is a plain file name of the peers folder.
bool ValidEntry(const std::string& Entry) {
  // Rejecting '/' and the dot names keeps the entry a single name inside the peers folder, which
  // also keeps the pid file name inside the run folder.
  return !Entry.empty() && Entry.find('/') == std::string::npos && Entry != "." && Entry != "..";
}

// A text as one double-quoted word of a pppd options file.
std::string Quoted(const std::string& Text) {
  std::string out = "\"";
  for (char c : Text) {
    // Backslash and double quote get a backslash so a password such as a"b stays one word: "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The credentials in an options file only the owner can read; removed
// when the object goes (the daemon has read it by then).
class OptionsFile {
 public:
  explicit OptionsFile(const RasDialParams& Params) {
    // mkstemp creates the file with mode 0600, so only the owner can read the password.
    char name[] = "/tmp/qp-dialXXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    std::string user = Params.user;
    // A domain of "*" counts as none; otherwise domain "CORP" and user "ann" give the user
    // CORP\ann.
    if (!Params.domain.empty() && Params.domain != "*") user = Params.domain + "\\" + user;
    std::string text;
    if (!user.empty()) text += "user " + Quoted(user) + "\n";
    if (!Params.password.empty()) text += "password " + Quoted(Params.password) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A short write clears path_, which RasDial reports as the daemon not started.
    if (!written) path_.clear();
  }
  ~OptionsFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  OptionsFile(const OptionsFile&) = delete;
  OptionsFile& operator=(const OptionsFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Starts the daemon; its output goes nowhere.  -1 when it cannot be run.
pid_t Spawn(const std::vector<std::string>& Argv) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  // The parent gets the child's id, or -1 from a failed fork; only the child goes on.
  if (pid != 0) return pid;
  // The child's standard streams go to /dev/null and setsid gives it a session of its own; if
  // execv fails, exit 127 tells RasDial the daemon never ran.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::setsid();
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The child's exit code, or -1 when it did not end within Bound (it is
// then killed).
int WaitForExit(pid_t Pid, std::chrono::seconds Bound) {
  const auto deadline = Clock::now() + Bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(Pid, &status, WNOHANG);
    // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGTERM gives
    // 143.
    if (r == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // EINTR just polls again; any other waitpid failure counts as no outcome.
    if (r < 0 && errno != EINTR) return -1;
    // Past the deadline the child is killed and reaped before -1 is returned.
    if (Clock::now() >= deadline) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &status, 0);
      return -1;
    }
    // Polling every 20 ms means the wait can run up to about that much past Bound.
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

DialUpPaths dialUpPaths() {
  // Defaults first; each recognised key in dialup.conf overrides one, a later line over an
  // earlier, and a missing file keeps all three.
  DialUpPaths paths{"/etc/ppp/peers", "/usr/sbin/pppd", "/var/run"};
  std::ifstream conf(machineRoot() / "dialup.conf");
  for (std::string line; std::getline(conf, line);) {
    const std::size_t eq = line.find('=');
    // Lines without '=' and lines whose first non-blank character is '#' are skipped; unknown keys
    // are ignored.
    if (eq == std::string::npos || Trim(line).rfind('#', 0) == 0) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "peers") paths.peers = value;
    if (key == "daemon") paths.daemon = value;
    if (key == "rundir") paths.runDir = value;
  }
  return paths;
}

std::vector<std::string> RasEnumEntries() {
  std::vector<std::string> entries;
  std::error_code ec;
  // With ec a missing or unreadable folder throws nothing and the loop runs zero times.
  for (const auto& file : fs::directory_iterator(dialUpPaths().peers, ec)) {
    const std::string name = file.path().filename().string();
    // Hidden files and editors' backups are no entries.
    if (name.empty() || name.front() == '.' || name.back() == '~') continue;
    if (file.is_regular_file(ec)) entries.push_back(name);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::uint32_t RasDial(const RasDialParams& Params, HRASCONN& Handle, std::chrono::seconds Bound) {
  Handle = 0;
  const DialUpPaths paths = dialUpPaths();
  std::error_code ec;
  // The entry must name an existing peers file before any options file is written or the daemon
  // run.
  if (!ValidEntry(Params.entry) || !fs::is_regular_file(paths.peers / Params.entry, ec)) return kRasEntryNotFound;
  OptionsFile options(Params);
  if (options.Path().empty()) return kRasDaemonNotStarted;
  // updetach makes the daemon exit only once the link is up or has failed, so its exit code is the
  // outcome; linkname makes it write ppp-ENTRY.pid, through which the link is found afterwards.
  const pid_t daemon = Spawn({paths.daemon.string(), "call", Params.entry, "linkname", Params.entry, "updetach",
                              "file", options.Path()});
  if (daemon < 0) return kRasDaemonNotStarted;
  // No outcome within Bound becomes 651, exit 127 becomes 650, any other nonzero exit 600 plus the
  // code: exit 19 gives 619.
  const int code = WaitForExit(daemon, Bound);
  if (code < 0) return kRasDialTimedOut;
  if (code == 127) return kRasDaemonNotStarted;
  if (code != 0) return kRasDaemonBase + static_cast<std::uint32_t>(code);
  // The handle comes from the pid file, not from the child just reaped, whose process has ended.
  const pid_t link = PidFromFile(PidFile(paths, Params.entry));
  if (!Alive(link)) return kRasNoLinkAfterDial;
  Handle = static_cast<HRASCONN>(link);
  return 0;
}

std::vector<RasConnection> RasEnumConnections() {
  std::vector<RasConnection> links;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(dialUpPaths().runDir, ec)) {
    const std::string name = file.path().filename().string();
    // The name must be longer than the 8 bytes of "ppp-" and ".pid": "ppp-home.pid" gives entry
    // "home", "ppp-.pid" is skipped.
    if (name.size() <= 8 || name.rfind("ppp-", 0) != 0 || name.substr(name.size() - 4) != ".pid") continue;
    const pid_t pid = PidFromFile(file.path());
    // Pid files whose process has died or become a zombie are left out.
    if (!Alive(pid)) continue;
    links.push_back({static_cast<HRASCONN>(pid), name.substr(4, name.size() - 8)});
  }
  std::sort(links.begin(), links.end(), [](const RasConnection& A, const RasConnection& B) { return A.entry < B.entry; });
  return links;
}

std::uint32_t RasGetConnectStatus(HRASCONN Handle, std::uint32_t& State) {
  // State is set first, so it is defined even when the handle names no link.
  State = kRasDisconnected;
  // The handle is matched against live pid files, so a process id that is not a link gives
  // kRasNoConnection.
  for (const RasConnection& link : RasEnumConnections()) {
    if (link.handle != Handle) continue;
    State = kRasConnected;
    return 0;
  }
  return kRasNoConnection;
}

std::uint32_t RasHangUp(HRASCONN Handle, std::chrono::seconds Bound) {
  std::uint32_t state = 0;
  // A handle not named by a live pid file gets no signal.
  if (RasGetConnectStatus(Handle, state) != 0) return kRasNoConnection;
  const auto pid = static_cast<pid_t>(Handle);
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + Bound;
  // Alive treats a zombie as ended, so a daemon that has exited but is not yet reaped ends the
  // wait.
  while (Alive(pid)) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // After SIGKILL there is no further wait; the result reports the timeout.
      return kRasHangUpTimedOut;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

std::string RasGetErrorString(std::uint32_t Code) {
  // Codes 600 to 619 index the daemon texts, 610 giving the text for exit 10; others, such as 743
  // from a daemon ended by SIGTERM, fall to the switch and most get an empty text.
  if (Code >= kRasDaemonBase && Code < kRasDaemonBase + kDaemonTexts.size()) return kDaemonTexts[Code - kRasDaemonBase];
  switch (Code) {
    case kRasEntryNotFound: return "The phone-book entry does not exist";
    case kRasDaemonNotStarted: return "The point-to-point daemon could not be started";
    case kRasDialTimedOut: return "The point-to-point daemon gave no outcome in time";
    case kRasNoLinkAfterDial: return "The point-to-point daemon reported a link that does not exist";
    case kRasNoConnection: return "The connection does not exist";
    case kRasHangUpTimedOut: return "The point-to-point daemon did not end in time";
    default: return {};
  }
}

}  // namespace qp::platform
