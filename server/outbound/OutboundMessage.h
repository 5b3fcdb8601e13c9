// The message of one queued outgoing record, rebuilt from the record's
// fields (not from its spool file): sender (or the mailbox it masquerades
// as), organisation lines, subject, body, the attachments still offered,
// the Internet recipients still waiting, and the trace lines this system
// adds (Date, Message-ID, Mailer).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mail/Message.h"

namespace qp {

class TStoreTable;

// The columns of an outgoing record that outbound delivery reads.
struct TOutboundRecord {
  int id = 0;
  std::string frid;
  std::string frname;
  std::string subject;
  std::vector<std::string> message;  // body lines as stored
  std::vector<std::string> trace;    // the header lines it came with
  std::vector<std::string> attach;
  std::vector<std::string> torec;
  int receipt = 0;
  std::string received;  // DTRECSTR: when the record was written
  std::string returnPath;  // the envelope sender the SMTP server accepted
  // Accepted from the null sender ("MAIL FROM:<>"): a notice or report
  // itself, so it goes out from the null sender and no failure of it
  // causes a notice (RFC 5321 4.5.5).
  bool nullSender = false;
};

TOutboundRecord ReadOutboundRecord(const TStoreTable& messages);

// The sender the record's failure notices go to: its FRID, or for a
// message that named no sender the envelope sender it came with.
std::string NoticeRecipient(const TOutboundRecord& record);

// The senders of one pass as the mailbox directory knows them: the
// organisation lines of the sender's own mailbox and the mailbox the
// sender address masquerades for, looked up once per sender and pass.
class TSenderDirectory {
 public:
  struct Sender {
    bool hasMailbox = false;
    std::string org, department;
    std::string address, name;  // the masqueraded mailbox, or the record's
  };
  explicit TSenderDirectory(const std::string& dataPath);
  ~TSenderDirectory();
  TSenderDirectory(const TSenderDirectory&) = delete;
  TSenderDirectory& operator=(const TSenderDirectory&) = delete;
  const Sender& Find(const std::string& frid, const std::string& frname);

 private:
  std::unique_ptr<TStoreTable> direc_;
  std::map<std::pair<std::string, std::string>, Sender> known_;
};

// Fills message from record with the sender as senders gives it; the
// lookups and the attachment files may raise.  recipientsBuilt is set once
// the build reaches the recipient list (the pass logs that step; the build
// itself writes no log line, so that it may run ahead on another thread).
void BuildOutboundMessage(const TOutboundRecord& record, const std::string& dataPath, TSenderDirectory& senders,
                          TmsMessage& message, bool& recipientsBuilt);

// The body as it is to be composed: the stored lines are in the form they
// came over the wire (a leading "." doubled, the end line "." last), so the
// end line is dropped and each doubled dot undone once; the composer
// doubles them again when it writes the message.
std::vector<std::string> OutboundBody(const std::vector<std::string>& stored);

// "Date:" in the form RFC 5322 gives, for now in local time.
std::string DateHeaderNow();

// Composes message for DATA, in memory: its text as it goes on the wire
// (leading dots doubled), the last line break left to the end mark.  When
// trace holds the sender's own header lines, To and CC go out as the
// sender wrote them, not as the recipient lists waiting in this pass.
std::string ComposeForSending(TmsMessage& message, const std::vector<std::string>& trace);

}  // namespace qp
