// Incoming copies stored and made durable together.
#include "store/StoreBatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/ErrorLog.h"
#include "base/Exception.h"
#include "base/LogWriter.h"
#include "platform/FullDisk.h"
#include "store/DurableFile.h"
#include "store/StoreColumns.h"
#include "store/StoreError.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreTable.h"

namespace qp {

namespace fs = std::filesystem;

TStoreBatch::TStoreBatch(std::string dataPath, int idBlock, Commits commits)
    : dataPath_(std::move(dataPath)), ids_(idBlock), tables_(dataPath_), commits_(commits) {}

TStoreBatch::~TStoreBatch() = default;

namespace {

// Removes files written for records that were never written.
void RemoveWritten(const std::vector<fs::path>& files) noexcept {
  for (const fs::path& file : files) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) WriteLog(kLogISP, "Could not delete " + file.string() + ": " + ec.message());
  }
}

}  // namespace

void TStoreBatch::Written(const fs::path& to) { writtenForNext_.push_back(to); }

void TStoreBatch::DropUnrecorded() noexcept {
  RemoveWritten(writtenForNext_);
  writtenForNext_.clear();
  keptForNext_.clear();
}

fs::path TStoreBatch::MessageFile(std::int64_t id) {
  if (spool_.empty()) spool_ = SpoolDirectory(dataPath_);
  return spool_ / MessageFileName(id);
}

int TStoreBatch::NextId() {
  const int id = ids_.Next(dataPath_);
  if (id == 0) throw EStoreError("No message identifier could be taken from the counters.");
  return id;
}

std::shared_ptr<const std::string> TStoreBatch::KeepableBytes(const fs::path& from,
                                                             const fs::path& to) {
  const fs::path relative = to.lexically_relative(dataPath_);
  if (relative.empty() || *relative.begin() == "..") return nullptr;
  if (from == lastSource_ && lastBytes_) return lastBytes_;
  std::optional<std::string> bytes = ReadFileUpTo(from, kJournaledFileBytes);
  if (!bytes) return nullptr;
  pendingBytes_ += bytes->size();
  lastSource_ = from;
  lastBytes_ = std::make_shared<const std::string>(std::move(*bytes));
  return lastBytes_;
}

bool TStoreBatch::LinkStoreFile(const fs::path& from, const fs::path& to, bool& same) {
  same = false;
  const fs::path relative = from.lexically_relative(dataPath_);
  if (relative.empty() || *relative.begin() == "..") return false;
  if (platform::DiskLink(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EEXIST) return false;
  std::error_code ec;
  same = fs::equivalent(from, to, ec);
  if (same) return false;
  // A name left by a pass that died is no copy of ours: it goes, and so no
  // write ever reaches a file it may share.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return false;
  return platform::DiskLink(from.c_str(), to.c_str()) == 0;
}

bool TStoreBatch::CopyFile(const fs::path& from, const fs::path& to) {
  if (commits_ == Commits::Journaled) {
    if (auto bytes = KeepableBytes(from, to)) {
      bool same = false;
      if (!LinkStoreFile(from, to, same)) {
        if (same) return true;
        std::error_code ec;
        if (fs::equivalent(from, to, ec)) return true;
        WriteFileUnsynced(to, *bytes);
      }
      Written(to);
      keptForNext_.push_back({to.lexically_relative(dataPath_).string(), std::move(bytes)});
      return true;
    }
    // Too large for the journal (or outside the store): durable on its own.
    std::error_code ec;
    if (fs::equivalent(from, to, ec)) return true;
    const bool copied = CopyFileDurably(from, to);
    if (copied) Written(to);
    return copied;
  }
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return true;
  const bool copied = CopyFileUnsynced(from, to);
  if (copied) Written(to);
  filesWritten_ = filesWritten_ || copied;
  return copied;
}

void TStoreBatch::AddCopyRecord(TMessageRecord record) {
  pendingBytes_ += record.message.size() + record.trace.size() + record.attach.size();
  records_.push_back({std::move(record), std::move(keptForNext_), std::move(writtenForNext_)});
  keptForNext_.clear();
  writtenForNext_.clear();
}

TStoreTable& TStoreBatch::Messages() {
  if (!messages_) messages_ = std::make_unique<TStoreTable>(dataPath_, kMessagesTable);
  return *messages_;
}

namespace {

void AssignCopyColumns(TStoreTable& messages, const TMessageRecord& record) {
  using namespace col::msg;
  WriteMessageColumns(messages, record,
                      {kId, kInOut, kToId, kDtRecStr, kStatus, kFrId, kFrmSystem, kToMSystem,
                       kFrName, kSubject, kRepToId, kType, kMessage, kTrace, kAttach});
}

}  // namespace

void TStoreBatch::CommitSynced(Taken& taken) {
  if (taken.filesWritten) {
    try {
      SyncFileSystem(dataPath_);
    } catch (const Exception& e) {
      for (const PendingRecord& pending : taken.records) RemoveWritten(pending.written);
      throw EStoreError(e.message());
    }
  }
  std::vector<PendingRecord>& records = taken.records;
  if (records.empty()) return;
  TStoreTable& messages = Messages();
  for (PendingRecord& pending : records) {
    messages.StartAppend();
    AssignCopyColumns(messages, pending.record);
    pending = PendingRecord();  // the engine holds the texts now
    messages.AppendDeferred();
  }
  messages.Flush();
}

void TStoreBatch::CommitJournaled(std::vector<PendingRecord>& records, const AheadFile& ahead) {
  if (records.empty()) return;
  TStoreTable& messages = Messages();
  try {
    if (!ahead.path.empty()) {
      WriteFileUnsynced(fs::path(dataPath_) / ahead.path, ahead.bytes);
      messages.JournalFiles({{ahead.path, ahead.bytes}});
    }
    // The records go into the journal a group of them to an entry.
    std::optional<TJournalGroup> group;
    int grouped = 0;
    for (PendingRecord& pending : records) {
      std::vector<TStoreTable::KeptFile> kept;
      for (const KeptCopy& file : pending.kept) kept.push_back({file.path, *file.bytes});
      if (!group) group.emplace(messages);
      messages.StartAppend();
      AssignCopyColumns(messages, pending.record);
      messages.AppendJournaled(kept);
      pending = PendingRecord();
      if (++grouped % kJournaledChangesPerEntry != 0) continue;
      group->End();
      group.reset();
    }
    if (group) group->End();
    messages.SyncJournal();
  } catch (const EStoreError&) {
    // The records not written leave no files behind (the ones written are
    // emptied as they go and keep theirs: they are in the table).  An
    // append can fail after its record is in the table (its index entry
    // found no room): that record keeps its files too.
    KeepFilesOfLanded(records);
    for (const PendingRecord& pending : records) RemoveWritten(pending.written);
    // A fresh handle for the next batch: this one may hold entries that
    // were never synced.
    messages_.reset();
    throw;
  }
}

void TStoreBatch::KeepFilesOfLanded(std::vector<PendingRecord>& records) noexcept {
  // The first record not emptied is the one whose append failed, if any
  // did; it is in the table when it is the table's last record.
  auto failed = std::find_if(records.begin(), records.end(),
                             [](const PendingRecord& pending) { return pending.record.id != 0; });
  if (failed == records.end()) return;
  try {
    TStoreTable& messages = Messages();
    const long last = messages.RecordCount();
    if (last < 1) return;
    messages.Go(last);
    if (messages.Integer(col::msg::kId) != failed->record.id) return;
    failed->written.clear();
    // Its files were written without a sync: they are made durable now,
    // as the record is.
    SyncFileSystem(dataPath_);
  } catch (const std::exception&) {
    LogCaught(kLogISP, "The files of copy " + std::to_string(failed->record.id));
  }
}

TStoreBatch::Taken TStoreBatch::TakePending() {
  Taken taken;
  taken.records = std::move(records_);
  taken.filesWritten = filesWritten_;
  records_.clear();
  filesWritten_ = false;
  pendingBytes_ = 0;
  lastSource_.clear();
  lastBytes_.reset();
  return taken;
}

void TStoreBatch::CommitTaken(Taken taken) {
  if (commits_ == Commits::Journaled) CommitJournaled(taken.records, taken.ahead);
  else CommitSynced(taken);
}

void TStoreBatch::Commit() { CommitTaken(TakePending()); }

}  // namespace qp
