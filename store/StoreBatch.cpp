// Incoming copies stored and made durable together.
#include "store/StoreBatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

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

TStoreBatch::~TStoreBatch() {
  // Copies never committed leave nothing behind.
  DropUnrecorded();
  for (const PendingRecord& pending : records_) RemoveWritten(pending.written);
}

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
  if (fs::equivalent(from, to, ec)) {
    // The caller's own file is the copy's: it goes with a record not written.
    Written(to);
    return true;
  }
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
  std::size_t started = 0;
  try {
    TStoreTable& messages = Messages();
    for (PendingRecord& pending : records) {
      messages.StartAppend();
      AssignCopyColumns(messages, pending.record);
      LetTextsGo(pending);  // the engine holds them now
      ++started;
      messages.AppendDeferred();
    }
    messages.Flush();
  } catch (const EStoreError&) {
    DropFilesOfUnwritten(records, started);
    throw;
  }
}

void TStoreBatch::CommitJournaled(std::vector<PendingRecord>& records, const AheadFile& ahead) {
  if (records.empty()) return;
  std::size_t started = 0;
  try {
    TStoreTable& messages = Messages();
    if (!ahead.path.empty()) {
      // The file it replaces may name what an earlier batch left
      // unfinished: it goes only once the new one is whole.
      ReplaceFileDurably(fs::path(dataPath_) / ahead.path, ahead.bytes);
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
      ++started;
      messages.AppendJournaled(kept);
      LetTextsGo(pending);
      if (++grouped % kJournaledChangesPerEntry != 0) continue;
      group->End();
      group.reset();
    }
    if (group) group->End();
    messages.SyncJournal();
  } catch (const EStoreError&) {
    DropFilesOfUnwritten(records, started);
    throw;
  }
}

void TStoreBatch::LetTextsGo(PendingRecord& pending) noexcept {
  const int id = pending.record.id;
  pending.record = TMessageRecord();
  pending.record.id = id;
  pending.kept.clear();
}

void TStoreBatch::DropFilesOfUnwritten(std::vector<PendingRecord>& records, std::size_t started) noexcept {
  // The records whose append never started are in no table.
  for (std::size_t i = started; i < records.size(); ++i) RemoveWritten(records[i].written);
  records.resize(started);
  // The handle goes first: it may hold changes never made durable, and
  // closing it is its last chance to make them so.  Which records are in
  // the table is then what a fresh look finds (an append can fail after
  // its record is in the table; a replay of the journal cuts off the
  // records whose entry was never written).
  try {
    messages_.reset();
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Closing " + std::string(kMessagesTable) + " after a failed commit");
  }
  if (records.empty()) return;
  // The table is read from its end, where the records went; an index
  // entry may be what failed.
  std::set<int> found;
  try {
    TStoreTable messages(dataPath_, kMessagesTable);
    std::set<int> sought;
    for (const PendingRecord& pending : records)
      if (!pending.written.empty()) sought.insert(pending.record.id);
    for (long n = messages.RecordCount(); n >= 1 && found.size() < sought.size(); --n) {
      messages.Go(n);
      const int id = static_cast<int>(messages.Integer(col::msg::kId));
      if (sought.count(id)) found.insert(id);
    }
  } catch (const std::exception&) {
    // Unknown: every file stays (a record may name it) for the sweeper.
    LogCaught(kLogISP, "Looking for the copies of a failed commit");
    return;
  }
  for (const PendingRecord& pending : records)
    if (!found.count(pending.record.id)) RemoveWritten(pending.written);
  if (found.empty()) return;
  try {
    // Their files were written without a sync: they are made durable now,
    // as the records are.
    SyncFileSystem(dataPath_);
  } catch (const std::exception&) {
    LogCaught(kLogISP, "The files of the copies of a failed commit");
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
