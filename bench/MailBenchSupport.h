// What the SMTP and POP3 benchmarks share: a fresh machine root and store,
// child processes (vexo32, aiosmtpd, dovecot) started and stopped by
// process id, free loopback ports, a raw line client and percentiles.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/StoreColumns.h"
#include "store/StoreInstaller.h"
#include "store/StoreTable.h"

namespace qp::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A program of this build: the benchmarks live in <build>/bench.
inline fs::path BuildProgram(const std::string& name) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path build = self.parent_path().parent_path();
  for (const char* sub : {"server/app", "server/setup", "server"})
    if (fs::exists(build / sub / name)) return build / sub / name;
  return build / "server" / name;
}

inline fs::path MakeTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline bool WaitForPort(int port, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child process, killed and reaped with the object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const fs::path& log = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // A benchmark that is killed takes its servers with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* out = std::fopen(log.c_str(), "a");
      if (out) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGTERM to the child's process group, then SIGKILL after a grace.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      // Gone: reaped here, or already by the caller (ECHILD).
      const pid_t reaped = ::waitpid(pid_, nullptr, WNOHANG);
      if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A blocking line client on a connected socket.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  ~Lines() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  bool Ok() const { return fd_ >= 0 && !eof_; }

  void Send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        eof_ = true;
        return;
      }
      done += static_cast<std::size_t>(sent);
    }
  }
  // The next line without CR LF; "" with Ok() false at the end.
  std::string Line() {
    for (;;) {
      std::size_t at = buffer_.find("\r\n", scan_);
      if (at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        scan_ = 0;
        return line;
      }
      scan_ = buffer_.size() > 0 ? buffer_.size() - 1 : 0;
      if (!Fill()) return {};
    }
  }
  // Reads a multi-line reply up to its "." line; false on a lost line.
  bool SkipMultiline() {
    for (;;) {
      std::size_t at = buffer_.find("\r\n.\r\n");
      if (buffer_.rfind(".\r\n", 0) == 0) {
        buffer_.erase(0, 3);
        return true;
      }
      if (at != std::string::npos) {
        buffer_.erase(0, at + 5);
        return true;
      }
      if (!Fill()) return false;
    }
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  bool eof_ = false;
  std::string buffer_;
  std::size_t scan_ = 0;
};

// The folder holding Postfix's smtp-sink and smtp-source, unpacked from
// the postfix package by scripts/postfix-tools of the source tree (which
// scripts/setup runs); empty when it cannot be had.
// The incoming records of the store in data (what the poller collected,
// or what local clients sent).
inline int CountIncoming(const std::string& data) {
  TStoreTable messages(data, kMessagesTable);
  int count = 0;
  for (bool on = messages.First(); on; on = messages.Next())
    count += messages.Text(col::msg::kInOut) == "In" ? 1 : 0;
  return count;
}

inline fs::path PostfixTools(const std::string& sourceDir) {
  const std::string command = sourceDir + "/scripts/postfix-tools";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[4096] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !got) return {};
  std::string path(line);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return fs::absolute(path);
}

// A machine root and an empty store of the one local domain example.com
// under root; the store's data folder.
inline std::string MakeBenchStore(const fs::path& root) {
  setenv("QUILLPOST_ROOT", (root / "machine").c_str(), 1);
  fs::create_directories(root / "machine");
  std::string data = (root / "store").string();
  qp::CreateStore(data);
  qp::AddLocalDomain(data, "example.com");
  return data;
}

// Writes the settings of the store at data, its servers on free loopback
// ports; the options written.
inline qp::StoreSetupOptions WriteBenchSettings(const std::string& data) {
  qp::StoreSetupOptions options;
  options.dataDir = data;
  options.smtpPort = FreePort();
  options.popPort = FreePort();
  options.domains = {"example.com"};
  qp::WriteStoreSettings(options);
  return options;
}

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace qp::bench
