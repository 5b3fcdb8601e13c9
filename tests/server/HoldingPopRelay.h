// A relay between the poller and its POP3 provider that can hold a session
// in the middle of its work, so that a test knows a poll is still under
// way when it acts (kills the server, say): every byte passes unchanged
// both ways, but while holding is on, the holdAt-th RETR of a session is
// not passed on, and the session waits for its answer until the client
// goes or the relay ends.  One session at a time, on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/server/PeerSocket.h"

namespace qp::test {

class HoldingPopRelay {
 public:
  HoldingPopRelay(int providerPort, int holdAt)
      : providerPort_(providerPort), holdAt_(holdAt), socket_("the POP3 relay", "127.0.0.1", 0) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingPopRelay() {
    stopping_ = true;
    socket_.Stop();
    thread_.join();
  }
  HoldingPopRelay(const HoldingPopRelay&) = delete;
  HoldingPopRelay& operator=(const HoldingPopRelay&) = delete;

  int port() const { return socket_.port(); }
  // For the sessions that begin from now on.
  void SetHolding(bool on) { holding_ = on; }
  // A session is connected through the relay: the poll that opened it has
  // not ended.
  bool SessionOpen() const { return open_.load(); }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = socket_.Accept();
      if (client < 0) return;
      open_ = true;
      Relay(client);
      open_ = false;
      ::close(client);
    }
  }

  int ConnectProvider() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(providerPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }

  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  enum class Passed { kAll, kHeld, kLost };
  // Passes the client's whole lines on, counting its RETRs, up to the one
  // held (nothing more is passed on then).
  Passed PassCommands(int provider, std::string& pending, int& retrs, bool holding) {
    for (std::size_t end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
      const std::string line = pending.substr(0, end + 2);
      if (line.size() >= 4 && ::strncasecmp(line.c_str(), "RETR", 4) == 0 && ++retrs == holdAt_ && holding)
        return Passed::kHeld;
      pending.erase(0, end + 2);
      if (!SendAll(provider, line.data(), line.size())) return Passed::kLost;
    }
    return Passed::kAll;
  }

  void Relay(int client) {
    const int provider = ConnectProvider();
    if (provider < 0) return;
    const bool holding = holding_.load();
    bool held = false;
    int retrs = 0;
    std::string pending;
    while (!stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {provider, POLLIN, 0}};
      // A held session only waits for its client to go.
      if (::poll(fds, held ? 1 : 2, 50) <= 0) continue;
      char chunk[16 * 1024];
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        if (held) continue;
        pending.append(chunk, static_cast<std::size_t>(n));
        const Passed passed = PassCommands(provider, pending, retrs, holding);
        if (passed == Passed::kLost) break;
        held = passed == Passed::kHeld;
      }
      if (!held && fds[1].revents != 0) {
        const ssize_t n = ::recv(provider, chunk, sizeof chunk, 0);
        if (n <= 0 || !SendAll(client, chunk, static_cast<std::size_t>(n))) break;
      }
    }
    ::close(provider);
  }

  const int providerPort_;
  const int holdAt_;
  PeerSocket socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> holding_{true};
  std::atomic<bool> open_{false};
  std::thread thread_;
};

}  // namespace qp::test
