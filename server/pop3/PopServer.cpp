// Start, stop and listener of the local POP3 server.
#include "server/pop3/PopServer.h"

#include "base/LogWriter.h"
#include "base/Settings.h"
#include "server/host/MailListener.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionLimits.h"
#include "server/pop3/PopListingCache.h"
#include "server/pop3/PopSession.h"

namespace qp {
namespace {

TMailServerThreads& threads() {
  // Built on first use and shared by Start and Join, tied to the POP stop and running flags.
  static TMailServerThreads instance("POP server", kLogPOP, POPStopRequest, POPRunning);
  return instance;
}

}  // namespace

int PopIdleSeconds() { return EnvironmentNumber("QP_TEST_POP_IDLE_SECONDS", kPopIdleSeconds); }

int PopCommitLockSeconds() {
  return EnvironmentNumber("QP_TEST_POP_COMMIT_LOCK_SECONDS", kPopCommitLockSeconds);
}

void StartPOPServer() {
  // The listings live as long as this listener's sessions.
  auto listings = std::make_shared<TPopListingCache>();
  // The port is read through the function, and each session gets a plain pointer to the cache that
  // the lambda's shared copy keeps alive.
  threads().Start([] { return settings().POPListenerPort; }, [listings](int handle) {
    TPOPSession session(handle, listings.get());
    session.Run();
  });
}

// The flag only asks the threads to end; JoinPOPServer does the closing and waiting.
void StopPOPServer() { POPStopRequest = true; }

bool JoinPOPServer(std::chrono::milliseconds grace) { return threads().Join(grace); }

}  // namespace qp
