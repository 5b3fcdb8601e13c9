// Queries domain.dbf by DOMNAME through the table component.
#include "applet/DomainFlag.h"

#include "base/CBTable.h"

namespace qp {
namespace {

constexpr const char* kDomainTable = "domain.dbf";

// Opens domain.dbf on domain's record, appending the record when missing;
// returns true when it was appended.
bool openOnDomain(TCBTable& table, const std::string& dataPath, const std::string& domain) {
  if (domain.find('\'') != std::string::npos)
    throw ECBTableError("A domain name cannot hold a quote: " + domain);
  table.SetDatabase(dataPath);
  table.SetTableName(kDomainTable);
  table.SetActive(true);
  table.SetQuery("DOMNAME='" + domain + "'");
  table.ExecQuery();
  table.First();
  if (!table.Eof()) return false;
  table.Append();
  table.SetFieldString("DOMNAME", domain);
  table.SetFieldInteger("ISMX", 0);
  table.Post();
  return true;
}

}  // namespace

bool LoadDomainIsMX(const std::string& dataPath, const std::string& domain) {
  TCBTable table;
  if (openOnDomain(table, dataPath, domain)) return false;
  return table.FieldAsInteger("ISMX") == 1;
}

void SetDomainIsMX(const std::string& dataPath, const std::string& domain, bool isMX) {
  TCBTable table;
  openOnDomain(table, dataPath, domain);
  table.SetFieldInteger("ISMX", isMX ? 1 : 0);
  table.Post();
}

}  // namespace qp
