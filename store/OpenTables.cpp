// Store tables kept open across the copies of a batch.
#include "store/OpenTables.h"

#include "store/StoreTable.h"

namespace qp {

TOpenTables::TOpenTables(std::string dataPath) : dataPath_(std::move(dataPath)) {}

TOpenTables::~TOpenTables() = default;

TStoreTable& TOpenTables::Get(std::string_view fileName) {
  for (auto& [name, table] : tables_) {
    if (name != fileName) continue;
    table->SelectRecordOrder();
    return *table;
  }
  auto table = std::make_unique<TStoreTable>(dataPath_, fileName);
  tables_.emplace_back(std::string(fileName), std::move(table));
  return *tables_.back().second;
}

}  // namespace qp
