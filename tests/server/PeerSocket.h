// The socket plumbing of the tests' own small SMTP peers: a listener on an
// address and port of the test's choosing, and line reads and writes on
// its connections that give up once the peer is being ended, so that a
// peer's thread can always be joined.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qp::test {

class PeerSocket {
 public:
  // Listens on address:port (0: any free port); receiveBuffer, when not 0,
  // is the size of the listener's receive buffer, which its connections
  // inherit.  Raises std::runtime_error naming who cannot listen.
  PeerSocket(const std::string& who, const std::string& address, int port, int receiveBuffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error(who + " cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PeerSocket() { ::close(listener_); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  int port() const { return port_; }
  // Ends every wait of the peer's thread.
  void Stop() { stop_ = true; }

  // The next connection, or -1 once the peer is being ended.
  int Accept() {
    while (Readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) return fd;
    }
    return -1;
  }
  // Whether a connection waits to be accepted, within ms.
  bool ConnectionWaiting(int ms) const {
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Waits until fd has something to read; false once the peer is ended.
  bool Readable(int fd) const {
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
  // One line from fd (buffer keeps what came after it); false when the
  // client went or the peer ends.
  bool ReadLine(int fd, std::string& buffer, std::string& line) const {
    for (;;) {
      if (const std::size_t at = buffer.find("\r\n"); at != std::string::npos) {
        line = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        return true;
      }
      if (!Readable(fd)) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace qp::test
