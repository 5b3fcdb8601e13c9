// Query expressions on the store tables, with safely quoted literals.
#include "store/StoreQueries.h"

#include "platform/AsciiText.h"
#include "platform/qelsrvdb/qelsrvdb.h"

namespace qp {

std::string QueryLiteral(std::string_view value) { return qelQuoteLiteral(value); }

std::string LocalDeliveryQuery() {
  return ".NOT. DELETED().AND. status=1 .AND. torel=1 .AND. inout='Out'";
}

std::string SweeperQuery() {
  return "(INOUT='Out' .AND. STATUS=0) .or. (INOUT='In' .AND. STATUS<>0)";
}

std::string DeletedRecordsQuery() { return "DELETED()"; }

std::string PopMailboxFillQuery(std::string_view address) {
  return "InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) =" +
         QueryLiteral(AsciiUpper(address));
}

std::string OutgoingQueueQuery() {
  return ".NOT. DELETED().AND. STATUS = 1 .AND. TOREL <> 0 .AND. INOUT = 'Out'";
}

std::string IncomingQueueQuery() { return "InOut='In' .AND. Status=0 .AND. .NOT. DELETED()"; }

std::string StoreRecipientQuery(std::string_view toid) {
  return "UPPER(MUSERID) = " + QueryLiteral(AsciiUpper(toid));
}

std::string PollerMailboxesQuery() { return ".NOT.DELETED().AND.conall#0.AND.isactive#0"; }

std::string PollerGroupMailboxQuery(std::string_view address) {
  return "FLAG='A' .AND. UPPER(MUSERID)=" + QueryLiteral(AsciiUpper(address));
}

std::string SmtpRecipientQuery(std::string_view address) {
  return ".NOT. DELETED() .AND. UPPER(MUSERID)=" + QueryLiteral(AsciiUpper(address));
}

std::string PopLoginQuery(std::string_view login) {
  // The blank is appended before quoting, so it lies inside the literal and is upper-cased along
  // with nothing else.
  return ".NOT. DELETED() .AND.  ISACTIVE=1 .AND. UPPER(POPLOGIN)=" +
         QueryLiteral(AsciiUpper(login) + " ");
}

std::string PopLoginTakenQuery(std::string_view login) {
  return ".NOT. DELETED() .AND. UPPER(POPLOGIN)=" + QueryLiteral(AsciiUpper(login));
}

// A number needs no quoting; its decimal text goes straight into the expression.
std::string MailboxByIdQuery(long id) { return "ID=" + std::to_string(id); }

std::string MasqueradeQuery(std::string_view address) {
  // CSCNAME is compared as stored, without UPPER(), so the letter case of the address must match.
  return ".NOT. DELETED() .AND. CSCNAME=" + QueryLiteral(address);
}

std::string AccountInUseQuery(std::string_view login, std::string_view address, int id) {
  // The parenthesis opened here is closed by the return below, so the ID and DELETED() conditions
  // bind the address test and the optional login test alike.
  std::string query = ".NOT. DELETED() .AND. (ID<>" + std::to_string(id) +
                      ") .AND. (UPPER(MUSERID)=" + QueryLiteral(AsciiUpper(address));
  // An empty login would match every record that has none yet.
  if (!login.empty()) query += " .OR. UPPER(POPLOGIN)=" + QueryLiteral(AsciiUpper(login));
  return query + ")";
}

std::string ActiveMailboxesQuery() { return "ISACTIVE=1"; }

std::string DomainQuery(std::string_view domain) { return "DOMNAME=" + QueryLiteral(domain); }

namespace {

// An owner key is the decimal text of a mailbox ID; anything else would be
// spliced into the expression as code, so it is read as a number first.
std::string OwnerNumber(std::string_view ownerId) {
  // Surrounding blanks are dropped first, so " 42 " reads as 42; a blank key gives 0.
  std::string_view digits = TrimAscii(ownerId);
  if (digits.empty()) return "0";
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // A lone "-" or any non-digit such as "12a" or "1 OR 1" fails here; "-5" passes as "-5".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return "-1";  // matches no owner
  return (negative ? "-" : "") + std::string(digits);
}

}  // namespace

std::string RulesQuery(std::string_view ownerId) { return "OWNERID=" + OwnerNumber(ownerId); }

std::string RuleCriteriaQuery(std::string_view ownerId, std::string_view ruleName) {
  return "OWNERID=" + OwnerNumber(ownerId) + " .AND. NAME=" + QueryLiteral(ruleName);
}

// The seek key is lower-cased, unlike the query literals above, because this tag's key expression
// holds the address lower-cased.
std::string UserIdSeekKey(std::string_view address) { return AsciiLower(address); }

std::string DomainSeekKey(std::string_view domain) { return AsciiLower(domain); }

}  // namespace qp
