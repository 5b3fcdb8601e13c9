// Accepting with failures waited out.
#include "server/host/AcceptLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"

namespace qp {
namespace {

constexpr int kPollMs = 200;

// Sleeps for the retry wait, or less when stop is set meanwhile.
void waitBeforeRetry(const std::atomic<bool>& stop) {
  for (int waited = 0; waited < kAcceptRetryMs && !stop.load(); waited += kPollMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

// Failures of one connection, not of the listener: try the next at once.
bool passing(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED ||
         error == EPROTO;
}

}  // namespace

int AcceptConnection(int listener, const std::atomic<bool>& stop, const std::string& logKind,
                     const std::string& name) {
  while (!stop.load()) {
    pollfd watch{listener, POLLIN, 0};
    int ready = ::poll(&watch, 1, kPollMs);
    if (ready < 0 && errno != EINTR) {
      WriteLog(logKind, name + ": the listening socket failed: " + std::strerror(errno));
      return -1;
    }
    if (ready <= 0 || stop.load()) continue;
    int handle = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle >= 0) return handle;
    int error = errno;
    if (passing(error)) continue;
    if (error == EBADF || error == ENOTSOCK || error == EINVAL) {
      WriteLog(logKind, name + ": the listening socket failed: " + std::strerror(error));
      return -1;
    }
    // Out of descriptors or memory: wait for sessions to give some back.
    // Standard error too, since the log file may not open for the same
    // want of descriptors.
    std::string text = name + ": a connection could not be accepted: " + std::strerror(error) +
                       "; trying again in " + std::to_string(kAcceptRetryMs) + " ms";
    NotifyOperator(logKind, text);
    waitBeforeRetry(stop);
  }
  return -1;
}

void TurnAway(int handle, const std::string& line) {
  const std::string text = line + "\r\n";
  [[maybe_unused]] ssize_t sent = ::send(handle, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(handle);
}

}  // namespace qp
