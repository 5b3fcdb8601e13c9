// Store tables kept open across the copies of a batch.
#include "store/OpenTables.h"

#include <filesystem>

#include "store/StoreFiles.h"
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

platform::TChangeStamp TOpenTables::Stamp(std::initializer_list<std::string_view> fileNames) {
  platform::TChangeStamp stamp;
  // Every change of a table writes its record to the table file.  A table
  // not found is looked for again the next time.
  for (std::string_view fileName : fileNames) {
    const auto known = tableFiles_.find(fileName);
    if (known != tableFiles_.end()) {
      stamp.Add(known->second);
      continue;
    }
    const std::string path = ResolveStorePath(dataPath_, fileName).string();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) tableFiles_.emplace(std::string(fileName), path);
    stamp.Add(path);
  }
  return stamp;
}

std::shared_ptr<const void> TOpenTables::Kept(const std::string& key, const platform::TChangeStamp& now) const {
  const auto found = kept_.find(key);
  if (found == kept_.end() || !found->second.stamp.SameFiles(now)) return nullptr;
  return found->second.value;
}

void TOpenTables::Keep(const std::string& key, const platform::TChangeStamp& before,
                       std::shared_ptr<const void> value) {
  if (!before.Settled()) {
    kept_.erase(key);
    return;
  }
  kept_[key] = {before, std::move(value)};
}

}  // namespace qp
