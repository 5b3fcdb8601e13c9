// Listing of a mailbox's new incoming records, with a kept walk of the
// whole table for as long as the table has not changed.
#include "store/MailboxListing.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "base/CBTable.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreQueries.h"

namespace qp {
namespace {

// How long ago the table must have last changed for a walk to be kept.
// File times come from a clock that advances in ticks of a few
// milliseconds; a second is far beyond any tick.
constexpr std::chrono::milliseconds kSettledFor{1000};

// Every new incoming record, whatever its mailbox (the mailbox fill query
// without its mailbox term).
constexpr const char* kAllNewIncoming = "InOut='In' .AND. Status=0 .AND. .NOT. DELETED()";

struct TableStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modifiedNs = 0;
  bool operator==(const TableStamp&) const = default;
};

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

std::string lowered(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Runs query on MESSAGES.DBF and hands each record's ID and TOID to take.
template <typename Take>
void walk(const std::string& dataPath, const std::string& query, Take take) {
  TCBTable messages;
  messages.SetDatabase(dataPath);
  messages.SetTableName(std::string(kMessagesTable));
  messages.SetReadOnly(true);
  messages.SetActive(true);
  messages.SetQuery(query);
  messages.ExecQuery();
  for (messages.First(); !messages.Eof(); messages.Next()) {
    if (messages.IsDeleted()) continue;
    take(TListedRecord{trimmed(messages.FieldAsString("ID")), messages.FieldAsString("TOID")});
  }
}

// The kept walk.  Never destroyed: detached sessions may use it while the
// process exits.
struct KeptWalk {
  std::mutex lock;
  std::string tablePath;
  TableStamp stamp;
  bool valid = false;
  std::map<std::string, std::vector<TListedRecord>> byMailbox;  // lowered TOID
};

KeptWalk& kept() {
  static auto* instance = new KeptWalk;
  return *instance;
}

}  // namespace

std::vector<TListedRecord> ListMailboxRecords(const std::string& dataPath,
                                              const std::string& address) {
  const std::string owner = lowered(address);
  const std::string tablePath = ResolveStorePath(dataPath, kMessagesTable).string();
  TableStamp before;
  bool settled = stampOf(tablePath, before) &&
                 nowNs() - before.modifiedNs > std::chrono::nanoseconds(kSettledFor).count();
  if (!settled) {
    // Still changing: search for this mailbox alone, as each login would.
    std::vector<TListedRecord> found;
    walk(dataPath, PopMailboxFillQuery(address), [&](TListedRecord record) {
      if (lowered(record.toid) == owner) found.push_back(std::move(record));
    });
    return found;
  }

  KeptWalk& cache = kept();
  std::lock_guard guard(cache.lock);
  if (!cache.valid || cache.tablePath != tablePath || !(cache.stamp == before)) {
    cache.valid = false;
    cache.byMailbox.clear();
    walk(dataPath, kAllNewIncoming, [&](TListedRecord record) {
      cache.byMailbox[lowered(record.toid)].push_back(std::move(record));
    });
    TableStamp after;
    // A change during the walk: the walk answers this login, but is not kept.
    cache.valid = stampOf(tablePath, after) && after == before;
    cache.tablePath = tablePath;
    cache.stamp = before;
  }
  auto found = cache.byMailbox.find(owner);
  std::vector<TListedRecord> result =
      found == cache.byMailbox.end() ? std::vector<TListedRecord>{} : found->second;
  if (!cache.valid) cache.byMailbox.clear();
  return result;
}

}  // namespace qp
