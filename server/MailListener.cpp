// Accept loop of the SMTP and POP3 listeners.
#include "server/MailListener.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "base/QelSocket.h"

namespace qp {
namespace {

constexpr int kAcceptPollMs = 200;

// True when a connection is waiting; false when the stop flag was set or
// the listening socket failed.
bool waitForConnection(TQelSocket& listener, const std::atomic<bool>& stopRequest) {
  while (!stopRequest.load()) {
    pollfd watch{listener.Handle(), POLLIN, 0};
    int ready = ::poll(&watch, 1, kAcceptPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return !stopRequest.load();
  }
  return false;
}

}  // namespace

void RunMailListener(int port, const MailListenerFlags& flags, void (*session)(int handle)) {
  TQelSocket listener;
  if (!listener.Listen(port, false) || listener.Handle() < 0) {
    if (flags.liveListeners.load() == 0) flags.running = false;
    return;
  }
  ++flags.liveListeners;
  flags.running = true;
  while (waitForConnection(listener, flags.stopRequest)) {
    int handle = listener.Accept();
    if (handle < 1) break;
    std::thread(session, handle).detach();
  }
  listener.Close();
  if (--flags.liveListeners == 0) flags.running = false;
}

}  // namespace qp
