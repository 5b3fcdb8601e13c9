// Incoming copies stored and made durable together.
#include "store/StoreBatch.h"

#include "base/Exception.h"
#include "store/DurableFile.h"
#include "store/StoreColumns.h"
#include "store/StoreError.h"
#include "store/StoreTable.h"

namespace qp {

TStoreBatch::TStoreBatch(std::string dataPath, int idBlock)
    : dataPath_(std::move(dataPath)), ids_(idBlock), tables_(dataPath_) {}

int TStoreBatch::NextId() {
  const int id = ids_.Next(dataPath_);
  if (id == 0) throw EStoreError("No message identifier could be taken from the counters.");
  return id;
}

bool TStoreBatch::CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  const bool copied = CopyFileUnsynced(from, to);
  filesWritten_ = filesWritten_ || copied;
  return copied;
}

void TStoreBatch::AddCopyRecord(TMessageRecord record) {
  pendingBytes_ += record.message.size() + record.trace.size() + record.attach.size();
  records_.push_back(std::move(record));
}

void TStoreBatch::Commit() {
  if (filesWritten_) {
    try {
      SyncFileSystem(dataPath_);
    } catch (const Exception& e) {
      throw EStoreError(e.message());
    }
    filesWritten_ = false;
  }
  if (records_.empty()) return;
  std::vector<TMessageRecord> records = std::move(records_);
  records_.clear();
  pendingBytes_ = 0;
  TStoreTable messages(dataPath_, kMessagesTable);
  using namespace col::msg;
  for (TMessageRecord& record : records) {
    messages.StartAppend();
    WriteMessageColumns(messages, record,
                        {kId, kInOut, kToId, kDtRecStr, kStatus, kFrId, kFrmSystem, kToMSystem,
                         kFrName, kSubject, kRepToId, kType, kMessage, kTrace, kAttach});
    record = TMessageRecord();  // the engine holds the texts now
    messages.AppendDeferred();
  }
  messages.Flush();
}

}  // namespace qp
