// Group commit of the SMTP server's outgoing records.
#include "store/OutgoingRecordWriter.h"

#include <memory>

#include "base/Exception.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"

namespace qp {
namespace {

// Lock tries 25 ms apart: other writers of the table (local delivery,
// outbound delivery, other processes) hold its locks only briefly.
constexpr int kLockAttempts = 200;

class FieldWriter {
 public:
  explicit FieldWriter(DATA4* data) : data_(data) {}
  void Text(const char* name, const std::string& value) {
    FIELD4* field = Field(name);
    if (f4type(field) == 'M')
      f4memoAssignN(field, value.data(), static_cast<unsigned>(value.size()));
    else
      f4assignN(field, value.data(), static_cast<unsigned>(value.size()));
  }
  void Integer(const char* name, int value) { f4assignInt(Field(name), value); }

 private:
  FIELD4* Field(const char* name) {
    FIELD4* field = d4field(data_, name);
    if (field == nullptr) throw Exception(std::string("Field ") + name + " does not exist.");
    return field;
  }
  DATA4* data_;
};

void AssignRecord(DATA4* data, const TOutgoingRecord& record) {
  FieldWriter fields(data);
  fields.Integer("ID", record.id);
  fields.Text("MESSAGE", record.message);
  fields.Text("TRACE", record.trace);
  fields.Text("SUBJECT", record.subject);
  fields.Text("DTRECSTR", record.dtrecstr);
  fields.Text("DTCMPSTR", record.dtcmpstr);
  fields.Integer("TOREL", 1);
  fields.Text("FRNAME", record.frname);
  fields.Text("FRID", record.frid);
  fields.Text("FRMSYSTEM", std::string(kMailSystemInternet));
  fields.Text("INOUT", std::string(kInOutOut));
  fields.Text("ATTACH", record.attach);
  fields.Text("TOREC", record.torec);
  fields.Text("FLAGS", record.flags);
  fields.Integer("STATUS", 1);
}

}  // namespace

void TOutgoingRecordWriter::HandleCloser::operator()(CODE4* code) const { code4initUndoP(code); }

DATA4* TOutgoingRecordWriter::OpenTable(const std::string& path) {
  if (table_ != nullptr && tablePath_ == path) return table_;
  CloseTable();
  code_.reset(code4initP());
  if (!code_) return nullptr;
  code4errOff(code_.get(), 1);
  code4lockAttemptsSingle(code_.get(), kLockAttempts);
  code4lockAttempts(code_.get(), kLockAttempts);
  table_ = d4open(code_.get(), path.c_str());
  tablePath_ = path;
  return table_;
}

void TOutgoingRecordWriter::CloseTable() {
  if (table_ != nullptr) d4close(table_);
  table_ = nullptr;
  code_.reset();
  tablePath_.clear();
}

void TOutgoingRecordWriter::Store(const std::string& dataPath, const TOutgoingRecord& record) {
  Pending mine{&dataPath, &record, {}};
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
    // Nobody waiting: the table is not held open while the server idles.
    if (queue_.empty()) CloseTable();
    for (Pending* pending : batch) pending->done = true;
    writing_ = false;
    committed_.notify_all();
  }
  if (!mine.error.empty()) throw Exception(mine.error);
}

void TOutgoingRecordWriter::WriteBatch(const std::vector<Pending*>& batch) {
  // Records of one data path are written on one handle with one flush; a
  // batch normally holds a single path.
  std::size_t first = 0;
  while (first < batch.size()) {
    const std::string& dataPath = *batch[first]->dataPath;
    std::size_t end = first;
    while (end < batch.size() && *batch[end]->dataPath == dataPath) ++end;
    std::string path = ResolveStorePath(dataPath, kMessagesTable).string();
    auto failAll = [&](const std::string& error) {
      for (std::size_t i = first; i < end; ++i)
        if (batch[i]->error.empty()) batch[i]->error = error;
    };
    DATA4* data = OpenTable(path);
    if (data == nullptr) {
      failAll("sError opening file: " + path);
    } else {
      for (std::size_t i = first; i < end; ++i) {
        try {
          d4appendStart(data, 0);
          d4blank(data);
          AssignRecord(data, *batch[i]->record);
          int rc = d4append(data);
          d4unlock(data);
          if (rc < 0) batch[i]->error = "sError writing file: " + path;
        } catch (const std::exception& e) {
          batch[i]->error = e.what();
        }
      }
      if (d4flush(data) < 0) {
        failAll("sError writing file: " + path);
        CloseTable();  // a fresh handle for the next batch
      }
    }
    first = end;
  }
}

}  // namespace qp
