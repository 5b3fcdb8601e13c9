// Start, stop and listener of the local POP3 server.
#include "server/pop3/PopServer.h"

#include "base/LogWriter.h"
#include "base/Settings.h"
#include "server/host/MailListener.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionSet.h"
#include "server/pop3/PopSession.h"

namespace qp {
namespace {

// The server's threads; the last member, so they are joined first.
struct PopServer {
  ~PopServer() { POPStopRequest = true; }

  std::atomic<int> liveListeners{0};
  TSessionSet threads{"POP server", kLogPOP};
};

PopServer& server() {
  static PopServer instance;
  return instance;
}

void runListener(PopServer& pop) {
  RunMailListener(settings().POPListenerPort, {POPStopRequest, POPRunning, pop.liveListeners},
                  pop.threads, [](int handle) {
                    TPOPSession session(handle);
                    session.Run();
                  });
}

}  // namespace

void StartPOPServer() {
  POPStopRequest = false;
  PopServer& pop = server();
  pop.threads.Reopen();
  pop.threads.Start([&pop] { runListener(pop); });
}

void StopPOPServer() { POPStopRequest = true; }

bool JoinPOPServer(std::chrono::milliseconds grace) {
  PopServer& pop = server();
  pop.threads.CloseAll();
  return pop.threads.JoinAll(grace);
}

}  // namespace qp
