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

TMailServerThreads::TMailServerThreads(std::string name, std::string logKind,
                                       std::atomic<bool>& stopRequest, std::atomic<bool>& running)
    : stopRequest_(stopRequest),
      running_(running),
      threads_(std::make_unique<TSessionSet>(std::move(name), std::move(logKind))) {}

TMailServerThreads::~TMailServerThreads() {
  stopRequest_ = true;
  threads_.reset();
}

void TMailServerThreads::Start(std::function<int()> port, std::function<void(int handle)> session) {
  stopRequest_ = false;
  threads_->Reopen();
  threads_->Start([this, port = std::move(port), session = std::move(session)] {
    RunMailListener(port(), {stopRequest_, running_, liveListeners_}, *threads_, session);
  });
}

bool TMailServerThreads::Join(std::chrono::milliseconds grace) {
  threads_->CloseAll();
  return threads_->JoinAll(grace);
}

}  // namespace qp
