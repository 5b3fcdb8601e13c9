// The failure notices of outbound delivery: "Outgoing message error."
// stored in the sender's local mailbox, one for each refused recipient and
// one for a message that no recipient of a domain received.  A notice is
// stored like any incoming message (its lines joined by CR LF) with a
// message file, so that the sender collects it over POP3.
#pragma once

#include <string>
#include <vector>

namespace qp {

struct TOutboundRecord;

// The body lines of the two notices.
std::vector<std::string> RefusedRecipientNotice(const std::string& address, const TOutboundRecord& record);
// The whole-message notice names each recipient that failed with the
// error it failed with; it says that no recipient received the message
// only when noneReceived.
std::vector<std::string> WholeMessageNotice(const std::string& errorText, const std::vector<std::string>& failed,
                                            bool noneReceived, const TOutboundRecord& record);
// For a recipient the servers kept deferring until the message was given
// up after days days: their last reply.
std::vector<std::string> GivenUpRecipientNotice(const std::string& address, int days, const std::string& reply,
                                                const TOutboundRecord& record);

// Stores a notice for the record's sender (FRID).  A message that came
// from the null sender gets none: the failure is logged instead.
void StoreFailureNotice(const TOutboundRecord& record, const std::vector<std::string>& body);

}  // namespace qp
