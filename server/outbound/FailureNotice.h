// The failure notice of outbound delivery: "Outgoing message error."
// stored in the sender's local mailbox, one for each message that had
// recipients fail in a pass, naming each of them with the reply or error
// it failed with.  A notice is stored like any incoming message (its lines
// joined by CR LF) with a message file, so that the sender collects it
// over POP3.
#pragma once

#include <string>
#include <vector>

namespace qp {

struct TOutboundRecord;

// What failed for the recipients of one message in one pass.
struct TFailureReport {
  struct TRecipient {
    std::string address;
    std::string reply;  // the server's reply to its RCPT
  };
  struct TGroup {
    std::string text;  // the error the group failed with
    std::vector<std::string> addresses;
  };
  std::vector<TRecipient> refused;  // refused at RCPT
  std::vector<TRecipient> givenUp;  // deferred at RCPT until the message was given up
  std::vector<TGroup> groups;       // failed with the whole session of their domain
  bool Empty() const { return refused.empty() && givenUp.empty() && groups.empty(); }
};

// The body lines of the notice of report; days is the queue lifetime a
// message given up waited.  It says that no recipient received the
// message only when noneReceived.
std::vector<std::string> FailureNoticeBody(const TFailureReport& report, int days, bool noneReceived,
                                           const TOutboundRecord& record);

// Stores a notice for the record's sender (FRID).  A message that came
// from the null sender gets none: the failure is logged instead.  False
// when the notice could not be stored (a full disk); the cause is logged.
bool StoreFailureNotice(const TOutboundRecord& record, const std::vector<std::string>& body);

}  // namespace qp
