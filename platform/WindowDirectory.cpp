// The window directory: one entry file per published top-level window under
// <root>/windows-layer/ ("<pid>.<n>.win": pid, the process's start time,
// publishing sequence, request socket, class, caption), written by rename so
// a reader never sees half an entry.  Liveness is the pid together with its
// start time from /proc, so a reused pid does not revive a dead window.
//
// Requests travel as datagrams "<id>\n<request>" to the owner's socket; one
// thread per publishing process receives them and calls the window's handler.
#include "platform/WindowDirectory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

namespace qp::platform {

namespace {

namespace fs = std::filesystem;

// Computed on every publish, search and send rather than cached, so a changed machine root is
// picked up by the next call.
fs::path layerDir() { return machineSubdir("windows-layer"); }

// Field 22 of /proc/<pid>/stat (clock ticks after boot); "" when the
// process does not exist or is a zombie.
std::string processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' ends
  // it; +2 skips ") " so the stream starts at field 3.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // After the command: state is field 3, starttime field 22.
  for (int n = 3; n <= 22; ++n) {
    // Each pass overwrites field, so after the pass for n = 22 it holds the start time; a short
    // line yields "" instead.
    if (!(rest >> field)) return {};
    if (n == 3 && field == "Z") return {};
  }
  return field;
}

// startTime is read from /proc at publishing time and compared later to tell the owner from a
// process that reused its pid.
struct Entry {
  WindowInfo info;
  std::string startTime;
  std::string socketPath;
};

fs::path entryFile(const fs::path& dir, const WindowId& id) { return dir / (id + ".win"); }

// Entries are escaped as every line-per-value file is; entries written
// before escaped only "%", LF and CR, which read the same.
bool writeEntry(const fs::path& dir, const Entry& e) {
  // Six lines in a fixed order (pid, start time, sequence, socket, class, caption); readEntry
  // reads them back in the same order.
  std::ostringstream out;
  out << e.info.pid << '\n'
      << e.startTime << '\n'
      << e.info.sequence << '\n'
      << EscapeLineField(e.socketPath) << '\n'
      << EscapeLineField(e.info.className) << '\n'
      << EscapeLineField(e.info.caption) << '\n';
  // A write failure is logged and turned into false, so publish returns an empty id and records
  // nothing.
  try {
    WriteFileAtomically(entryFile(dir, e.info.id).string(), out.str(), 0644);
    return true;
  } catch (const std::system_error& err) {
    OutputDebugString(("Window directory: " + std::string(err.what()) + "\r\n").c_str());
    return false;
  }
}

// Fails when any of the six lines is missing or the pid text parses to 0 or less; the id comes
// from the file name, so "123.4.win" gives "123.4".
bool readEntry(const fs::path& file, Entry& e) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string pid, seq, sock, cls, caption;
  if (!std::getline(in, pid) || !std::getline(in, e.startTime) || !std::getline(in, seq) ||
      !std::getline(in, sock) || !std::getline(in, cls) || !std::getline(in, caption))
    return false;
  e.info.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
  e.info.sequence = std::strtoull(seq.c_str(), nullptr, 10);
  e.socketPath = UnescapeLineField(sock);
  e.info.className = UnescapeLineField(cls);
  e.info.caption = UnescapeLineField(caption);
  e.info.id = file.stem().string();
  return e.info.pid > 0;
}

// Strictly increasing within the process even when the clock stalls or steps back: prev 100 and
// now 90 give 101. A failed compare_exchange reloads prev and retries.
std::uint64_t nextSequence() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t prev = last.load();
  while (true) {
    std::uint64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// This process's published windows and the thread that receives requests.
class Publisher {
 public:
  // One publisher per process, created on first use.
  static Publisher& instance() {
    static Publisher publisher;
    return publisher;
  }

  ~Publisher() {
    // At process end a handler still running (waiting for a GUI thread that
    // is gone) must not hold the exit up: the thread is then left behind.
    if (inHandler_ && thread_.joinable()) {
      stop_ = true;
      thread_.detach();
    }
    stopListener();
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    for (const auto& [id, w] : windows_) fs::remove(entryFile(w.dir, id), ec);
  }

  // The listener is bound before the entry is written, so the socket path an entry records exists
  // by the time others can read it. The id is "<pid>.<counter>".
  WindowId publish(const std::string& className, const std::string& caption,
                   WindowRequestHandler handler) {
    fs::path dir = layerDir();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureListener(dir)) return {};
    Entry e;
    e.info.pid = ::getpid();
    e.info.id = std::to_string(e.info.pid) + "." + std::to_string(++counter_);
    e.info.className = className;
    e.info.caption = caption;
    e.info.sequence = nextSequence();
    e.startTime = processStartTime(e.info.pid);
    e.socketPath = socketPath_;
    if (!writeEntry(dir, e)) return {};
    windows_[e.info.id] = Published{dir, e, std::move(handler)};
    return e.info.id;
  }

  // Rewrites the whole entry and keeps its sequence, so a caption change leaves the window's place
  // in publishing order unchanged.
  bool updateCaption(const WindowId& id, const std::string& caption) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    it->second.entry.info.caption = caption;
    return writeEntry(it->second.dir, it->second.entry);
  }

  // Removes only the entry; the listener keeps running for the process's other windows.
  void unpublish(const WindowId& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    std::error_code ec;
    fs::remove(entryFile(it->second.dir, id), ec);
    windows_.erase(it);
  }

 private:
  struct Published {
    fs::path dir;
    Entry entry;
    WindowRequestHandler handler;
  };

  // Binds the request socket in dir (again when the machine root moved).
  bool ensureListener(const fs::path& dir) {
    std::string path = (dir / (std::to_string(::getpid()) + ".sock")).string();
    if (fd_ >= 0 && path == socketPath_) return true;
    if (fd_ >= 0) {
      mutex_.unlock();
      stopListener();
      mutex_.lock();
    }
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    socketPath_ = path;
    stop_ = false;
    thread_ = std::thread([this, fd] { listen(fd); });
    return true;
  }

  // The listening thread sees stop_ within one 100 ms poll; joining before closing keeps it from
  // polling a closed descriptor.
  void stopListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(socketPath_.c_str());
      fd_ = -1;
    }
  }

  // A datagram longer than 4096 bytes is cut to that size; one without a newline is dropped.
  void listen(int fd) {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string message(buf, static_cast<size_t>(n));
      size_t nl = message.find('\n');
      if (nl == std::string::npos) continue;
      WindowId id = message.substr(0, nl);
      std::string request = message.substr(nl + 1);
      // The handler is copied under the lock and called outside it, so a handler may publish or
      // unpublish without blocking on mutex_. inHandler_ tells the destructor a handler is
      // running.
      WindowRequestHandler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(id);
        if (it != windows_.end()) handler = it->second.handler;
      }
      if (handler) {
        inHandler_ = true;
        handler(id, request);
        inHandler_ = false;
      }
    }
  }

  std::mutex mutex_;
  std::mutex fdMutex_;
  std::map<WindowId, Published> windows_;
  unsigned counter_ = 0;
  int fd_ = -1;
  std::string socketPath_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> inHandler_{false};
  std::thread thread_;
};

// An empty recorded start time, unreadable at publishing time, accepts any live process with that
// pid.
bool entryAlive(const Entry& e) {
  if (!processAlive(e.info.pid)) return false;
  return e.startTime.empty() || processStartTime(e.info.pid) == e.startTime;
}

std::vector<Entry> liveEntries() {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::path dir = layerDir();
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    if (item.path().extension() != ".win") continue;
    Entry e;
    if (!readEntry(item.path(), e)) continue;
    // Stale entries are deleted by whoever searches. The socket goes only when the pid is dead,
    // since a live process that reused the pid owns a socket of the same name.
    if (!entryAlive(e)) {
      std::error_code ignored;
      fs::remove(item.path(), ignored);
      // Only a socket of this directory is removed, whatever the entry says.
      if (!processAlive(e.info.pid) && fs::path(e.socketPath).parent_path() == dir)
        fs::remove(e.socketPath, ignored);
      continue;
    }
    entries.push_back(std::move(e));
  }
  // Ties on sequence, possible between processes, fall back to comparing the id strings so the
  // order is stable.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.info.sequence != b.info.sequence ? a.info.sequence < b.info.sequence
                                              : a.info.id < b.info.id;
  });
  return entries;
}

bool matches(const WindowInfo& w, const std::string& className, const std::string& caption) {
  return (className.empty() || w.className == className) && (caption.empty() || w.caption == caption);
}

}  // namespace

WindowId publishWindow(const std::string& className, const std::string& caption,
                       WindowRequestHandler handler) {
  return Publisher::instance().publish(className, caption, std::move(handler));
}

bool updateCaption(const WindowId& id, const std::string& caption) {
  return Publisher::instance().updateCaption(id, caption);
}

void unpublish(const WindowId& id) { Publisher::instance().unpublish(id); }

std::vector<WindowInfo> findWindows(const std::string& className, const std::string& caption) {
  std::vector<WindowInfo> found;
  for (auto& e : liveEntries())
    if (matches(e.info, className, caption)) found.push_back(std::move(e.info));
  return found;
}

// The first match in publishing order, i.e. the earliest-published live window.
std::optional<WindowInfo> findWindow(const std::string& className, const std::string& caption) {
  auto found = findWindows(className, caption);
  if (found.empty()) return std::nullopt;
  return found.front();
}

bool sendWindowRequest(const WindowId& id, const std::string& request) {
  // An id containing '/' could name a file outside the layer directory, so it is refused.
  if (id.empty() || id.find('/') != std::string::npos) return false;
  Entry e;
  if (!readEntry(entryFile(layerDir(), id), e) || !entryAlive(e)) return false;
  sockaddr_un addr{};
  if (e.socketPath.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, e.socketPath.c_str(), e.socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string message = id + "\n" + request;
  // True only when the whole datagram was sent; no reply is awaited, so it does not confirm that a
  // handler ran.
  bool sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                       sizeof addr) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to another user, so it still counts; the start-time
  // read then rules out zombies.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !processStartTime(pid).empty();
}

}  // namespace qp::platform
