// Reading one command line of an SMTP or POP3 session.
//
// The sessions read their commands through this instead of
// TQelSocket.WaitForLine for two reasons: a line over the session's length
// bound must be answered with an error before the session ends (the socket
// class closes the connection at once), and a client that connects and
// sends nothing must be dropped after a bounded wait although the session's
// socket has no receive time-out.  Bytes are peeked and only the line with
// its CR LF is taken, so what the client sent behind it stays in the socket
// for the next read (the data phase reads it through TQelSocket).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/QelSocket.h"

namespace qp {

enum class LineResult {
  kLine,      // a whole line, CR LF removed
  kTooLong,   // more than maxLength characters without a CR LF
  kTimedOut,  // no first byte within idleSeconds, or no completion in time
  kClosed,    // the peer closed, a receive failed, or the socket was aborted
};

struct LineLimits {
  int idleSeconds;        // wait for the first byte of the line
  int lineSeconds;        // wait for the completion of a line begun
  std::size_t maxLength;  // characters without the CR LF
};

// Reads one CR LF terminated line from the session's socket into line.
LineResult ReadSessionLine(TQelSocket& socket, std::string& line, const LineLimits& limits);

enum class SocketWait { kReady, kTimedOut, kAborted, kError };

// Waits until the session's socket has bytes to read (or its peer closed),
// at most until deadline; an abort set on the socket ends the wait.
SocketWait WaitSessionReadable(TQelSocket& socket, std::chrono::steady_clock::time_point deadline);

// recv(2) of the session's socket, tried again when a signal cut it short.
ssize_t ReceiveSession(int fd, char* buffer, std::size_t size, int flags);

}  // namespace qp
