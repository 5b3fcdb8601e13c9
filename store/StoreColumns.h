// The vocabulary of the message store in one place: the file names of the
// six tables, the name of every column, the index tags, the counter keys,
// and the fields of the recipient and attachment lines kept in the memo
// columns TOREC and ATTACH.
//
// Store code names a column only through these constants, so a column is
// spelt once and a search for its constant finds every reader and writer.
// Filter expressions (StoreQueries.h) keep the text their users run, in
// which the columns appear as part of the expression.
#pragma once

#include <string_view>

namespace qp {

// --- tables (matched without regard to letter case in the data directory) --

inline constexpr std::string_view kMessagesTable = "MESSAGES.DBF";
inline constexpr std::string_view kDirecTable = "DIREC.DBF";
inline constexpr std::string_view kDomainTable = "domain.dbf";
inline constexpr std::string_view kCounterTable = "CS_IDS.DBF";
inline constexpr std::string_view kRulesTable = "RULES.DBF";
inline constexpr std::string_view kRuleCriteriaTable = "RULCRIT.DBF";

namespace col {

// --- MESSAGES.DBF: one stored message, incoming copy or outgoing record ----
namespace msg {
inline constexpr std::string_view kId = "ID";
inline constexpr std::string_view kInOut = "INOUT";
inline constexpr std::string_view kStatus = "STATUS";
inline constexpr std::string_view kToRel = "TOREL";
inline constexpr std::string_view kFlags = "FLAGS";
inline constexpr std::string_view kToId = "TOID";
inline constexpr std::string_view kFrId = "FRID";
inline constexpr std::string_view kFrName = "FRNAME";
inline constexpr std::string_view kSubject = "SUBJECT";
inline constexpr std::string_view kRepToId = "REPTOID";
inline constexpr std::string_view kDtRecStr = "DTRECSTR";
inline constexpr std::string_view kDtCmpStr = "DTCMPSTR";
inline constexpr std::string_view kFrmSystem = "FRMSYSTEM";
inline constexpr std::string_view kToMSystem = "TOMSYSTEM";
inline constexpr std::string_view kType = "TYPE";
inline constexpr std::string_view kReceipt = "RECEIPT";
inline constexpr std::string_view kMessage = "MESSAGE";  // memo: body lines
inline constexpr std::string_view kTrace = "TRACE";      // memo: header lines
inline constexpr std::string_view kAttach = "ATTACH";    // memo: attachment lines
inline constexpr std::string_view kToRec = "TOREC";      // memo: recipient lines
}  // namespace msg

// --- DIREC.DBF: one mailbox ---------------------------------------------------
namespace direc {
inline constexpr std::string_view kId = "ID";
inline constexpr std::string_view kMUserId = "MUSERID";
inline constexpr std::string_view kPopLogin = "POPLOGIN";
inline constexpr std::string_view kMPassword = "MPASSWORD";
inline constexpr std::string_view kPopServer = "POPSERVER";
inline constexpr std::string_view kFirstName = "FIRSTNAME";
inline constexpr std::string_view kLastName = "LASTNAME";
inline constexpr std::string_view kCscName = "CSCNAME";  // masquerade address
inline constexpr std::string_view kMMemo = "MMEMO";      // memo: forwarding list
inline constexpr std::string_view kFlag = "FLAG";
inline constexpr std::string_view kConAll = "CONALL";
inline constexpr std::string_view kIsActive = "ISACTIVE";
inline constexpr std::string_view kLocalOk = "LOCALOK";
inline constexpr std::string_view kMailSystem = "MAILSYSTEM";
inline constexpr std::string_view kOrg = "ORG";
inline constexpr std::string_view kDepartment = "DEPARTMENT";
}  // namespace direc

// --- domain.dbf: one domain ---------------------------------------------------
namespace domain {
inline constexpr std::string_view kDomName = "DOMNAME";
inline constexpr std::string_view kIsMx = "ISMX";
}  // namespace domain

// --- CS_IDS.DBF: one identifier counter ------------------------------------
namespace counter {
inline constexpr std::string_view kName = "NAME";
inline constexpr std::string_view kId = "ID";
}  // namespace counter

// --- RULES.DBF: one mail rule of a mailbox ---------------------------------
namespace rule {
inline constexpr std::string_view kOwnerId = "OWNERID";
inline constexpr std::string_view kOrder = "ORDER";
inline constexpr std::string_view kName = "NAME";
inline constexpr std::string_view kAction = "ACTION";
inline constexpr std::string_view kActPar1 = "ACTPAR1";
inline constexpr std::string_view kActPar2 = "ACTPAR2";
inline constexpr std::string_view kActPar3 = "ACTPAR3";
}  // namespace rule

// --- RULCRIT.DBF: one criterion of a rule ----------------------------------
namespace crit {
inline constexpr std::string_view kOwnerId = "OWNERID";
inline constexpr std::string_view kName = "NAME";
inline constexpr std::string_view kObject = "OBJECT";
inline constexpr std::string_view kAttrib = "ATTRIB";
inline constexpr std::string_view kCriteria = "CRITERIA";
}  // namespace crit

}  // namespace col

// --- index tags -------------------------------------------------------------

inline constexpr std::string_view kTagMessageId = "ID";       // MESSAGES.DBF
inline constexpr std::string_view kTagMailOut = "MAILOUT";    // MESSAGES.DBF
inline constexpr std::string_view kTagLocalOut = "LOCALOUT";  // MESSAGES.DBF
inline constexpr std::string_view kTagInbox = "INBOX";        // MESSAGES.DBF
inline constexpr std::string_view kTagSweep = "SWEEP";        // MESSAGES.DBF
inline constexpr std::string_view kTagDeleted = "DELETED";    // MESSAGES.DBF
inline constexpr std::string_view kTagDirecId = "DIREC_ID";   // DIREC.DBF
inline constexpr std::string_view kTagUserId = "USERID";      // DIREC.DBF
inline constexpr std::string_view kTagDomName = "domname";    // domain.dbf
inline constexpr std::string_view kTagCounter = "CSIX";       // CS_IDS.DBF
inline constexpr std::string_view kTagRuleOrder = "ORDER";    // RULES.DBF

// --- counter keys in CS_IDS.DBF ---------------------------------------------

inline constexpr std::string_view kMessagesCounter = "Messages";
inline constexpr std::string_view kDirecCounter = "Direc";

// --- the fields of a recipient line (one line of TOREC) ---------------------

// Positions (0-based) of the seven TAB-separated fields, in this order.
enum RecipientField : int {
  kRecName = 0,
  kRecSndType = 1,
  kRecOrg = 2,
  kRecStatus = 3,
  kRecMailSystem = 4,
  kRecAddress = 5,
  kRecLocalOK = 6,
  kRecipientFieldCount = 7,
};

// --- the fields of an attachment line (one line of ATTACH) ------------------

// Positions (0-based): the stored file name and the name the message gave
// the attachment come first; a reader takes eight fields, a writer writes
// nine (the status word among them).
enum AttachField : int {
  kAttStoredName = 0,
  kAttFileName = 1,
  kAttField3 = 2,
  kAttField4 = 3,
  kAttField5 = 4,
  kAttField6 = 5,
  kAttField7 = 6,
  kAttField8 = 7,
  kAttachFieldCount = 8,  // the fields a reader takes
};

}  // namespace qp
