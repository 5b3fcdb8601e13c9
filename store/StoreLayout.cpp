// The tables of the message store as the installer creates them.
#include "store/StoreLayout.h"

#include <strings.h>

namespace qp {

namespace {

// Widths shared by several tables.
constexpr int kIdWidth = 10;       // identifiers up to 9,999,999,999
constexpr int kFlagWidth = 2;      // 0/1 switches and small status numbers
constexpr int kAddressWidth = 128; // e-mail addresses
constexpr int kNameWidth = 64;     // people's names, logins, passwords
constexpr int kTextWidth = 254;    // subjects and free text

StoreField C(const char* name, int width) { return {name, 'C', width, 0}; }
StoreField N(const char* name, int width) { return {name, 'N', width, 0}; }
StoreField M(const char* name) { return {name, 'M', 10, 0}; }

std::vector<StoreTable> MakeTables() {
  std::vector<StoreTable> tables;

  tables.push_back(StoreTable{
      std::string(kMessagesTable),
      {N("ID", kIdWidth), C("INOUT", 3), N("STATUS", 4), N("TOREL", kFlagWidth),
       C("FLAGS", 4), C("TOID", kAddressWidth), C("FRID", kAddressWidth),
       C("FRNAME", kTextWidth), C("SUBJECT", kTextWidth),
       C("REPTOID", kAddressWidth), C("DTRECSTR", 48), C("DTCMPSTR", 48),
       C("FRMSYSTEM", 20), C("TOMSYSTEM", 20), C("TYPE", 10),
       N("RECEIPT", kFlagWidth), M("MESSAGE"), M("TRACE"), M("ATTACH"),
       M("TOREC")},
      {{"ID", "ID", ""},
       // Outgoing records with recipients still waiting, oldest first; a
       // record leaves the tag when outbound or local delivery finishes it.
       {"MAILOUT", "ID",
        "INOUT='Out' .AND. STATUS=1 .AND. TOREL<>0 .AND. .NOT. DELETED()"}}});

  tables.push_back(StoreTable{
      std::string(kDirecTable),
      {N("ID", kIdWidth), C("MUSERID", kAddressWidth),
       C("POPLOGIN", kNameWidth), C("MPASSWORD", kNameWidth),
       C("POPSERVER", kAddressWidth), C("FIRSTNAME", kNameWidth),
       C("LASTNAME", kNameWidth), C("CSCNAME", kAddressWidth), M("MMEMO"),
       C("FLAG", 1), N("CONALL", kFlagWidth), N("ISACTIVE", kFlagWidth),
       N("LOCALOK", kFlagWidth), C("MAILSYSTEM", 20), C("ORG", kTextWidth),
       C("DEPARTMENT", kTextWidth)},
      {{"DIREC_ID", "ID", ""},
       // Live mailboxes by address in any letter case.  The key is lower
       // case, the way addresses are nearly always written, so that a seek
       // with an address as it stands finds it in the usual case too.
       {"USERID", "LOWER(MUSERID)", ".NOT. DELETED()"}}});

  tables.push_back(StoreTable{
      std::string(kDomainTable),
      {C("DOMNAME", kAddressWidth), N("ISMX", kFlagWidth)},
      {{"domname", "LOWER(DOMNAME)", ""}}});

  tables.push_back(StoreTable{
      std::string(kCounterTable),
      {C(std::string(kCounterKeyField).c_str(), 20), N("ID", kIdWidth)},
      {{"CSIX", std::string(kCounterKeyField), ""}}});

  tables.push_back(StoreTable{
      std::string(kRulesTable),
      {N("OWNERID", kIdWidth), N("ORDER", 6), C("NAME", kNameWidth),
       C("ACTION", kNameWidth), C("ACTPAR1", kTextWidth),
       C("ACTPAR2", kTextWidth), C("ACTPAR3", kTextWidth)},
      {{"ORDER", "ORDER", ""}}});

  tables.push_back(StoreTable{
      std::string(kRuleCriteriaTable),
      {N("OWNERID", kIdWidth), C("NAME", kNameWidth), C("OBJECT", kNameWidth),
       C("ATTRIB", kTextWidth), C("CRITERIA", kNameWidth)},
      {}});

  return tables;
}

}  // namespace

const std::vector<StoreTable>& StoreTables() {
  static const std::vector<StoreTable> tables = MakeTables();
  return tables;
}

const StoreTable* FindStoreTable(std::string_view fileName) {
  std::string name(fileName);
  for (const StoreTable& t : StoreTables())
    if (strcasecmp(t.fileName.c_str(), name.c_str()) == 0) return &t;
  return nullptr;
}

}  // namespace qp
