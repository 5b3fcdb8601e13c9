// Damage report and missing index tags at start-up.
#include "store/StoreUpgrade.h"

#include <vector>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "store/StoreLayout.h"
#include "store/StoreTable.h"

namespace qp {

namespace {

// The layout's tags that the open table lacks, in layout order; empty when it has them all.
std::vector<StoreTag> MissingTags(const TStoreTable& table, const StoreTable& layout) {
  std::vector<StoreTag> missing;
  for (const StoreTag& tag : layout.tags)
    if (!table.HasTag(tag.name)) missing.push_back(tag);
  return missing;
}

void AddTags(const std::string& dataPath, const StoreTable& layout,
             const std::vector<StoreTag>& tags) {
  try {
    // An exclusive open cannot succeed while another handle has the table open; the EStoreError
    // that results is caught below, so start-up goes on.
    TStoreTable table(dataPath, layout.fileName, TStoreTable::Access::Exclusive);
    table.AddTags(tags);
    for (const StoreTag& tag : tags)
      WriteLog(kLogISP, "Index tag " + tag.name + " added to " + layout.fileName);
  } catch (const EStoreError&) {
    LogCaught(kLogISP, "Index tags not added to " + layout.fileName + ", tried again at the next start");
  }
}

}  // namespace

StoreCheck CheckAndUpgradeStore(const std::string& dataPath) {
  StoreCheck check;
  for (const StoreTable& layout : StoreTables()) {
    // The shared handle lives only in the block below, so it is closed before AddTags opens the
    // same table exclusively.
    std::vector<StoreTag> missing;
    {
      TStoreTable table(dataPath, layout.fileName);
      const int damage = table.Damage();
      // Only damage4recovered set counts as a recovery; any other bit counts as damage.
      if ((damage & ~damage4recovered) != 0) {
        check.damaged = true;
        // Once any table is cut short, recordsLost stays true for the rest of the loop.
        check.recordsLost = check.recordsLost || (damage & damage4table) != 0;
        WriteLog(kLogISP, "Message Store damage found in " + layout.fileName + ": " + table.DamageText());
      } else if (damage != 0) {
        // The changes of a program that died, completed from the journals
        // (and the index built again from the table): nothing was lost.
        WriteLog(kLogISP, "Message Store recovered in " + layout.fileName + ": " + table.DamageText());
      }
      missing = MissingTags(table, layout);
    }
    if (!missing.empty()) AddTags(dataPath, layout, missing);
  }
  return check;
}

}  // namespace qp
