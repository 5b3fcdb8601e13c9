// Accept loop of the SMTP and POP3 listeners.
#include "server/host/MailListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "base/QelSocket.h"
#include "server/host/AcceptLoop.h"
#include "server/host/SessionSet.h"

namespace qp {
namespace {

// The queue of connections not yet accepted.  The socket listens with a
// queue of 5; a burst of clients connecting at once (a network's mail
// clients after a restart, a load of sessions) would overflow it, and every
// connection beyond it would wait for its client's retry a second later.
constexpr int kListenBacklog = 128;

void reportNotListening(const MailListenerFlags& flags, int port, int error) {
  std::string text = flags.name + ": port " + std::to_string(port) +
                     " could not be opened (" + std::strerror(error) +
                     "); the server is not listening";
  NotifyOperator(flags.logKind, text);
}

}  // namespace

void RunMailListener(int port, const MailListenerFlags& flags, TSessionSet& sessions,
                     const std::function<void(int handle)>& session) {
  TQelSocket listener;
  if (!listener.Listen(port, false) || listener.Handle() < 0) {
    reportNotListening(flags, port, errno);
    if (flags.liveListeners.load() == 0) flags.running = false;
    return;
  }
  ::listen(listener.Handle(), kListenBacklog);
  ++flags.liveListeners;
  flags.running = true;
  bool crowded = false;
  for (;;) {
    int handle = AcceptConnection(listener.Handle(), flags.stopRequest, flags.logKind, flags.name);
    if (handle < 0) break;
    if (sessions.LiveSessions() >= kMaxSessionsPerListener) {
      if (!crowded)
        WriteLog(flags.logKind, flags.name + ": " + std::to_string(kMaxSessionsPerListener) +
                                    " sessions running, connections turned away");
      crowded = true;
      TurnAway(handle, flags.busyLine);
      continue;
    }
    crowded = false;
    // Replies go out at once: a status line followed by its text in a
    // second send must not wait for the client's delayed acknowledgement.
    int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      sessions.StartSession(handle, session);
    } catch (const std::system_error& e) {
      // The handle was closed with the thread that could not start.
      WriteLog(flags.logKind, flags.name + ": no thread for a session: " + e.what());
    }
  }
  listener.Close();
  if (--flags.liveListeners == 0) flags.running = false;
}

TMailServerThreads::TMailServerThreads(std::string name, std::string logKind,
                                       std::atomic<bool>& stopRequest, std::atomic<bool>& running,
                                       std::string busyLine)
    : name_(name),
      logKind_(logKind),
      busyLine_(std::move(busyLine)),
      stopRequest_(stopRequest),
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
    RunMailListener(port(), {stopRequest_, running_, liveListeners_, name_, logKind_, busyLine_},
                    *threads_, session);
  });
}

bool TMailServerThreads::Join(std::chrono::milliseconds grace) {
  threads_->CloseAll();
  return threads_->JoinAll(grace);
}

}  // namespace qp
