// Start, stop and listener of the local SMTP server.
#include "server/smtp/SmtpServer.h"

#include <strings.h>

#include <thread>

#include "base/Settings.h"
#include "server/host/MailListener.h"
#include "server/host/ServerControl.h"
#include "server/smtp/SmtpSession.h"

namespace qp {
namespace {

std::atomic<int> liveListeners{0};


int findIn(const TmsAddressList& list, const std::string& address) {
  for (int i = 0; i < list.Count(); ++i)
    if (::strcasecmp(list[i].Address().c_str(), address.c_str()) == 0) return i;
  return -1;
}

}  // namespace

void StartSMTPServer() {
  SMTPStopRequest = false;
  std::thread(SMTPListenerThread).detach();
}

void StopSMTPServer() { SMTPStopRequest = true; }

void SMTPListenerThread() {
  RunMailListener(settings().SMTPListenerPort, {SMTPStopRequest, SMTPRunning, liveListeners},
                  &SMTPSessionThread);
}

void SMTPSessionThread(int handle) {
  TSMTPSession session(handle);
  session.Run();
}

std::string FindRecipientList(const TmsMessage& message, const std::string& address, int& index) {
  if ((index = findIn(message.Recipients(), address)) >= 0) return "Main";
  if ((index = findIn(message.CC(), address)) >= 0) return "CC";
  if ((index = findIn(message.BCC(), address)) >= 0) return "BCC";
  index = -1;
  return "Main";
}

}  // namespace qp
