// Start, stop and listener of the local SMTP server.
#include "server/smtp/SmtpServer.h"

#include <memory>

#include "base/LogWriter.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "server/host/MailListener.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionLimits.h"
#include "server/smtp/SmtpSession.h"

namespace qp {
namespace {

// What the sessions share, and the server's threads: the last, so they
// are joined before what they use goes.
struct SmtpServer {
  // Members are destroyed in reverse order, so threads goes before shared.
  std::shared_ptr<TSmtpShared> shared = MakeSmtpShared();
  TMailServerThreads threads{"SMTP server", kLogSMTP, SMTPStopRequest, SMTPRunning};
};

SmtpServer& server() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static SmtpServer instance;
  return instance;
}

// Linear scan, ignoring ASCII case; the first match wins and -1 means none.
int findIn(const TmsAddressList& list, const std::string& address) {
  for (int i = 0; i < list.Count(); ++i)
    if (AsciiIEquals(list[i].Address(), address)) return i;
  return -1;
}

}  // namespace

int SmtpIdleSeconds() { return EnvironmentNumber("QP_TEST_SMTP_IDLE_SECONDS", kSmtpIdleSeconds); }

int SmtpDataTotalSeconds() { return EnvironmentNumber("QP_TEST_SMTP_DATA_SECONDS", kSmtpDataTotalSeconds); }

void StartSMTPServer() {
  SmtpServer& smtp = server();
  // Every accepted connection gets its own session sharing smtp.shared; capturing by reference is
  // sound because the instance is static.
  smtp.threads.Start([] { return settings().SMTPListenerPort; }, [&smtp](int handle) {
    TSMTPSession session(handle, smtp.shared);
    session.Run();
  });
}

// Only raises the flag; the wait happens in JoinSMTPServer.
void StopSMTPServer() { SMTPStopRequest = true; }

bool JoinSMTPServer(std::chrono::milliseconds grace) { return server().threads.Join(grace); }

std::string FindRecipientList(const TmsMessage& message, const std::string& address, int& index) {
  // index is set by each search in turn, and To is tried before CC and BCC, so an address in
  // several lists is reported in the first.
  if ((index = findIn(message.Recipients(), address)) >= 0) return "Main";
  if ((index = findIn(message.CC(), address)) >= 0) return "CC";
  if ((index = findIn(message.BCC(), address)) >= 0) return "BCC";
  index = -1;
  return "Main";
}

}  // namespace qp
