// Listing of a mailbox's new incoming records, with a kept walk of the
// whole table for as long as the table has not changed.
#include "store/MailboxListing.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/AsciiText.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

// How long ago the table must have last changed for a walk to be kept.
// File times come from a clock that advances in ticks of a few
// milliseconds; a second is far beyond any tick.
constexpr std::chrono::milliseconds kSettledFor{1000};

using TableStamp = TMailboxListing::TableStamp;

bool stampOf(const std::string& path, TableStamp& stamp) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

std::int64_t nowNs() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The key of a mailbox: its address without trailing blanks, lower-cased.
std::string lowered(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return AsciiLower(text);
}

// Runs query on MESSAGES.DBF and hands each record's ID and TOID to take.
template <typename Take>
void walk(const std::string& dataPath, const std::string& query, Take take) {
  TStoreTable messages(dataPath, kMessagesTable);
  messages.Query(query);
  for (bool on = messages.First(); on; on = messages.Next()) {
    if (messages.IsDeleted()) continue;
    TMessageRecord record;
    ReadMessageColumns(messages, record, {col::msg::kId, col::msg::kToId});
    take(std::move(record));
  }
}

}  // namespace

std::vector<TMessageRecord> TMailboxListing::List(const std::string& dataPath,
                                                  const std::string& address) {
  const std::string owner = lowered(address);
  const std::string tablePath = ResolveStorePath(dataPath, kMessagesTable).string();
  TableStamp before;
  bool settled = stampOf(tablePath, before) &&
                 nowNs() - before.modifiedNs > std::chrono::nanoseconds(kSettledFor).count();
  if (!settled) {
    // Still changing: search for this mailbox alone, as each login would.
    std::vector<TMessageRecord> found;
    walk(dataPath, PopMailboxFillQuery(address), [&](TMessageRecord record) {
      if (lowered(record.toid) == owner) found.push_back(std::move(record));
    });
    return found;
  }

  std::lock_guard guard(lock_);
  if (!valid_ || tablePath_ != tablePath || !(stamp_ == before)) {
    valid_ = false;
    byMailbox_.clear();
    // Every new incoming record, whatever its mailbox: the mailbox fill
    // query without its mailbox term, which is the incoming queue's.
    walk(dataPath, IncomingQueueQuery(), [&](TMessageRecord record) {
      byMailbox_[lowered(record.toid)].push_back(std::move(record));
    });
    TableStamp after;
    // A change during the walk: the walk answers this login, but is not kept.
    valid_ = stampOf(tablePath, after) && after == before;
    tablePath_ = tablePath;
    stamp_ = before;
  }
  auto found = byMailbox_.find(owner);
  std::vector<TMessageRecord> result =
      found == byMailbox_.end() ? std::vector<TMessageRecord>{} : found->second;
  if (!valid_) byMailbox_.clear();
  return result;
}

std::vector<TMessageRecord> ListMailboxRecords(const std::string& dataPath,
                                               const std::string& address) {
  // The listing of this process.  It lives until the process exits, after
  // the host has joined every session that could still be listing.
  static TMailboxListing listing;
  return listing.List(dataPath, address);
}

}  // namespace qp
