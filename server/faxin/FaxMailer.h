// The fax mailer: mails each received fax, with its QKF file attached,
// from "faxserver" to the "Incoming Fax Email" mailbox through the SMTP
// server of "Fax Mail Server Address", and prints it when "Fax Auto Print"
// is 1.  It runs on a thread of its own so that the receive session's
// notifications are answered at once.
//
// A received fax waits in the outbox folder until the SMTP server has
// accepted its mail; only then is its file removed.  A fax whose mail the
// server refused or could not take stays there and is tried again when the
// next fax arrives and when the service starts again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "inet/SmtpClient.h"
#include "server/faxin/InFaxModule.h"

namespace qp {

class TFaxMailer {
 public:
  explicit TFaxMailer(std::string outbox);
  ~TFaxMailer();
  TFaxMailer(const TFaxMailer&) = delete;
  TFaxMailer& operator=(const TFaxMailer&) = delete;

  // Queues the faxes left in the outbox by an earlier run and starts the
  // thread, which mails them at once.
  void Start();
  // Moves the fax file into the outbox, queues it and wakes the thread
  // (which then also retries the faxes not yet mailed).
  void Post(const ReceivedFax& fax);
  // Ends the thread: a mail under way is cancelled (its fax stays in the
  // outbox).  False when the thread did not end within grace.
  bool Stop(std::chrono::milliseconds grace);

  // Mails every queued fax, oldest first, on the calling thread; those
  // not accepted stay queued.  The number mailed.
  int MailQueued();
  std::size_t Waiting() const;

 private:
  struct Item {
    std::string file;
    std::string subjectId;
  };
  void Run();
  void QueueLeftovers();
  // True when the SMTP server accepted the mail.
  bool MailOne(const Item& item);
  void Print(const std::string& file);

  std::string outbox_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool pending_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  TmsSMTP* sending_ = nullptr;  // the client of the mail under way
  std::thread thread_;
};

// The subject's station id: the caller's id, or ours when it sent none.
std::string FaxSubjectId(const std::string& remoteId, const std::string& ownId);

}  // namespace qp
