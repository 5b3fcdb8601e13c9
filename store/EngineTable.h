// One store table opened directly on the table engine, on an engine handle
// of its own, for the store routines that need record locks (storing a
// message, marking recipient lines, the sweep).
//
// The handle and the table are closed when the object goes away.  Field
// access is by name on the current record; a field the table lacks raises
// EStoreError, so a store made with another layout fails loudly instead of
// losing the value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/StoreError.h"
#include "platform/qelsrvdb/qelsrvdb.h"

namespace qp {

class TEngineTable {
 public:
  // Opens directory/fileName (letter case of the name does not matter).
  // exclusive: no other handle may have the table open (for packing).
  TEngineTable(const std::string& directory, std::string_view fileName,
               bool exclusive = false);
  ~TEngineTable();
  TEngineTable(const TEngineTable&) = delete;
  TEngineTable& operator=(const TEngineTable&) = delete;

  DATA4* data() const { return data_; }
  const std::string& path() const { return path_; }

  // Selects an index tag by name; raises when the table has none of it.
  void SelectTag(std::string_view tag);

  // Starts a filtered walk; raises when the expression is refused.
  void Query(const std::string& expression);
  bool First();  // true while on a record
  bool Next();
  bool AtEnd() const;

  // Seek on the selected tag: true on an exact match.
  bool Seek(const std::string& key);

  // Fields of the current record: character fields right-trimmed, memos
  // whole, numeric fields as integers.
  std::string Text(std::string_view field) const;
  long Integer(std::string_view field) const;
  std::vector<std::string> MemoLines(std::string_view field) const;
  void SetText(std::string_view field, std::string_view value);
  void SetInteger(std::string_view field, long value);

  // Locks the current record (reading it again under the lock); waits up
  // to about lockSeconds before it gives up with EStoreError.
  void LockCurrent(int lockSeconds = 10);
  // Writes the current record and everything written before to disk,
  // then releases the record locks of this table.
  void FlushAndUnlock();
  // Writes the current record and releases the locks without waiting for
  // the disk; Flush then makes everything written durable.
  void Unlock();
  void Flush();

  // A blank new record; Append writes it at the end of the table, flushes
  // it to disk and releases its lock.
  void StartAppend();
  void Append();

  void MarkDeleted();
  bool IsDeleted() const;
  long RecNo() const;

 private:
  FIELD4* Field(std::string_view name) const;
  [[noreturn]] void Fail(const std::string& what) const;

  CODE4* code_ = nullptr;
  DATA4* data_ = nullptr;
  RELATE4* relation_ = nullptr;
  std::string path_;
};

}  // namespace qp
