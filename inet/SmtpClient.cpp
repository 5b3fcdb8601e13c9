// SMTP client over the socket component.
#include "inet/SmtpClient.h"

#include <exception>

#include "mail/MailErrors.h"
#include "mail/MailStrings.h"
#include "mail/TempFileStream.h"
#include "platform/DebugOutput.h"
#include "platform/WindowMessages.h"

namespace qp {

namespace {

// Digit is a reply's first digit: with Digit 2, Code 250 passes because it lies in 200..299, while
// 354 fails; with Digit 3, 354 passes.
bool IsClass(int Code, int Digit) { return Code >= Digit * 100 && Code < (Digit + 1) * 100; }

// Whether Stream's last two bytes are CR LF (an empty stream needs none).
bool EndsWithLineBreak(std::istream& Stream) {
  // The stream has just been sent and read through, so its state flags are cleared first so that
  // the seeks below can work.
  Stream.clear();
  Stream.seekg(0, std::ios::end);
  const auto size = Stream.tellg();
  // An empty stream counts as ended, so Transfer adds no extra line before the "." line.
  if (size <= 0) return true;
  if (size < 2) return false;
  Stream.seekg(-2, std::ios::end);
  char tail[2] = {};
  Stream.read(tail, 2);
  return tail[0] == '\r' && tail[1] == '\n';
}

}  // namespace

void TmsMailBase::Open() {
  if (Connected()) return;
  Connect();
  Login();
}

void TmsMailBase::Close() {
  if (!Connected()) return;
  // When Logout throws, the socket is still disconnected before the same error is rethrown.
  try {
    Logout();
  } catch (...) {
    Disconnect();
    throw;
  }
  Disconnect();
}

TmsSMTP::TmsSMTP() {
  ServiceName = "smtp";
  DefaultPort = 25;
}

void TmsSMTP::Connect() {
  // The server check comes before ResetState, so a missing Server leaves the previous state as it
  // was.
  if (Server.empty()) throw ESocketError(SocketString(kSockServerRequired));
  ResetState();
  TagSocket::Connect();
}

void TmsSMTP::command(const std::string& Command, int Expected) {
  SendLine(Command);
  if (!IsClass(ReadReply(), Expected)) throw EServerError(LastReply());
}

void TmsSMTP::Login() {
  OpenConnection();
  // The server's greeting must be a 2xx reply before any command is sent.
  if (!IsClass(ReadReply(), 2)) throw EServerError(LastReply());
  SendLine("HELO " + LocalHost());
  // A HELO carrying the local host name that gets a 2xx reply ends the login; otherwise a bare
  // "HELO" is tried, and command throws if that also fails.
  if (IsClass(ReadReply(), 2)) return;
  command("HELO", 2);
}

void TmsSMTP::Logout() {
  platform::ProcessPendingMessages();
  command("QUIT", 2);
}

void TmsSMTP::Send() {
  // first keeps the error from Open or Transfer, so that Close is still attempted afterwards.
  std::exception_ptr first;
  try {
    Open();
    Transfer();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    Close();
  } catch (const std::exception& e) {
    // An error from Close is raised only when the session itself succeeded.
    if (!first) throw;
    // The session failed already; that first error is the one reported.
    platform::OutputDebugString((std::string("TmsSMTP: closing after an error failed too: ") + e.what()).c_str());
  }
  if (first) std::rethrow_exception(first);
}

void TmsSMTP::Transfer() {
  if (MailMessage == nullptr) throw EMessageError(kMailMessageUnassigned);
  MailMessage->CheckRequired();
  TTempFileStream stream;
  if (OnPrepare) OnPrepare(*this);
  // The whole message is composed into the temporary stream before MAIL FROM, so a composing error
  // stops the send before any envelope command.
  MailMessage->SaveToStream(stream);
  stream.flush();
  if (OnSending) OnSending(*this);
  const std::string& sender = MailMessage->Sender().Address();
  // With an empty sender address, no MAIL FROM is sent at all.
  if (!sender.empty()) command("MAIL FROM:<" + sender + ">", 2);
  sendRecipients();
  command("DATA", 3);
  // The composed text as it stands: its leading dots are doubled already.
  SendStream(stream);
  // The "." line must start a line of its own, so a missing final CR LF is added with an empty
  // line.
  if (!EndsWithLineBreak(stream)) SendLine("");
  command(".", 2);
  if (OnMailSent) OnMailSent(*this);
}

void TmsSMTP::sendRecipients() {
  // Explicit envelope addresses: each rejection is offered to OnAddressRejected, and Proceed
  // starts false, so without a handler the first rejection throws.
  if (!EnvelopeAddresses.empty()) {
    for (const std::string& address : EnvelopeAddresses) {
      SendLine("RCPT TO:<" + address + ">");
      if (IsClass(ReadReply(), 2)) continue;
      bool proceed = false;
      if (OnAddressRejected) OnAddressRejected(*this, address, LastReply(), proceed);
      if (!proceed) throw EServerError(LastReply());
    }
    return;
  }
  // The message's lists are walked in the order Recipients, BCC, CC; a rejection is only recorded
  // in the address's status and never throws.
  for (TmsAddressList* list : {&MailMessage->Recipients(), &MailMessage->BCC(), &MailMessage->CC()}) {
    for (int i = 0; i < list->Count(); ++i) {
      TmsMailAddress& address = (*list)[i];
      // Addresses whose LocalOK is "DW" get no RCPT and keep their status.
      if (address.LocalOK() == "DW") continue;
      SendLine("RCPT TO:<" + address.Address() + ">");
      address.SetStatus(IsClass(ReadReply(), 2) ? "Sent" : "Bad Address");
    }
  }
}

}  // namespace qp
