/*
 * Implements the shared test fixtures: temporary folders, a machine root set through environment
 * variables, loopback ports and address blocks reserved across processes, socket helpers, child
 * processes and small file helpers. A reservation is a flock on a lock file in one shared folder.
 * tryReserve takes it and keeps its descriptor until the process exits, and releaseLast gives back
 * the newest one when reserveLoopbackPort finds that port busy. TempMachineRoot calls
 * reserveLoopbackPort when no admin port is set. ChildProcess puts its log file in the
 * QUILLPOST_ROOT current at construction, so a child started while a root lives logs into that
 * root.
 */
#include "tests/support/TestEnv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qp::test {

namespace {
std::filesystem::path makeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  // mkdtemp rewrites the six X's in the buffer in place, so the returned pattern is the name of
  // the folder it created.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

TempMachineRoot::TempMachineRoot() : path_(makeTempDir("qproot.")) {
  // The earlier value is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* old = std::getenv("QUILLPOST_ROOT")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("QUILLPOST_ROOT", path_.c_str(), 1);
  // A server started under this root must never listen on the machine's
  // real admin port, where another test's server may be listening.
  if (std::getenv("QUILLPOST_ADMIN_PORT") == nullptr) {
    // Only an unset admin port is filled in; setAdminPort_ records that, so the destructor removes
    // just what this object added.
    setenv("QUILLPOST_ADMIN_PORT", std::to_string(reserveLoopbackPort()).c_str(), 1);
    setAdminPort_ = true;
  }
}

TempMachineRoot::~TempMachineRoot() {
  if (hadPrevious_) setenv("QUILLPOST_ROOT", previous_.c_str(), 1);
  else unsetenv("QUILLPOST_ROOT");
  if (setAdminPort_) unsetenv("QUILLPOST_ADMIN_PORT");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the folder
  // is then left behind.
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(makeTempDir("qptmp.")) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Where the reservations of every test process on the machine meet: one
// lock file per port or address block, held (flock) while its owner lives.
const std::filesystem::path& reservationDir() {
  // Built once per process. The mode 01777 lets every user create lock files in the folder, with
  // the sticky bit set.
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = "/tmp/quillpost-test-reservations";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  return dir;
}

// Reservations live as long as the process: their descriptors are kept
// open here and closed by the kernel at exit (close-on-exec, so the
// programs a test starts do not inherit them).
std::mutex reservationsMutex;
std::vector<int> heldReservations;

// Takes the lock named name; false when another process holds it.
bool tryReserve(const std::string& name) {
  const std::filesystem::path file = reservationDir() / name;
  // The lock file is never deleted: what counts is the lock on it, not whether the file exists.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open reservation " + file.string() + ": " + std::strerror(errno));
  // LOCK_NB fails at once instead of waiting. The lock ends when its descriptor closes, so a
  // crashed holder frees it too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(reservationsMutex);
  heldReservations.push_back(fd);
  return true;
}

// Gives back the lock taken last by tryReserve (a port found busy).
void releaseLast() {
  std::lock_guard<std::mutex> lock(reservationsMutex);
  ::close(heldReservations.back());
  heldReservations.pop_back();
}

// The ports a reservation may hand out: below the ephemeral range, where
// only explicit binds go.
std::pair<int, int> reservablePorts() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  // Example: a range starting at 32768 gives ports 16768 to 32767; one starting at 20000 gives
  // 10000 to 19999. A missing file or a start not above 12000 keeps 32768.
  if (range >> first && first > 12000) low = first;
  return {std::max(10000, low - 16000), low - 1};
}

// Whether a server could bind port on every interface right now (nothing
// listens there, nothing lingers in TIME_WAIT).
bool portBindable(int port) {
  // A bind to every interface without SO_REUSEADDR fails while any socket, listening or in
  // TIME_WAIT, holds the port. The socket is closed right after the test.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

unsigned randomStart(unsigned span) {
  std::random_device device;
  // Uniform over 0 to span - 1; span must be above 0.
  return std::uniform_int_distribution<unsigned>(0, span - 1)(device);
}

}  // namespace

int reserveLoopbackPort() {
  const auto [low, high] = reservablePorts();
  const unsigned span = static_cast<unsigned>(high - low + 1);
  // Starting at a random point keeps concurrent processes from all trying the same lock first.
  const unsigned start = randomStart(span);
  for (unsigned i = 0; i < span; ++i) {
    // (start + i) % span visits each port of the range exactly once. With span 16000 and start
    // 15999, port low + 15999 comes first, then low.
    const int port = low + static_cast<int>((start + i) % span);
    if (!tryReserve("port-" + std::to_string(port))) continue;
    // The lock is taken before the bind check, so no other test process can take the port between
    // the check and its use.
    if (portBindable(port)) return port;
    releaseLast();
  }
  throw std::runtime_error("no loopback port left to reserve");
}

std::string reservedLoopbackNet() {
  // Reserved on the first call; every later call in the process returns the same block.
  static const std::string net = [] {
    // The block number maps to a second byte of 64 + block / 254 and a third byte of block % 254 +
    // 1. Example: block 300 gives 127.65.47.
    constexpr unsigned kBlocks = 128 * 254;  // 127.64.1 to 127.191.254
    const unsigned start = randomStart(kBlocks);
    for (unsigned i = 0; i < kBlocks; ++i) {
      const unsigned block = (start + i) % kBlocks;
      const std::string candidate =
          "127." + std::to_string(64 + block / 254) + "." + std::to_string(block % 254 + 1);
      if (tryReserve("net-" + candidate)) return candidate;
    }
    throw std::runtime_error("no loopback address block left to reserve");
  }();
  return net;
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address leaves port 0, so the kernel picks one; getsockname then reads it back into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 5) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A failed setsockopt is ignored, and the connection keeps the default buffer.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A limit of 0 returns false without trying. Each try opens and at once closes a real
  // connection, which the server sees.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::filesystem::path peersDir() {
  // The same rule as scripts/postfix-tools, which fills the folder.
  if (const char* dir = std::getenv("QP_PEERS_DIR")) return dir;
  const char* home = std::getenv("HOME");
  // When HOME is unset, /root is used.
  return std::filesystem::path(home ? home : "/root") / ".cache" / "quillpost" / "peers";
}

std::filesystem::path PostfixTools() {
  const std::filesystem::path bin = peersDir() / "postfix" / "root" / "usr" / "sbin";
  std::error_code ec;
  // Both tools must be present; an error from exists counts as absent.
  if (!std::filesystem::exists(bin / "smtp-sink", ec) || !std::filesystem::exists(bin / "smtp-source", ec))
    return {};
  return bin;
}

std::filesystem::path buildDir() {
  const char* dir = std::getenv("QP_BUILD_DIR");
  return dir ? dir : std::filesystem::current_path();
}

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("QP_SOURCE_DIR");
  return dir ? dir : std::filesystem::current_path();
}

std::filesystem::path programPath(const std::string& name) {
  // The first folder holding the name wins. When none does, the path in the build folder is
  // returned even if it does not exist.
  for (const char* sub : {"server/app", "server/setup", "server", "platform/tools", "platform", "applet", "bench", "tests"}) {
    auto candidate = buildDir() / sub / name;
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return buildDir() / name;
}

std::vector<std::string> helperRoleCommand(const std::string& role) {
  // The extra flag is needed because role tests are named DISABLED_ and would otherwise be
  // skipped.
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=" + role};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv) {
  // The output file is made here, with a name no other process can hold,
  // before the child runs: output() never reads a file left by another
  // process that had this one's pid.
  const char* root = std::getenv("QUILLPOST_ROOT");
  // Without a machine root, the log goes to the system's temporary folder.
  std::filesystem::path dir = root ? root : std::filesystem::temp_directory_path().string();
  std::string pattern = (dir / "child.XXXXXX").string();
  // mkostemp creates a new file with a unique name. O_CLOEXEC closes fd itself at exec, while the
  // copies dup2 puts on 1 and 2 stay open.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create the output file of a child process in " + dir.string());
  log_ = pattern;
  // A failed fork leaves pid_ at -1, which the destructor and signal skip.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // putenv runs only in the child, so the parent's environment is untouched.
    for (const auto& kv : extraEnv) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
}

ChildProcess::~ChildProcess() {
  // A status_ of -1 means not yet reaped. The blocking waitpid after SIGKILL leaves no zombie
  // behind.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  std::error_code ignored;  // a folder already gone took the file with it
  std::filesystem::remove(log_, ignored);
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && status_ == -1) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  // Once reaped, the status is cached and returned without another waitpid.
  if (status_ != -1) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop runs at least once, so a limit of 0, as running() uses, still checks the child once.
  do {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

bool ChildProcess::running() { return wait(std::chrono::milliseconds(0)) == -1; }

std::string ChildProcess::output() const { return readFile(log_); }

CommandResult runCommand(const std::string& commandLine) {
  CommandResult result;
  // Redirecting stderr into the pipe puts both streams in output.
  std::string full = commandLine + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int st = ::pclose(pipe);
  // A command ended by a signal gives -1, as a failed popen does.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

std::filesystem::path pythonEmailTestData() {
  static const std::filesystem::path found = [] {
    CommandResult stdlib =
        runCommand("/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path(\"stdlib\"))'");
    // Only the first line of the output is used as the folder.
    std::string dir = stdlib.output.substr(0, stdlib.output.find('\n'));
    std::filesystem::path data = std::filesystem::path(dir) / "test" / "test_email" / "data";
    std::error_code ec;
    // Asked once per process. Any failed check yields an empty path.
    return stdlib.status == 0 && !dir.empty() && std::filesystem::is_directory(data, ec)
               ? data
               : std::filesystem::path();
  }();
  return found;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string, not an error.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
  // Any earlier content is replaced; write errors are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace qp::test
