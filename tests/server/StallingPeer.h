// A hostile SMTP peer for the tests of our clients' deadlines: it listens
// on an address and port of the test's choosing and either never says a
// word (a silent exchanger) or goes through the dialogue up to DATA's 354
// and from then on reads nothing at all, so that what is sent to it piles
// up until the sender's buffers are full.  Its receive buffer is kept
// small, so a message of a few megabytes is enough.  Ending the peer resets
// its connections, which releases a sender that would otherwise wait for
// ever (the test then fails on its own checks, not by hanging).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qp::test {

class StallingSmtpPeer {
 public:
  enum class Mode { kSilent, kStopsReadingAfter354 };

  StallingSmtpPeer(const std::string& address, int port, Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("the stalling peer cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingSmtpPeer() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    ::close(listener_);
  }
  StallingSmtpPeer(const StallingSmtpPeer&) = delete;
  StallingSmtpPeer& operator=(const StallingSmtpPeer&) = delete;

  int port() const { return port_; }
  // Connections taken, and those that reached the 354 of DATA.
  int connections() const { return accepted_.load(); }
  int stalled() const { return stalled_.load(); }

 private:
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  static void Send(int fd, const std::string& line) {
    const std::string out = line + "\r\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  // One command line; false when the client went or the peer ends.
  bool ReadLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      const std::size_t at = buffer.find("\r\n");
      if (at != std::string::npos) {
        line = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        return true;
      }
      if (!Readable(fd)) return false;
      char chunk[512];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The dialogue up to DATA; then nothing is read any more.
  void Converse(int fd) {
    Send(fd, "220 stalling peer ready");
    std::string buffer, line;
    while (ReadLine(fd, buffer, line)) {
      if (line == "DATA") {
        Send(fd, "354 go ahead");
        ++stalled_;
        return;
      }
      Send(fd, line.starts_with("QUIT") ? "221 bye" : "250 OK");
    }
  }
  void Serve() {
    while (Readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.push_back(fd);
      ++accepted_;
      if (mode_ == Mode::kStopsReadingAfter354) Converse(fd);
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> stalled_{0};
  std::vector<int> connections_;  // the peer's thread's until it is joined
  std::thread thread_;
};

}  // namespace qp::test
