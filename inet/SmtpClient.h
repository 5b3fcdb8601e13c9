// The SMTP client component: TmsMailBase, the common base of the mail
// protocol components (login, logout and the open-and-close wrapper over
// the socket component), and TmsSMTP, which hands a TmsMessage to an SMTP
// server and records for each recipient whether the server took it.  The
// incoming-fax service mails a received fax with it.
//
// The message goes out exactly as the composer wrote it (the composer
// already doubles a leading dot), followed by the "." line: the recipient
// receives the composed message byte for byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "inet/AgSocket.h"
#include "mail/Message.h"

namespace qp {

class TmsMailBase : public TagSocket {
 public:
  virtual void Login() = 0;
  virtual void Logout() = 0;
  // Connect and Login unless a socket is open.
  void Open();
  // Logout and Disconnect when a socket is open; the socket is closed even
  // when the logout fails (its error then reaches the caller).
  void Close();
};

class TmsSMTP : public TmsMailBase {
 public:
  using AddressRejectedEvent =
      std::function<void(TmsSMTP&, const std::string& Address, const std::string& ServerReply, bool& Proceed)>;

  // Service "smtp", DefaultPort 25.
  TmsSMTP();

  // The message to send (not owned).
  TmsMessage* MailMessage = nullptr;
  // When it holds addresses, they are the envelope recipients in place of
  // the message's lists.
  std::vector<std::string> EnvelopeAddresses;

  NotifyEvent OnPrepare, OnSending, OnMailSent;
  AddressRejectedEvent OnAddressRejected;

  // Connects and logs in when not connected, sends MailMessage, then logs
  // out and disconnects, also after an error (the first error is the one
  // raised).
  void Send();
  // Sends MailMessage over the session that is open (Send is Open, this,
  // and Close); several messages can so share one session.
  void Transfer();

  void Connect() override;
  void Login() override;
  void Logout() override;

 private:
  void sendRecipients();
  // Sends Command and raises EServerError with the reply unless its first
  // digit is Expected.
  void command(const std::string& Command, int Expected);
};

}  // namespace qp
