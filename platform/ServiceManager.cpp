// The service manager: services as folders under <root>/services/, status
// files replaced atomically, detached service processes, and a per-service
// local socket through which controls reach the service's dispatcher thread.
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

// Read by spawnDetached to copy this process's environment into the service process.
extern char** environ;

namespace qp::platform {

namespace fs = std::filesystem;

namespace {

// Carries the service name into the spawned process; StartServiceCtrlDispatcher refuses to run
// unless it matches the name it is given, case aside.
constexpr const char* kServiceNameVariable = "QUILLPOST_SERVICE_NAME";
// How long a manager waits for a dispatcher's reply to one control before reporting a request
// timeout.
constexpr int kControlReplySeconds = 30;

// Each thread keeps its own last result, so LastServiceError reports the outcome of the calling
// thread's most recent call only.
thread_local uint32_t lastError = 0;

// Every public entry point returns through here, so the return value and LastServiceError agree.
uint32_t setResult(uint32_t code) {
  lastError = code;
  return code;
}

// --- names and paths -------------------------------------------------------

bool validServiceName(const std::string& name) {
  // A name of 1 to 256 bytes with no slash or backslash, since the name becomes a single folder
  // under services/.
  if (name.empty() || name.size() > 256) return false;
  return name.find_first_of("/\\") == std::string::npos;
}

// Service names match without regard to case: the folder is the name in
// lower case, with every byte outside a safe set written as %XX.
std::string folderName(const std::string& name) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char c : AsciiLower(name)) {
    unsigned char lower = static_cast<unsigned char>(c);
    // Example: "A:B" lowers to "a:b"; ':' is 0x3a, so the folder is "a%3ab". A leading dot is
    // escaped as well, so ".x" becomes "%2ex" and never a hidden or relative folder; later dots
    // stay literal.
    if (std::isalnum(lower) || lower == ' ' || lower == '_' || lower == '-' ||
        (lower == '.' && !out.empty())) {
      out += static_cast<char>(lower);
    } else {
      out += '%';
      // High nibble, then low nibble, as lower-case hex, so one name always yields one folder
      // spelling.
      out += hex[lower >> 4];
      out += hex[lower & 15];
    }
  }
  return out;
}

fs::path servicesDir() { return machineSubdir("services"); }
fs::path serviceDir(const std::string& name) { return servicesDir() / folderName(name); }
fs::path configPath(const fs::path& dir) { return dir / "config"; }
fs::path statusPath(const fs::path& dir) { return dir / "status"; }
fs::path argsPath(const fs::path& dir) { return dir / "args"; }
fs::path deletedPath(const fs::path& dir) { return dir / "deleted"; }
fs::path outputPath(const fs::path& dir) { return dir / "output.log"; }

// The abstract socket name of a service folder (no file to leave behind;
// the name goes with the listening process).
std::string controlSocketName(const fs::path& dir) {
  // The name comes from a 64-bit xor-then-multiply (FNV-1a) hash of the normalised folder path, so
  // manager and service reach the same socket from the same root and name without sharing any
  // state.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : dir.lexically_normal().string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char buf[64];
  // Sixteen hex digits, one for each nibble of the hash.
  std::snprintf(buf, sizeof buf, "quillpost-service-%016llx",
                static_cast<unsigned long long>(hash));
  return buf;
}

sockaddr_un controlAddress(const fs::path& dir, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = controlSocketName(dir);
  // The leading NUL puts the name in the Linux abstract namespace.
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Abstract names are not NUL-terminated, so the length alone bounds the name: the family field,
  // the leading NUL, then 18 prefix characters plus 16 digits, giving offsetof(sun_path) + 35.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// --- files -----------------------------------------------------------------

// Values are escaped as every line-per-value file is.  Files written before
// that carry no "format=2" line and escape "\\", LF and CR with backslashes;
// they are still read.
constexpr const char* kFormatLine = "format=2\n";

// Only the value is escaped; parseFields splits at the first '=', so a key must contain neither
// '=' nor a line break.
std::string fieldLine(const std::string& key, const std::string& value) {
  return key + "=" + EscapeLineField(value) + "\n";
}

std::string unescapeBackslashes(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that is not last takes the next byte with it: n and r become LF and CR, any
    // other byte stands for itself, so two backslashes read as one; a lone trailing backslash is
    // kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// Binary mode hands every byte, CR included, to the parser; nothing means the file could not be
// opened, while an empty file gives an empty string.
std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file whole (a reader sees the old or the new content); a
// failure is logged and answered with false.
bool writeAtomically(const fs::path& path, const std::string& text) {
  try {
    WriteFileAtomically(path.string(), text, 0644);
    return true;
  } catch (const std::system_error& e) {
    OutputDebugString(("Service manager: " + std::string(e.what()) + "\r\n").c_str());
    return false;
  }
}

using Fields = std::multimap<std::string, std::string>;

Fields parseFields(const std::string& text) {
  // Escaping is chosen per file by whether it starts with the format line; that line then parses
  // as an ordinary field named "format" that no reader asks for.
  const bool escaped = text.rfind(kFormatLine, 0) == 0;
  Fields fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The key ends at the first '=', so values may hold '=' themselves; lines without one are
    // skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // A multimap keeps equal keys in insertion order, which is what brings repeated "command" and
    // "arg" lines back in file order.
    fields.emplace(line.substr(0, eq),
                   escaped ? UnescapeLineField(value) : unescapeBackslashes(value));
  }
  return fields;
}

std::string field(const Fields& fields, const std::string& key) {
  // With repeated keys, the first one in the file wins.
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

uint64_t numberField(const Fields& fields, const std::string& key) {
  std::string text = field(fields, key);
  // A missing or empty field and text that is not a number all read as 0; stoull takes leading
  // digits, so "12x" reads 12.
  if (text.empty()) return 0;
  try {
    return std::stoull(text);
  } catch (...) {
    return 0;
  }
}

std::string configText(const ServiceConfig& config) {
  // Each command word gets its own line, so words containing spaces survive the round trip.
  std::string text = kFormatLine + fieldLine("name", config.name);
  text += fieldLine("display", config.displayName);
  text += "start=" + std::to_string(config.startType) + "\n";
  for (const auto& word : config.command) text += fieldLine("command", word);
  return text;
}

std::optional<ServiceConfig> readConfig(const fs::path& dir) {
  auto text = readWholeFile(configPath(dir));
  if (!text) return std::nullopt;
  Fields fields = parseFields(*text);
  ServiceConfig config;
  config.name = field(fields, "name");
  config.displayName = field(fields, "display");
  config.startType = static_cast<uint32_t>(numberField(fields, "start"));
  auto range = fields.equal_range("command");
  for (auto it = range.first; it != range.second; ++it) config.command.push_back(it->second);
  return config;
}

// The recorded status with the identity of the process that wrote it.
struct StatusRecord {
  ServiceStatus status;
  // The pid and start time together identify the writing process, so a later process that reuses
  // the pid is not taken for it.
  pid_t pid = 0;
  uint64_t startTime = 0;
};

std::string statusText(const StatusRecord& record) {
  const ServiceStatus& s = record.status;
  std::ostringstream out;
  // Written without the format line; every value is a number, which backslash unescaping leaves
  // unchanged on reading.
  out << "type=" << s.serviceType << "\nstate=" << s.currentState
      << "\naccepted=" << s.controlsAccepted << "\nexit=" << s.win32ExitCode
      << "\nspecific=" << s.serviceSpecificExitCode << "\ncheckpoint=" << s.checkPoint
      << "\nwaithint=" << s.waitHint << "\npid=" << record.pid
      << "\nstarttime=" << record.startTime << "\n";
  return out.str();
}

StatusRecord readStatus(const fs::path& dir) {
  StatusRecord record;
  auto text = readWholeFile(statusPath(dir));
  if (!text) return record;  // never started: stopped
  Fields fields = parseFields(*text);
  ServiceStatus& s = record.status;
  s.serviceType = static_cast<uint32_t>(numberField(fields, "type"));
  s.currentState = static_cast<uint32_t>(numberField(fields, "state"));
  s.controlsAccepted = static_cast<uint32_t>(numberField(fields, "accepted"));
  s.win32ExitCode = static_cast<uint32_t>(numberField(fields, "exit"));
  s.serviceSpecificExitCode = static_cast<uint32_t>(numberField(fields, "specific"));
  s.checkPoint = static_cast<uint32_t>(numberField(fields, "checkpoint"));
  s.waitHint = static_cast<uint32_t>(numberField(fields, "waithint"));
  record.pid = static_cast<pid_t>(numberField(fields, "pid"));
  record.startTime = numberField(fields, "starttime");
  // An out-of-range state, such as one from a damaged file, is taken as stopped.
  if (s.currentState < SERVICE_STOPPED || s.currentState > SERVICE_PAUSED)
    s.currentState = SERVICE_STOPPED;
  return record;
}

// --- processes -------------------------------------------------------------

// The start time (clock ticks after boot) of a live process; nothing when
// the process does not exist or is a zombie.
std::optional<uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::string state;
  in >> state;
  // A zombie or dead process counts as gone even though its /proc entry still exists.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Fields after the state: ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice
  // num_threads itrealvalue starttime.
  std::string skip;
  // After the state come 18 fields, ppid through itrealvalue, so the next number read is
  // starttime, the 22nd field of the line.
  for (int i = 0; i < 18; ++i) in >> skip;
  uint64_t start = 0;
  if (!(in >> start)) return std::nullopt;
  return start;
}

bool processAlive(const StatusRecord& record) {
  auto start = processStartTime(record.pid);
  // A pid that now belongs to another process reads as dead because its start time differs.
  return start && *start == record.startTime;
}

// The exclusive lock on the service database for the life of the object.
class DatabaseLock {
 public:
  DatabaseLock() {
    // Close-on-exec keeps the lock descriptor out of the services this process spawns, so a
    // running service never keeps the database locked.
    fd_ = ::open((servicesDir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // Blocks until no other process holds the lock; only an interruption by a signal causes a
      // retry.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DatabaseLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

void removeServiceFolder(const fs::path& dir) {
  std::error_code ec;
  // Errors are ignored; a folder that cannot be removed stays behind.
  fs::remove_all(dir, ec);
}

// The status as a reader should see it: a dead process reads as stopped; a
// dead service marked for deletion goes away.
StatusRecord effectiveStatus(const fs::path& dir) {
  StatusRecord record = readStatus(dir);
  // Only the returned copy is corrected; the file keeps its old content, so every later read
  // repeats this check.
  if (record.status.currentState == SERVICE_STOPPED || processAlive(record)) return record;
  record.status.currentState = SERVICE_STOPPED;
  record.status.controlsAccepted = 0;
  record.status.checkPoint = 0;
  record.status.waitHint = 0;
  // A process that died without reporting stopped reads as stopped with ERROR_PROCESS_ABORTED and
  // no checkpoint or wait hint.
  record.status.win32ExitCode = ERROR_PROCESS_ABORTED;
  record.status.serviceSpecificExitCode = 0;
  // One of the two places where a service marked by DeleteService is removed: its process ended
  // without reporting stopped.
  if (fs::exists(deletedPath(dir))) {
    DatabaseLock lock;
    removeServiceFolder(dir);
  }
  return record;
}

// A service exists exactly while its config file does; a folder holding only status or args files
// does not count.
bool serviceExists(const fs::path& dir) { return fs::exists(configPath(dir)); }

uint32_t errnoToCode(int err) {
  switch (err) {
    // Maps the errno that a failed execve sends back from the spawned process.
    case ENOENT: return ERROR_FILE_NOT_FOUND_CODE;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED_CODE;
    default: return ERROR_FILE_NOT_FOUND_CODE;
  }
}

// True only once all size bytes have arrived; end of file gives false, which is how spawnDetached
// tells a successful exec, whose error pipe closes empty, from a failed one.
bool readFully(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Gives up without a report on an error or a zero-byte write.
void writeFully(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

struct Pipe {
  int fd[2] = {-1, -1};
  // Both ends are close-on-exec, so no pipe survives into the service program.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  // Closes the ends still open on every return path; closing the go pipe's write end unblocks a
  // child that is still waiting.
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
};

struct SpawnResult {
  uint32_t error = 0;
  pid_t pid = 0;
};

// Starts the command detached (new session, reparented to init).  The
// process waits on `go` until `beforeRun(pid)` has recorded it, so the
// recorded start-pending status always precedes anything the service
// itself reports.
template <typename BeforeRun>
SpawnResult spawnDetached(const std::vector<std::string>& command, const std::string& serviceName,
                          const fs::path& output, BeforeRun beforeRun) {
  // error is 0 or an error number; pid is the service process once it has been created.
  SpawnResult result;
  std::vector<std::string> env;
  std::string prefix = std::string(kServiceNameVariable) + "=";
  // Any inherited service-name variable is dropped, so the child sees exactly one, naming this
  // service.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(prefix + serviceName);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv and envp point into these local copies, which stay alive through both forks and the
  // child's execve.
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string outputName = output.string();

  Pipe pidPipe, goPipe, errPipe;
  if (!pidPipe.open() || !goPipe.open() || !errPipe.open()) {
    result.error = ERROR_ACCESS_DENIED_CODE;
    return result;
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    result.error = ERROR_ACCESS_DENIED_CODE;
    return result;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      char go = 0;
      // Waits for the parent's go byte; if the parent closes the pipe without writing, read
      // returns 0 and the child exits with 127 before running anything.
      if (::read(goPipe.fd[0], &go, 1) != 1) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(outputName.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      int keep = errPipe.fd[1];
      // Descriptors 3 to 1023 are closed so the service inherits none of the caller's; only the
      // error pipe stays open, and being close-on-exec, a successful execve closes it too.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep) ::close(fd);
      }
      ::execve(argv[0], argv.data(), envp.data());
      int err = errno;
      // Reached only when execve failed: its errno goes back to the parent through the error pipe.
      ssize_t ignored = ::write(keep, &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    // Sends the grandchild's pid; a failed fork sends -1, which the parent's child > 0 check
    // rejects.
    ssize_t ignored = ::write(pidPipe.fd[1], &child, sizeof child);
    (void)ignored;
    ::_exit(child > 0 ? 0 : 1);
  }
  // The parent drops its copies of the write ends; otherwise the reads below would never see end
  // of file.
  pidPipe.closeEnd(1);
  goPipe.closeEnd(0);
  errPipe.closeEnd(1);
  pid_t child = 0;
  bool gotPid = readFully(pidPipe.fd[0], &child, sizeof child) && child > 0;
  int status = 0;
  // Reaps the intermediate process so it leaves no zombie; the grandchild is not a child of this
  // process.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) {
    result.error = ERROR_ACCESS_DENIED_CODE;
    return result;
  }
  result.pid = child;
  // The start-pending status is recorded while the child still waits on the go byte, so it cannot
  // overwrite anything the service reports itself.
  beforeRun(child);
  char go = 1;
  writeFully(goPipe.fd[1], &go, 1);
  goPipe.closeEnd(1);
  int err = 0;
  // Returns once the child's exec is done: an empty close leaves error 0, while four bytes carry
  // the errno of a failed exec.
  if (readFully(errPipe.fd[0], &err, sizeof err)) result.error = errnoToCode(err);
  return result;
}

// --- dispatchers of this process -------------------------------------------

struct Dispatcher {
  // The dispatcher table's key, in folder form, so a name in any case finds it.
  std::string folder;
  // An eventfd that ends the dispatcher's poll early once the service body returns.
  int wakeFd = -1;
  // Guards handler and stoppedReported, which the service's own threads set while the dispatcher
  // thread reads them.
  std::mutex lock;
  ServiceControlHandler handler;
  // Set by SetServiceStatus when the service reports stopped, so the dispatcher writes no aborted
  // status of its own.
  bool stoppedReported = false;
};

// The dispatchers running in this process, by folder name.  Kept in a
// function so that it exists even for code run from static initialisers.
struct DispatcherTable {
  std::mutex lock;
  // Raw pointers to dispatchers that live on the stack of StartServiceCtrlDispatcher; an entry
  // exists only while that call runs.
  std::map<std::string, Dispatcher*> byFolder;
};

DispatcherTable& dispatcherTable() {
  static DispatcherTable table;
  return table;
}

void wake(Dispatcher& dispatcher) {
  uint64_t one = 1;
  // An eventfd write adds one to its counter and makes it readable; a failure is ignored because
  // the poll timeout rechecks anyway.
  ssize_t ignored = ::write(dispatcher.wakeFd, &one, sizeof one);
  (void)ignored;
}

// Receives one control on an accepted connection, hands it to the handler
// and answers once the handler has returned.
void serveControl(Dispatcher& dispatcher, int connection) {
  // A client that connects but sends nothing holds the dispatcher for at most five seconds.
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint32_t control = 0;
  // A short or missing message gets no reply; the manager then sees the connection close.
  if (::recv(connection, &control, sizeof control, 0) != static_cast<ssize_t>(sizeof control))
    return;
  // The handler is copied under the lock and called without it, so it can call SetServiceStatus,
  // which takes the same lock, without deadlocking.
  ServiceControlHandler handler;
  {
    std::lock_guard<std::mutex> guard(dispatcher.lock);
    handler = dispatcher.handler;
  }
  // The reply is 0 whenever the handler returns normally, whatever it did with the control.
  uint32_t reply = 0;
  if (handler) {
    try {
      handler(control);
    } catch (...) {
      reply = ERROR_SERVICE_SPECIFIC_ERROR;
    }
  } else {
    reply = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  ::send(connection, &reply, sizeof reply, MSG_NOSIGNAL);
}

// The arguments of the last StartService, in their given order.
std::vector<std::string> readStartArgs(const fs::path& dir) {
  std::vector<std::string> args;
  auto text = readWholeFile(argsPath(dir));
  if (!text) return args;
  Fields fields = parseFields(*text);
  auto range = fields.equal_range("arg");
  for (auto it = range.first; it != range.second; ++it) args.push_back(it->second);
  return args;
}

}  // namespace

// --- error texts ---------------------------------------------------------

std::string ServiceErrorText(uint32_t code) {
  // An unknown code gives an empty text.
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 87: return "The parameter is incorrect.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 1051: return "A stop control has been sent to a service that other running services are dependent on.";
    case 1052: return "The requested control is not valid for this service.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1054: return "A thread could not be created for the service.";
    case 1055: return "The service database is locked.";
    case 1056: return "An instance of the service is already running.";
    case 1057: return "The account name is invalid or does not exist, or the password is invalid for the account name specified.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1059: return "Circular service dependency was specified.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1062: return "The service has not been started.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1064: return "An exception occurred in the service when handling the control request.";
    case 1066: return "The service has returned a service-specific error code.";
    case 1067: return "The process terminated unexpectedly.";
    case 1072: return "The specified service has been marked for deletion.";
    case 1073: return "The specified service already exists.";
    case 1078: return "The name is already in use as either a service name or a service display name.";
    default: return "";
  }
}

uint32_t LastServiceError() { return lastError; }

// --- manager side ------------------------------------------------------------

uint32_t CreateService(const ServiceConfig& config) {
  // These checks need no lock, so a malformed request never waits on the database.
  if (!validServiceName(config.name)) return setResult(ERROR_INVALID_NAME_CODE);
  if (config.command.empty() || config.command.front().empty())
    return setResult(ERROR_INVALID_PARAMETER_CODE);
  DatabaseLock lock;
  if (!lock.held()) return setResult(ERROR_ACCESS_DENIED_CODE);
  fs::path dir = serviceDir(config.name);
  if (serviceExists(dir)) {
    // The old process still runs under the deletion mark, so the name cannot be reused until that
    // process has gone.
    if (fs::exists(deletedPath(dir))) return setResult(ERROR_SERVICE_MARKED_FOR_DELETE);
    return setResult(ERROR_SERVICE_EXISTS);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return setResult(ERROR_ACCESS_DENIED_CODE);
  // A status file left behind by an earlier service in the same folder is dropped, so the new one
  // reads as never started.
  fs::remove(statusPath(dir), ec);
  if (!writeAtomically(configPath(dir), configText(config))) {
    removeServiceFolder(dir);
    return setResult(ERROR_ACCESS_DENIED_CODE);
  }
  return setResult(0);
}

uint32_t DeleteService(const std::string& name) {
  if (!validServiceName(name)) return setResult(ERROR_INVALID_NAME_CODE);
  fs::path dir = serviceDir(name);
  StatusRecord record = readStatus(dir);
  DatabaseLock lock;
  if (!lock.held()) return setResult(ERROR_ACCESS_DENIED_CODE);
  if (!serviceExists(dir)) return setResult(ERROR_SERVICE_DOES_NOT_EXIST);
  if (fs::exists(deletedPath(dir))) return setResult(ERROR_SERVICE_MARKED_FOR_DELETE);
  // A running service keeps its folder: the "deleted" mark defers removal to SetServiceStatus
  // reporting stopped or to the first effectiveStatus that finds the process dead.
  if (record.status.currentState != SERVICE_STOPPED && processAlive(record)) {
    // The service goes once its process reports stopped or ends.
    writeAtomically(deletedPath(dir), "1\n");
    return setResult(0);
  }
  removeServiceFolder(dir);
  return setResult(0);
}

uint32_t QueryServiceConfig(const std::string& name, ServiceConfig& config) {
  if (!validServiceName(name)) return setResult(ERROR_INVALID_NAME_CODE);
  auto stored = readConfig(serviceDir(name));
  if (!stored) return setResult(ERROR_SERVICE_DOES_NOT_EXIST);
  config = *stored;
  return setResult(0);
}

uint32_t QueryServiceStatus(const std::string& name, ServiceStatus& status) {
  if (!validServiceName(name)) return setResult(ERROR_INVALID_NAME_CODE);
  fs::path dir = serviceDir(name);
  if (!serviceExists(dir)) return setResult(ERROR_SERVICE_DOES_NOT_EXIST);
  // Reading may correct the state of a dead process and may remove a marked service's folder.
  StatusRecord record = effectiveStatus(dir);
  status = record.status;
  return setResult(0);
}

pid_t ServiceProcessId(const std::string& name) {
  if (!validServiceName(name)) return 0;
  fs::path dir = serviceDir(name);
  if (!serviceExists(dir)) return 0;
  // Unlike QueryServiceStatus, this neither corrects nor removes; the state is not consulted, so a
  // process that reported stopped but still runs is still returned.
  StatusRecord record = readStatus(dir);
  return processAlive(record) ? record.pid : 0;
}

uint32_t StartService(const std::string& name, const std::vector<std::string>& args) {
  if (!validServiceName(name)) return setResult(ERROR_INVALID_NAME_CODE);
  // The lock is held through the spawn, so two StartService calls cannot both find the service
  // stopped and start it twice.
  DatabaseLock lock;
  if (!lock.held()) return setResult(ERROR_ACCESS_DENIED_CODE);
  fs::path dir = serviceDir(name);
  auto config = readConfig(dir);
  if (!config) return setResult(ERROR_SERVICE_DOES_NOT_EXIST);
  if (fs::exists(deletedPath(dir))) return setResult(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (config->startType == SERVICE_DISABLED) return setResult(ERROR_SERVICE_DISABLED);
  if (config->command.empty()) return setResult(ERROR_INVALID_PARAMETER_CODE);
  StatusRecord current = readStatus(dir);
  // A recorded running state whose process has gone counts as stopped, so the service may be
  // started again.
  if (current.status.currentState != SERVICE_STOPPED && processAlive(current))
    return setResult(ERROR_SERVICE_ALREADY_RUNNING);

  std::string argsText = kFormatLine;
  for (const auto& a : args) argsText += fieldLine("arg", a);
  // The start arguments travel in a file, which StartServiceCtrlDispatcher reads in the spawned
  // process.
  if (!writeAtomically(argsPath(dir), argsText)) return setResult(ERROR_ACCESS_DENIED_CODE);

  SpawnResult spawned = spawnDetached(
      config->command, config->name, outputPath(dir), [&](pid_t pid) {
        StatusRecord record;
        record.status.currentState = SERVICE_START_PENDING;
        // StartServiceCtrlDispatcher accepts only the process this record names, and only while
        // its state is not stopped.
        record.status.waitHint = 2000;
        record.pid = pid;
        // A start time that cannot be read is stored as 0.
        record.startTime = processStartTime(pid).value_or(0);
        writeAtomically(statusPath(dir), statusText(record));
      });
  if (spawned.error != 0) {
    // A fresh record carries the spawn error as its exit code and no pid.
    StatusRecord stopped;
    stopped.status.win32ExitCode = spawned.error;
    writeAtomically(statusPath(dir), statusText(stopped));
    return setResult(spawned.error);
  }
  return setResult(0);
}

uint32_t ControlService(const std::string& name, uint32_t control, ServiceStatus& status) {
  if (!validServiceName(name)) return setResult(ERROR_INVALID_NAME_CODE);
  // Only controls in the range from stop to shutdown are passed on.
  if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_SHUTDOWN)
    return setResult(ERROR_INVALID_PARAMETER_CODE);
  fs::path dir = serviceDir(name);
  if (!serviceExists(dir)) return setResult(ERROR_SERVICE_DOES_NOT_EXIST);
  StatusRecord record = effectiveStatus(dir);
  status = record.status;
  uint32_t state = record.status.currentState;
  if (state == SERVICE_STOPPED) return setResult(ERROR_SERVICE_NOT_ACTIVE);

  // Controls other than stop, shutdown, pause and continue need no accept bit.
  uint32_t needed = 0;
  if (control == SERVICE_CONTROL_STOP) needed = SERVICE_ACCEPT_STOP;
  if (control == SERVICE_CONTROL_SHUTDOWN) needed = SERVICE_ACCEPT_SHUTDOWN;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
    needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (needed && !(record.status.controlsAccepted & needed)) {
    // Example: a stop sent while the service is start-pending, or accepts nothing yet, gives
    // "cannot accept control"; a stop sent to a running service that does not accept stop gives
    // "invalid control".
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                   record.status.controlsAccepted == 0;
    return setResult(pending ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL);
  }

  // A sequenced-packet socket keeps message boundaries, so the four-byte control and the four-byte
  // reply each arrive whole.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return setResult(ERROR_ACCESS_DENIED_CODE);
  socklen_t length = 0;
  sockaddr_un addr = controlAddress(dir, length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    // Nothing listening means no dispatcher is running for this folder.
    return setResult(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  timeval limit{kControlReplySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint32_t reply = 0;
  bool sent = ::send(fd, &control, sizeof control, MSG_NOSIGNAL) == sizeof control;
  ssize_t got = sent ? ::recv(fd, &reply, sizeof reply, 0) : -1;
  // errno is saved before close can change it, and is consulted only when recv failed.
  int err = errno;
  ::close(fd);
  if (!sent) return setResult(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (got != static_cast<ssize_t>(sizeof reply)) {
    // The 30-second receive limit ran out while the handler was still at work.
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK))
      return setResult(ERROR_SERVICE_REQUEST_TIMEOUT);
    // The process went away while handling the control.
    status = effectiveStatus(dir).status;
    return setResult(status.currentState == SERVICE_STOPPED ? 0 : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  // After a reply the status is read again, since the handler may have reported a new state; the
  // folder may be gone already if stopping removed a marked service.
  if (serviceExists(dir)) status = effectiveStatus(dir).status;
  return setResult(reply);
}

// --- service process side ----------------------------------------------------

uint32_t StartServiceCtrlDispatcher(const std::string& name, ServiceMainFunction main) {
  if (!validServiceName(name)) return setResult(ERROR_INVALID_NAME_CODE);
  const char* startedAs = std::getenv(kServiceNameVariable);
  // Only a process spawned by StartService for this service carries the variable.
  if (!startedAs || !AsciiIEquals(startedAs, name))
    return setResult(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  fs::path dir = serviceDir(name);
  if (!serviceExists(dir)) return setResult(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  StatusRecord record = readStatus(dir);
  // The recorded pid must be this process, so a program run by hand, or one whose start-pending
  // record has since been replaced, does not connect.
  if (record.pid != ::getpid() || record.status.currentState == SERVICE_STOPPED)
    return setResult(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return setResult(ERROR_SERVICE_NO_THREAD);
  socklen_t length = 0;
  sockaddr_un addr = controlAddress(dir, length);
  // A previous process of the service that has reported stopped may still
  // hold the name for a moment while it ends.
  int bound = -1;
  // Up to 100 tries, 50 ms apart, about five seconds in all, before giving up on a busy name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), length);
    if (bound == 0 || errno != EADDRINUSE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (bound != 0 || ::listen(listener, 8) != 0) {
    ::close(listener);
    return setResult(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // The dispatcher lives in this stack frame and leaves the table before the frame ends, so no
  // other thread can reach it afterwards.
  Dispatcher dispatcher;
  dispatcher.folder = folderName(name);
  dispatcher.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> guard(dispatcherTable().lock);
    dispatcherTable().byFolder[dispatcher.folder] = &dispatcher;
  }

  // The service body gets the service name first, then the start arguments.
  std::vector<std::string> args{name};
  for (auto& a : readStartArgs(dir)) args.push_back(std::move(a));
  std::atomic<bool> mainDone{false};
  std::thread mainThread([&] {
    try {
      main(args);
    } catch (const std::exception& e) {
      OutputDebugString(("Service manager: the service body ended by an error: " + std::string(e.what()) + "\r\n").c_str());
    } catch (...) {
      OutputDebugString("Service manager: the service body ended by an unknown error\r\n");
    }
    // The flag is set before the wake, so the loop finds it as soon as poll returns.
    mainDone = true;
    wake(dispatcher);
  });

  while (!mainDone) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {dispatcher.wakeFd, POLLIN, 0}};
    // The one-second timeout rechecks mainDone even without a wake.
    int ready = ::poll(fds, 2, 1000);
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      // Reading the eventfd resets its counter to 0, so the next poll blocks again.
      ssize_t ignored = ::read(dispatcher.wakeFd, &count, sizeof count);
      (void)ignored;
    }
    if (fds[0].revents & POLLIN) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // Controls are served one at a time on this thread, so a slow handler delays both the next
        // control and the end of this loop.
        serveControl(dispatcher, connection);
        ::close(connection);
      }
    }
  }
  mainThread.join();
  ::close(listener);

  bool stoppedReported;
  {
    std::lock_guard<std::mutex> guard(dispatcher.lock);
    stoppedReported = dispatcher.stoppedReported;
  }
  {
    std::lock_guard<std::mutex> guard(dispatcherTable().lock);
    // After this, RegisterServiceCtrlHandler and SetServiceStatus no longer find the dispatcher.
    dispatcherTable().byFolder.erase(dispatcher.folder);
  }
  // The folder may already be gone if SetServiceStatus removed a marked service.
  if (!stoppedReported && serviceExists(dir)) {
    // The main routine ended without saying so: the service is gone.
    StatusRecord stopped;
    stopped.status.win32ExitCode = ERROR_PROCESS_ABORTED;
    writeAtomically(statusPath(dir), statusText(stopped));
  }
  ::close(dispatcher.wakeFd);
  return setResult(0);
}

ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name,
                                               ServiceControlHandler handler) {
  std::lock_guard<std::mutex> guard(dispatcherTable().lock);
  auto& table = dispatcherTable().byFolder;
  // The table holds only this process's dispatchers, so registration succeeds only while
  // StartServiceCtrlDispatcher runs here for that name, in any case.
  auto it = table.find(folderName(name));
  if (it == table.end()) {
    setResult(ERROR_SERVICE_DOES_NOT_EXIST);
    return ServiceStatusHandle();
  }
  {
    std::lock_guard<std::mutex> entryGuard(it->second->lock);
    // The table lock is held while the entry lock is taken, the same order SetServiceStatus uses.
    it->second->handler = std::move(handler);
  }
  setResult(0);
  // The handle keeps the name as given; serviceDir folds it to the folder each time it is used.
  return ServiceStatusHandle(name);
}

uint32_t SetServiceStatus(const ServiceStatusHandle& handle, const ServiceStatus& status) {
  // 6 is the code whose text above reads "The handle is invalid."
  if (!handle.valid()) return setResult(6);
  fs::path dir = serviceDir(handle.name());
  if (!serviceExists(dir)) return setResult(ERROR_SERVICE_DOES_NOT_EXIST);
  StatusRecord record;
  record.status = status;
  record.pid = ::getpid();
  // Recording this process's pid and start time lets readers tell later whether it is still alive.
  record.startTime = processStartTime(record.pid).value_or(0);
  if (!writeAtomically(statusPath(dir), statusText(record))) return setResult(ERROR_ACCESS_DENIED_CODE);
  // Any state but stopped is finished here.
  if (status.currentState != SERVICE_STOPPED) return setResult(0);

  // Here a service marked by DeleteService is removed once it reports stopped.
  if (fs::exists(deletedPath(dir))) {
    DatabaseLock lock;
    removeServiceFolder(dir);
  }
  std::lock_guard<std::mutex> guard(dispatcherTable().lock);
  auto& table = dispatcherTable().byFolder;
  auto it = table.find(folderName(handle.name()));
  // A missing dispatcher is not an error; the status is already written.
  if (it != table.end()) {
    std::lock_guard<std::mutex> entryGuard(it->second->lock);
    it->second->stoppedReported = true;
  }
  return setResult(0);
}

}  // namespace qp::platform
