// Peeking line reader of the SMTP and POP3 sessions.
#include "server/host/SessionLine.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qp {
namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this many bytes is taken in several rounds of the loop.
constexpr std::size_t kPeekSize = 4096;
// Polls are cut into slices so that an abort set on the socket is seen.
constexpr int kSliceMs = 200;

}  // namespace

// The deadline is cut into polls of at most kSliceMs. For example, 450 ms left gives polls of 200,
// 200 and 50 ms, and Aborted is checked before each one. A peer that closed also makes poll report
// the socket ready.
SocketWait WaitSessionReadable(TQelSocket& socket, Clock::time_point deadline) {
  for (;;) {
    if (socket.Aborted()) return SocketWait::kAborted;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return SocketWait::kTimedOut;
    int slice = left.count() < kSliceMs ? static_cast<int>(left.count()) : kSliceMs;
    pollfd watch{socket.Handle(), POLLIN, 0};
    int ready = ::poll(&watch, 1, slice);
    if (ready < 0) {
      // A poll cut short by a signal goes round again, with the time left computed anew.
      if (errno == EINTR) continue;
      return SocketWait::kError;
    }
    if (ready > 0) return SocketWait::kReady;
  }
}

ssize_t ReceiveSession(int fd, char* buffer, std::size_t size, int flags) {
  for (;;) {
    ssize_t got = ::recv(fd, buffer, size, flags);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

LineResult ReadSessionLine(TQelSocket& socket, std::string& line, const LineLimits& limits) {
  line.clear();
  if (!socket.Connected() || socket.Handle() < 0) return LineResult::kClosed;
  const Clock::time_point start = Clock::now();
  // Until the first byte arrives, the wait is idleSeconds. Once a byte is peeked, a fresh deadline
  // of lineSeconds from that moment covers the rest of the line.
  Clock::time_point deadline = start + std::chrono::seconds(limits.idleSeconds);
  bool begun = false;
  char buffer[kPeekSize];
  for (;;) {
    switch (WaitSessionReadable(socket, deadline)) {
      case SocketWait::kReady: break;
      case SocketWait::kTimedOut: return LineResult::kTimedOut;
      case SocketWait::kAborted:
      case SocketWait::kError: return LineResult::kClosed;
    }
    int fd = socket.Handle();
    ssize_t peeked = ReceiveSession(fd, buffer, sizeof buffer, MSG_PEEK);
    // A peek of 0 means the peer has closed.
    if (peeked <= 0) return LineResult::kClosed;
    if (!begun) {
      begun = true;
      deadline = Clock::now() + std::chrono::seconds(limits.lineSeconds);
    }
    std::size_t take = static_cast<std::size_t>(peeked);
    std::size_t textLength = take;
    bool whole = false;
    // This case applies when the previous round kept a CR at the end of the line and this round
    // begins with the LF. Only that one byte is taken.
    if (!line.empty() && line.back() == '\r' && buffer[0] == '\n') {
      // The CR LF was split between two reads.
      line.pop_back();
      take = 1;
      textLength = 0;
      whole = true;
    } else if (const void* lf = std::memchr(buffer, '\n', take)) {
      std::size_t at = static_cast<const char*>(lf) - buffer;
      // For example, a peek of "NOOP\r\nQUIT\r\n" gives at = 5, take = 6 and textLength = 4.
      // "NOOP" is returned, and "QUIT\r\n" stays in the socket for the next read.
      if (at > 0 && buffer[at - 1] == '\r') {
        take = at + 1;
        textLength = at - 1;
        whole = true;
      } else {
        take = at + 1;  // a bare LF is part of the line's text
        textLength = take;
      }
    }
    ssize_t got = ReceiveSession(fd, buffer, take, 0);
    // Exactly the peeked count is expected. A short or failed receive ends the session as closed.
    if (got != static_cast<ssize_t>(take)) return LineResult::kClosed;
    line.append(buffer, textLength);
    if (whole) {
      if (line.size() > limits.maxLength) return LineResult::kTooLong;
      return LineResult::kLine;
    }
    // A trailing CR may still be the first half of a CR LF.
    if (line.size() > limits.maxLength + 1) return LineResult::kTooLong;
  }
}

}  // namespace qp
