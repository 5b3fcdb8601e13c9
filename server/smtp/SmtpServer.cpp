// Start, stop and listener of the local SMTP server.
#include "server/smtp/SmtpServer.h"

#include <memory>

#include "base/LogWriter.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "server/host/MailListener.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionSet.h"
#include "server/smtp/SmtpSession.h"

namespace qp {
namespace {

// The server's threads and what its sessions share.  The threads are the
// last member, so they are joined before anything they use goes.
struct SmtpServer {
  ~SmtpServer() { SMTPStopRequest = true; }

  std::shared_ptr<TSmtpShared> shared = MakeSmtpShared();
  std::atomic<int> liveListeners{0};
  TSessionSet threads{"SMTP server", kLogSMTP};
};

SmtpServer& server() {
  static SmtpServer instance;
  return instance;
}

void runListener(SmtpServer& smtp) {
  RunMailListener(settings().SMTPListenerPort, {SMTPStopRequest, SMTPRunning, smtp.liveListeners},
                  smtp.threads, [&smtp](int handle) {
                    TSMTPSession session(handle, smtp.shared);
                    session.Run();
                  });
}


int findIn(const TmsAddressList& list, const std::string& address) {
  for (int i = 0; i < list.Count(); ++i)
    if (AsciiIEquals(list[i].Address(), address)) return i;
  return -1;
}

}  // namespace

void StartSMTPServer() {
  SMTPStopRequest = false;
  SmtpServer& smtp = server();
  smtp.threads.Reopen();
  smtp.threads.Start([&smtp] { runListener(smtp); });
}

void StopSMTPServer() { SMTPStopRequest = true; }

bool JoinSMTPServer(std::chrono::milliseconds grace) {
  SmtpServer& smtp = server();
  smtp.threads.CloseAll();
  return smtp.threads.JoinAll(grace);
}

std::string FindRecipientList(const TmsMessage& message, const std::string& address, int& index) {
  if ((index = findIn(message.Recipients(), address)) >= 0) return "Main";
  if ((index = findIn(message.CC(), address)) >= 0) return "CC";
  if ((index = findIn(message.BCC(), address)) >= 0) return "BCC";
  index = -1;
  return "Main";
}

}  // namespace qp
