// The filter expressions that the servers and the applet run on the store,
// and the keys they seek with.
//
// Each expression keeps the exact text its user relies on; only a literal
// that comes from outside (an address, a login, a domain, a rule name) is
// written through the engine's quoting, so a value holding a quote such as
// o'brien@example.com neither breaks the expression nor changes what it
// selects.  Addresses and logins that are compared upper-cased are
// upper-cased here (ASCII letters only, as the engine's UPPER() does).
#pragma once

#include <string>
#include <string_view>

namespace qp {

// A character literal holding value exactly.
std::string QueryLiteral(std::string_view value);

// --- MESSAGES.DBF ----------------------------------------------------------

// Local delivery: outgoing records with recipients still waiting.
std::string LocalDeliveryQuery();
// Sweeper: records whose life is over.
std::string SweeperQuery();
// Sweeper: records marked deleted, which a pack removes.
std::string DeletedRecordsQuery();
// POP3 mailbox fill: new incoming copies of one mailbox.
std::string PopMailboxFillQuery(std::string_view address);
// Settings window: the outgoing and the incoming queue.
std::string OutgoingQueueQuery();
std::string IncomingQueueQuery();

// --- DIREC.DBF -------------------------------------------------------------

// Storing a message: the recipient's mailbox by address.
std::string StoreRecipientQuery(std::string_view toid);
// ISP poller: every live mailbox whose mail check is on.
std::string PollerMailboxesQuery();
// ISP poller: a group-delivered mailbox by address.
std::string PollerGroupMailboxQuery(std::string_view address);
// SMTP recipient check: a live mailbox by address.
std::string SmtpRecipientQuery(std::string_view address);
// POP3 login: a live, active mailbox by login.  The blank before the
// closing quote is the login check's own; the engine's "=" ignores
// trailing blanks, so it compares the login as a whole word either way.
std::string PopLoginQuery(std::string_view login);
// POP3 login auto-creation: any live mailbox holding the login.
std::string PopLoginTakenQuery(std::string_view login);
// A mailbox by identifier.
std::string MailboxByIdQuery(long id);
// Outbound delivery: a live mailbox masquerading as the sender address.
std::string MasqueradeQuery(std::string_view address);
// Account dialog: another live record using the address or the login,
// letter case aside on both sides (an empty login takes no part).
std::string AccountInUseQuery(std::string_view login, std::string_view address, int id);
// Account dialog and mailbox list: the active mailboxes.
std::string ActiveMailboxesQuery();

// --- domain.dbf ------------------------------------------------------------

// Settings window: the record of one domain.
std::string DomainQuery(std::string_view domain);

// --- RULES.DBF and RULCRIT.DBF ---------------------------------------------

// The rules of one mailbox, and the criteria of one of its rules.
std::string RulesQuery(std::string_view ownerId);
std::string RuleCriteriaQuery(std::string_view ownerId, std::string_view ruleName);

// --- seek keys ---------------------------------------------------------------

// The key for DIREC.DBF tag USERID: its key is the lower-cased address, so
// a mailbox is found whatever the letter case of the address sought.
std::string UserIdSeekKey(std::string_view address);
// The key for domain.dbf tag domname (the lower-cased domain name).
std::string DomainSeekKey(std::string_view domain);

}  // namespace qp
