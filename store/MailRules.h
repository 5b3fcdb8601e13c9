// The mail rules of a mailbox, applied to a message about to be stored.
//
// The rules live in RULES.DBF with their criteria in RULCRIT.DBF; an
// outside editor maintains them and nothing here writes them.  The
// recipient mailbox (TOID, in any letter case) owns the rules; each rule
// whose criteria hold (any one of them, or none at all) acts on the
// message in rule order, later actions overriding earlier ones: folders,
// STATUS (2 hides the copy from POP3), TOID ("Route to:" another live
// mailbox), the alert and delete marks, or a program to start.  An unknown
// mailbox or a table that cannot be read applies no rule.
#pragma once

namespace qp {

class TOpenTables;
class TTVMsg;

// Applies the rules of the mailbox message.TOID to message.
void ApplyMailRules(TTVMsg& message);

// The same, with the day number that "Current day of week:" tests
// (0 for Sunday to 6 for Saturday).
void ApplyMailRules(TTVMsg& message, int dayOfWeek);

// The same on tables the caller keeps open.
void ApplyMailRules(TTVMsg& message, TOpenTables& tables);
void ApplyMailRules(TTVMsg& message, int dayOfWeek, TOpenTables& tables);

}  // namespace qp
