// A hostile SMTP peer for the tests of our clients' deadlines: it listens
// on an address and port of the test's choosing and either never says a
// word (a silent exchanger) or goes through the dialogue up to DATA's 354
// and from then on reads nothing at all, so that what is sent to it piles
// up until the sender's buffers are full.  Its receive buffer is kept
// small, so a message of a few megabytes is enough.  Ending the peer resets
// its connections, which releases a sender that would otherwise wait for
// ever (the test then fails on its own checks, not by hanging).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/PeerSocket.h"

namespace qp::test {

class StallingSmtpPeer {
 public:
  // kTrickles goes through the whole dialogue, but sends every reply a
  // byte every kTrickleGap, its greeting of kGreetingLines lines first.
  enum class Mode { kSilent, kStopsReadingAfter354, kTrickles };
  static constexpr std::chrono::milliseconds kTrickleGap{100};
  static constexpr int kGreetingLines = 10;

  StallingSmtpPeer(const std::string& address, int port, Mode mode)
      : mode_(mode), socket_("the stalling peer", address, port, 4096) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingSmtpPeer() {
    stopping_ = true;
    socket_.Stop();
    thread_.join();
    for (int fd : connections_) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }
  StallingSmtpPeer(const StallingSmtpPeer&) = delete;
  StallingSmtpPeer& operator=(const StallingSmtpPeer&) = delete;

  int port() const { return socket_.port(); }
  // Connections taken, and those that reached the 354 of DATA.
  int connections() const { return accepted_.load(); }
  int stalled() const { return stalled_.load(); }

 private:
  // The dialogue up to DATA; then nothing is read any more.
  void Converse(int fd) {
    PeerSocket::Send(fd, "220 stalling peer ready");
    std::string buffer, line;
    while (socket_.ReadLine(fd, buffer, line)) {
      if (line == "DATA") {
        PeerSocket::Send(fd, "354 go ahead");
        ++stalled_;
        return;
      }
      PeerSocket::Send(fd, line.starts_with("QUIT") ? "221 bye" : "250 OK");
    }
  }
  // Sends line a byte at a time; false once the client went or the peer
  // is ending.
  bool Trickle(int fd, const std::string& line) {
    const std::string out = line + "\r\n";
    for (char c : out) {
      if (stopping_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
      std::this_thread::sleep_for(kTrickleGap);
    }
    return true;
  }
  void ConverseSlowly(int fd) {
    for (int n = 1; n < kGreetingLines; ++n)
      if (!Trickle(fd, "220-trickling line " + std::to_string(n))) return;
    if (!Trickle(fd, "220 trickling peer ready")) return;
    std::string buffer, line;
    while (socket_.ReadLine(fd, buffer, line)) {
      const bool data = line == "DATA";
      if (!Trickle(fd, data ? "354 go ahead" : line.starts_with("QUIT") ? "221 bye" : "250 OK")) return;
      if (!data) continue;
      while (socket_.ReadLine(fd, buffer, line) && line != ".") {
      }
      if (!Trickle(fd, "250 taken")) return;
    }
  }
  void Serve() {
    for (int fd = socket_.Accept(); fd >= 0; fd = socket_.Accept()) {
      connections_.push_back(fd);
      ++accepted_;
      if (mode_ == Mode::kStopsReadingAfter354) Converse(fd);
      if (mode_ == Mode::kTrickles) ConverseSlowly(fd);
    }
  }

  Mode mode_;
  PeerSocket socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> stalled_{0};
  std::vector<int> connections_;  // the peer's thread's until it is joined
  std::thread thread_;
};

}  // namespace qp::test
