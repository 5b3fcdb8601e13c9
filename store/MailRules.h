// The mail rules hook: the rules of a mailbox, applied to a message about
// to be stored.
//
// The rules live in RULES.DBF with their criteria in RULCRIT.DBF; an
// outside editor maintains them.  TTVMsg::RunRules hands the message here;
// the rules may change its TOID, STATUS, folders, alert and delete marks.
//
// The rule engine is not in this build yet: ApplyMailRules applies no rule
// and leaves the message as it is.
#pragma once

namespace qp {

class TTVMsg;

// Applies the rules of the mailbox message.TOID to message.
void ApplyMailRules(TTVMsg& message);

}  // namespace qp
