// The ISP mailbox poller: inside a pass of the schedule server it collects
// the mail of every active mailbox whose mail check is on from its remote
// POP3 mailbox at the provider, and stores an incoming copy for each local
// mailbox the message should reach (through the recipient's rules).  A
// message is deleted on the provider only after all its copies are on
// disk; one that could not be stored stays there for the next poll.
#pragma once

#include <string>

namespace qp {

class TmsMailAddress;
class TmsMessage;

void PollISPMailboxes();

}  // namespace qp
