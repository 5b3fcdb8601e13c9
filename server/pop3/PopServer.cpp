// Start, stop and listener of the local POP3 server.
#include "server/pop3/PopServer.h"

#include <thread>

#include "base/Settings.h"
#include "server/host/MailListener.h"
#include "server/pop3/PopSession.h"
#include "server/host/ServerControl.h"

namespace qp {
namespace {

std::atomic<int> liveListeners{0};


}  // namespace

void StartPOPServer() {
  POPStopRequest = false;
  std::thread(POPListenerThread).detach();
}

void StopPOPServer() { POPStopRequest = true; }

void POPListenerThread() {
  RunMailListener(settings().POPListenerPort, {POPStopRequest, POPRunning, liveListeners},
                  &POPSessionThread);
}

void POPSessionThread(int handle) {
  TPOPSession session(handle);
  session.Run();
}

}  // namespace qp
