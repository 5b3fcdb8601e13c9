// Listing of a mailbox's new incoming records.
#include "store/MailboxListing.h"

#include "platform/AsciiText.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "store/StoreFiles.h"
#include "store/StoreColumns.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

// The key of a mailbox: its address without trailing blanks, lower-cased.
std::string lowered(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return AsciiLower(text);
}

}  // namespace

std::vector<TListedRecord> ListMailboxRecords(const std::string& dataPath,
                                              const std::string& address) {
  // The key records are matched against: the address with trailing blanks dropped and lower-cased,
  // so "Ann@X " and "ann@x" give the same key.
  const std::string owner = lowered(address);
  std::vector<TListedRecord> found;
  TStoreTable messages(dataPath, kMessagesTable);
  messages.Query(PopMailboxFillQuery(address));
  for (bool on = messages.First(); on; on = messages.Next()) {
    if (messages.IsDeleted()) continue;
    TListedRecord record{messages.Integer(col::msg::kId), messages.Text(col::msg::kToId)};
    // The query may return records of other addresses, so only a record whose TOID gives the same
    // key as address is listed.
    if (lowered(record.toid) == owner) found.push_back(std::move(record));
  }
  return found;
}

platform::TChangeStamp MailboxListingStamp(const std::string& dataPath) {
  platform::TChangeStamp stamp;
  // The stamp joins the files of MESSAGES.DBF with the spool folder, so a change to either one
  // gives a different stamp.
  d4stampFiles(ResolveStorePath(dataPath, kMessagesTable).c_str(), stamp);
  stamp.Add(SpoolDirectory(dataPath).string());
  return stamp;
}

}  // namespace qp
