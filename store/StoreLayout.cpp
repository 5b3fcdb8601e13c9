// The tables of the message store as the installer creates them.
#include "store/StoreLayout.h"

#include "platform/AsciiText.h"
#include "store/StoreQueries.h"

namespace qp {

namespace {

// Widths shared by several tables.
constexpr int kIdWidth = 10;       // identifiers up to 9,999,999,999
constexpr int kFlagWidth = 2;      // 0/1 switches and small status numbers
constexpr int kAddressWidth = 128; // e-mail addresses
constexpr int kNameWidth = 64;     // people's names, logins, passwords
constexpr int kTextWidth = 254;    // subjects and free text

StoreField C(std::string_view name, int width) { return {std::string(name), 'C', width, 0}; }
StoreField N(std::string_view name, int width) { return {std::string(name), 'N', width, 0}; }
StoreField M(std::string_view name) { return {std::string(name), 'M', 10, 0}; }

StoreTag Tag(std::string_view name, std::string_view key, std::string_view filter = {}) {
  return {std::string(name), std::string(key), std::string(filter)};
}

StoreTable MessagesTable() {
  using namespace col::msg;
  return {std::string(kMessagesTable),
          {N(kId, kIdWidth), C(kInOut, 3), N(kStatus, 4), N(kToRel, kFlagWidth), C(kFlags, 4),
           C(kToId, kAddressWidth), C(kFrId, kAddressWidth), C(kFrName, kTextWidth),
           C(kSubject, kTextWidth), C(kRepToId, kAddressWidth), C(kDtRecStr, 48),
           C(kDtCmpStr, 48), C(kFrmSystem, 20), C(kToMSystem, 20), C(kType, 10),
           N(kReceipt, kFlagWidth), M(kMessage), M(kTrace), M(kAttach), M(kToRec)},
          {Tag(kTagMessageId, kId),
           // Outgoing records with recipients still waiting, oldest first; a
           // record leaves the tag when outbound or local delivery finishes it.
           Tag(kTagMailOut, kId,
               "INOUT='Out' .AND. STATUS=1 .AND. TOREL<>0 .AND. .NOT. DELETED()"),
           // The outgoing records with local recipients still waiting: local
           // delivery's pass, every few seconds, reads just those and not the
           // Internet mail that waits for its pass.
           Tag(kTagLocalOut, kId, LocalDeliveryQuery()),
           // The new incoming copies by mailbox: a POP3 login reads only its
           // own mailbox's records, however large the store.
           Tag(kTagInbox, "UPPER(TOID)", IncomingQueueQuery()),
           // The records the sweeper finishes, and the deleted records a
           // pack removes: the start-up sweep reads only those.
           Tag(kTagSweep, kId, SweeperQuery()),
           Tag(kTagDeleted, kId, DeletedRecordsQuery())}};
}

StoreTable DirecTable() {
  using namespace col::direc;
  return {std::string(kDirecTable),
          {N(kId, kIdWidth), C(kMUserId, kAddressWidth), C(kPopLogin, kNameWidth),
           C(kMPassword, kNameWidth), C(kPopServer, kAddressWidth), C(kFirstName, kNameWidth),
           C(kLastName, kNameWidth), C(kCscName, kAddressWidth), M(kMMemo), C(kFlag, 1),
           N(kConAll, kFlagWidth), N(kIsActive, kFlagWidth), N(kLocalOk, kFlagWidth),
           C(kMailSystem, 20), C(kOrg, kTextWidth), C(kDepartment, kTextWidth)},
          {Tag(kTagDirecId, kId),
           // Live mailboxes by address in any letter case.  The key is lower
           // case, the way addresses are nearly always written, so that a seek
           // with an address as it stands finds it in the usual case too.
           Tag(kTagUserId, "LOWER(MUSERID)", ".NOT. DELETED()")}};
}

StoreTable DomainTable() {
  using namespace col::domain;
  return {std::string(kDomainTable),
          {C(kDomName, kAddressWidth), N(kIsMx, kFlagWidth)},
          {Tag(kTagDomName, "LOWER(DOMNAME)")}};
}

StoreTable CounterTable() {
  using namespace col::counter;
  return {std::string(kCounterTable), {C(kName, 20), N(kId, kIdWidth)}, {Tag(kTagCounter, kName)}};
}

StoreTable RulesTable() {
  using namespace col::rule;
  return {std::string(kRulesTable),
          {N(kOwnerId, kIdWidth), N(kOrder, 6), C(kName, kNameWidth), C(kAction, kNameWidth),
           C(kActPar1, kTextWidth), C(kActPar2, kTextWidth), C(kActPar3, kTextWidth)},
          {Tag(kTagRuleOrder, kOrder)}};
}

StoreTable RuleCriteriaTable() {
  using namespace col::crit;
  return {std::string(kRuleCriteriaTable),
          {N(kOwnerId, kIdWidth), C(kName, kNameWidth), C(kObject, kNameWidth),
           C(kAttrib, kTextWidth), C(kCriteria, kNameWidth)},
          {}};
}

std::vector<StoreTable> MakeTables() {
  return {MessagesTable(), DirecTable(),  DomainTable(),
          CounterTable(),  RulesTable(), RuleCriteriaTable()};
}

}  // namespace

const std::vector<StoreTable>& StoreTables() {
  static const std::vector<StoreTable> tables = MakeTables();
  return tables;
}

const StoreTable* FindStoreTable(std::string_view fileName) {
  for (const StoreTable& t : StoreTables())
    if (AsciiIEquals(t.fileName, fileName)) return &t;
  return nullptr;
}

}  // namespace qp
