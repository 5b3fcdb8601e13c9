// Accept loop of the SMTP and POP3 listeners.
#include "server/host/MailListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/QelSocket.h"
#include "server/host/SessionSet.h"

namespace qp {
namespace {

constexpr int kAcceptPollMs = 200;
// The queue of connections not yet accepted.  The socket listens with a
// queue of 5; a burst of clients connecting at once (a network's mail
// clients after a restart, a load of sessions) would overflow it, and every
// connection beyond it would wait for its client's retry a second later.
constexpr int kListenBacklog = 128;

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

void RunMailListener(int port, const MailListenerFlags& flags, TSessionSet& sessions,
                     const std::function<void(int handle)>& session) {
  TQelSocket listener;
  if (!listener.Listen(port, false) || listener.Handle() < 0) {
    if (flags.liveListeners.load() == 0) flags.running = false;
    return;
  }
  ::listen(listener.Handle(), kListenBacklog);
  ++flags.liveListeners;
  flags.running = true;
  while (waitForConnection(listener, flags.stopRequest)) {
    int handle = listener.Accept();
    if (handle < 1) break;
    // Replies go out at once: a status line followed by its text in a
    // second send must not wait for the client's delayed acknowledgement.
    int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sessions.StartSession(handle, session);
  }
  listener.Close();
  if (--flags.liveListeners == 0) flags.running = false;
}

}  // namespace qp
