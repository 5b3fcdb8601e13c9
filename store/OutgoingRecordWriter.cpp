// Group commit of the SMTP server's outgoing records.
#include "store/OutgoingRecordWriter.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "base/Exception.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

// Lock tries 25 ms apart: other writers of the table (local delivery,
// outbound delivery, other processes) hold its locks only briefly.
constexpr int kLockAttempts = 200;

// How long the table stays open after the last batch.
constexpr std::chrono::milliseconds kIdleClose{250};

void AssignRecord(TStoreTable& table, const TOutgoingRecord& given) {
  TMessageRecord record = given;
  record.torel = 1;
  record.status = 1;
  record.frmsystem = std::string(kMailSystemInternet);
  record.inout = std::string(kInOutOut);
  using namespace col::msg;
  WriteMessageColumns(table, record,
                      {kId, kMessage, kTrace, kSubject, kDtRecStr, kDtCmpStr, kToRel, kFrName,
                       kFrId, kFrmSystem, kInOut, kAttach, kToRec, kFlags, kStatus});
}

// "Error writing file: <path>", with the system's cause when there is one
// (a full disk reads "No space left on device").
std::string WriteErrorText(const std::string& path, int cause) {
  std::string text = "Error writing file: " + path;
  if (cause != 0) text += ": " + std::string(std::strerror(cause));
  return text;
}

}  // namespace

TOutgoingRecordWriter::TOutgoingRecordWriter() : closer_([this] { CloseWhenIdle(); }) {}

TOutgoingRecordWriter::~TOutgoingRecordWriter() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  idle_.notify_all();
  closer_.join();
  CloseTable();
}

void TOutgoingRecordWriter::CloseWhenIdle() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (writing_ || !table_) {
      idle_.wait(guard);
      continue;
    }
    const auto closeAt = lastBatch_ + kIdleClose;
    if (std::chrono::steady_clock::now() < closeAt) {
      idle_.wait_until(guard, closeAt);
      continue;
    }
    // Closing syncs and marks the index: no session waits for it.
    CloseTable();
  }
}

TStoreTable* TOutgoingRecordWriter::OpenTable(const std::string& dataPath) {
  if (table_ && tableDataPath_ == dataPath) return table_.get();
  CloseTable();
  try {
    table_ = std::make_unique<TStoreTable>(dataPath, kMessagesTable,
                                           TStoreTable::Access::Shared, kLockAttempts);
  } catch (const EStoreError&) {
    LogCaught(kLogISP, "Outgoing records");
    return nullptr;
  }
  tableDataPath_ = dataPath;
  return table_.get();
}

void TOutgoingRecordWriter::CloseTable() {
  table_.reset();
  tableDataPath_.clear();
}

void TOutgoingRecordWriter::Store(const std::string& dataPath, const TOutgoingRecord& record,
                                  const std::vector<TStoreTable::KeptFile>& kept) {
  Pending mine{&dataPath, &record, &kept, {}};
  std::unique_lock guard(lock_);
  queue_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      committed_.wait(guard);
      continue;
    }
    // No flush under way: this session writes what has gathered.
    writing_ = true;
    std::vector<Pending*> batch;
    batch.swap(queue_);
    guard.unlock();
    WriteBatch(batch);
    guard.lock();
    lastBatch_ = std::chrono::steady_clock::now();
    idle_.notify_all();
    for (Pending* pending : batch) pending->done = true;
    writing_ = false;
    committed_.notify_all();
  }
  if (!mine.error.empty()) throw Exception(mine.error);
}

void TOutgoingRecordWriter::WriteBatch(const std::vector<Pending*>& batch) {
  // Records of one data path are written on one handle with one sync; a
  // batch normally holds a single path.
  std::size_t first = 0;
  while (first < batch.size()) {
    const std::string& dataPath = *batch[first]->dataPath;
    std::size_t end = first;
    while (end < batch.size() && *batch[end]->dataPath == dataPath) ++end;
    // Named only in an error: resolving the name costs a look at the disk.
    auto path = [&dataPath] { return ResolveStorePath(dataPath, kMessagesTable).string(); };
    auto failAll = [&](const std::string& error) {
      for (std::size_t i = first; i < end; ++i)
        if (batch[i]->error.empty()) batch[i]->error = error;
    };
    TStoreTable* table = OpenTable(dataPath);
    if (table == nullptr) {
      failAll("Error opening file: " + path());
    } else {
      for (std::size_t i = first; i < end; ++i) {
        Pending& pending = *batch[i];
        try {
          table->StartAppend();
          AssignRecord(*table, *pending.record);
        } catch (const std::exception& e) {
          pending.error = e.what();
          continue;
        }
        try {
          table->AppendJournaled(*pending.kept);
        } catch (const EStoreError&) {
          int cause = errno;
          LogCaught(kLogISP, "Outgoing record " + std::to_string(pending.record->id));
          pending.error = WriteErrorText(path(), cause);
        }
      }
      try {
        table->SyncJournal();
      } catch (const EStoreError&) {
        int cause = errno;
        LogCaught(kLogISP, "Outgoing records");
        failAll(WriteErrorText(path(), cause));
        CloseTable();  // a fresh handle for the next batch
      }
    }
    first = end;
  }
}

}  // namespace qp
