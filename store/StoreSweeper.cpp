// The start-up sweep of the message store.
#include "store/StoreSweeper.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/ErrorLog.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "store/LocalDelivery.h"
#include "store/RecLines.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "store/StoreUpgrade.h"

namespace qp {

namespace fs = std::filesystem;

namespace {

// The identifier text of a file name: the message file's whole name, the
// attachment file's name before its first ".".  Empty when it is no
// identifier at all.
std::string IdentifierOf(std::string_view text) {
  if (!IsIdentifierText(text)) return {};
  return std::to_string(std::stoll(std::string(text)));
}

std::string AttachmentIdText(const std::string& storedName) {
  return storedName.substr(0, storedName.find('.'));
}

bool IsKeptAttachment(const std::string& name) {
  return AsciiIEquals(name, kKeptAttachFile);
}

// A plain file name: nothing that reaches out of its folder.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

bool RecordExists(TStoreTable& byId, const std::string& idText) {
  std::string key = IdentifierOf(idText);
  return !key.empty() && byId.Seek(key);
}

void RemoveFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a file that cannot be deleted stays
  if (ec) WriteLog(kLogISP, "Could not delete " + path.string() + ": " + ec.message());
}

// Moves an orphan into the set-aside folder under the same name, keeping
// what is there already.
void SetAside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder.parent_path(), fs::perms::owner_all, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  fs::path target = folder / path.filename();
  for (int n = 1; fs::exists(target, ec); ++n)
    target = folder / (path.filename().string() + "." + std::to_string(n));
  fs::rename(path, target, ec);
  if (ec)
    WriteLog(kLogISP, "Could not set aside " + path.string() + ": " + ec.message());
  else
    WriteLog(kLogISP, "Set aside " + path.string() + " in " + folder.string());
}

// Only the files directly in folder, last changed before cutoff, are
// checked; subfolders and their files are never touched, nor files that
// the servers wrote since the sweep began.  An orphan is deleted, or moved
// to setAside when that is given.
template <typename Keep>
void SweepFolder(const fs::path& folder, fs::file_time_type cutoff, const fs::path& setAside,
                 const std::atomic<bool>& stop, Keep keep) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !stop; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (it->last_write_time(typeError) > cutoff || typeError) continue;
    if (!keep(it->path().filename().string())) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) {
    if (stop) return;
    if (setAside.empty())
      RemoveFile(path);
    else
      SetAside(path, setAside / folder.filename());
  }
}

}  // namespace

fs::path OrphanFolder(const std::string& dataPath) { return fs::path(dataPath) / kOrphanFolder; }

void SweepOrphanFiles(const std::string& dataPath, fs::file_time_type cutoff, bool setAside,
                      const std::atomic<bool>& stop) {
  const fs::path aside = setAside ? OrphanFolder(dataPath) : fs::path();
  TStoreTable byId(dataPath, kMessagesTable);
  byId.SelectTag(kTagMessageId);
  SweepFolder(SpoolDirectory(dataPath), cutoff, aside, stop,
              [&](const std::string& name) { return RecordExists(byId, name); });
  SweepFolder(AttachDirectory(dataPath), cutoff, aside, stop, [&](const std::string& name) {
    return IsKeptAttachment(name) || RecordExists(byId, AttachmentIdText(name));
  });
}

std::vector<fs::path> OwnFilesOf(const TStoreTable& table, const std::string& dataPath) {
  const long id = table.Integer(col::msg::kId);
  const std::string ownId = std::to_string(id);
  std::vector<fs::path> files;
  for (const std::string& line : table.MemoLines(col::msg::kAttach)) {
    TAttInfo info;
    if (ParseAttachLine(line, info) != 0) continue;
    if (IsKeptAttachment(info.StoredName) || !IsPlainName(info.StoredName)) continue;
    // A file named for another record belongs to that record; if it has
    // none, the orphan walk of the next start removes it.
    if (IdentifierOf(AttachmentIdText(info.StoredName)) != ownId) continue;
    files.push_back(AttachmentFilePath(dataPath, info.StoredName));
  }
  files.push_back(MessageFilePath(dataPath, id));
  return files;
}

namespace {

void SweepFinishedRecords(const std::string& dataPath) {
  std::vector<fs::path> files;
  {
    TStoreTable table(dataPath, kMessagesTable);
    table.Query(SweeperQuery());
    for (bool on = table.First(); on; on = table.Next()) {
      const std::vector<fs::path> own = OwnFilesOf(table, dataPath);
      files.insert(files.end(), own.begin(), own.end());
      table.LockCurrent();
      table.MarkDeleted();
      table.Unlock();
    }
    // The marks are on disk before any file goes.
    table.Flush();
  }
  for (const fs::path& path : files) RemoveFile(path);
}

// Packs MESSAGES.DBF when it holds records marked deleted; a store with
// none is left alone, which at a million records saves most of a start.
void PackMessages(const std::string& dataPath) {
  {
    TStoreTable table(dataPath, kMessagesTable);
    table.Query(DeletedRecordsQuery());
    if (!table.First()) return;
  }
  TStoreTable table(dataPath, kMessagesTable, TStoreTable::Access::Exclusive);
  table.Pack();
}

// A copy that its owner deleted stands for its line in the list a delivery
// pass left: the list is finished before such copies are packed away, and
// while it cannot be, the table is not packed.
bool FinishDeliveryListBeforePack(const std::string& dataPath) {
  try {
    FinishDeliveryList(dataPath);
    return true;
  } catch (const std::exception&) {
    LogCaught(kLogISP, "The list of delivered lines");
    return false;
  }
}

void SweepRecords(const std::string& dataPath) {
  const bool packable = FinishDeliveryListBeforePack(dataPath);
  SweepFinishedRecords(dataPath);
  if (packable) PackMessages(dataPath);
}

void LogSweepEnd(const StoreCheck& check) {
  if (check.damaged)
    WriteLog(kLogISP, "Message Store Integrity could not be verified: the store was found damaged.");
  else
    WriteLog(kLogISP, "Message Store Integrity has been verified.");
}

}  // namespace

void SweepStore() {
  const std::string dataPath = GetDataPath();
  StoreCheck check = CheckAndUpgradeStore(dataPath);
  if (settings().Sweeper == 0) return;
  WriteLog(kLogISP, "Starting to verify Message Store Integrity...");
  const auto cutoff = fs::file_time_type::clock::now();
  std::atomic<bool> never{false};
  SweepOrphanFiles(dataPath, cutoff, check.recordsLost, never);
  SweepRecords(dataPath);
  LogSweepEnd(check);
}

TSweeper::TSweeper() : thread_([this] { Execute(); }) {}

TSweeper::~TSweeper() { WaitFor(); }

void TSweeper::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TSweeper::Execute() {
  try {
    SweepStore();
    succeeded_ = true;
  } catch (const std::exception& e) {
    WriteLog(kLogISP, std::string("Message Store Integrity could not be verified: ") + e.what());
  }
}

TOrphanWalk::~TOrphanWalk() {
  stop_ = true;
  Join(std::chrono::milliseconds::max());
}

void TOrphanWalk::Start(const std::string& dataPath, fs::file_time_type cutoff, StoreCheck check) {
  Join(std::chrono::milliseconds::max());
  stop_ = false;
  done_ = false;
  thread_ = std::thread([this, dataPath, cutoff, check] {
    try {
      SweepOrphanFiles(dataPath, cutoff, false, stop_);
      if (!stop_) LogSweepEnd(check);
    } catch (const std::exception& e) {
      WriteLog(kLogISP, std::string("Message Store Integrity could not be verified: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  });
}

void TOrphanWalk::Stop() { stop_ = true; }

bool TOrphanWalk::Join(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(mutex_);
    if (grace != std::chrono::milliseconds::max()) {
      if (!ended_.wait_for(lock, grace, [this] { return done_; })) return false;
    } else {
      ended_.wait(lock, [this] { return done_; });
    }
  }
  thread_.join();
  return true;
}

namespace {

TOrphanWalk& orphanWalk() {
  static TOrphanWalk walk;
  return walk;
}

}  // namespace

void RunStoreSweeper() {
  try {
    const std::string dataPath = GetDataPath();
    StoreCheck check = CheckAndUpgradeStore(dataPath);
    if (settings().Sweeper == 0) return;
    WriteLog(kLogISP, "Starting to verify Message Store Integrity...");
    const auto cutoff = fs::file_time_type::clock::now();
    if (check.recordsLost) {
      // The files of the lost records are set aside before anything else
      // may take their place.
      std::atomic<bool> never{false};
      SweepOrphanFiles(dataPath, cutoff, true, never);
      SweepRecords(dataPath);
      LogSweepEnd(check);
      return;
    }
    SweepRecords(dataPath);
    // The walk over every spool and attachment file costs in proportion to
    // the store; it runs beside the servers and leaves alone whatever they
    // write after cutoff.
    orphanWalk().Start(dataPath, cutoff, check);
  } catch (const std::exception& e) {
    WriteLog(kLogISP, std::string("Message Store Integrity could not be verified: ") + e.what());
  }
}

void StopStoreSweeper() { orphanWalk().Stop(); }

bool JoinStoreSweeper(std::chrono::milliseconds grace) { return orphanWalk().Join(grace); }

}  // namespace qp
