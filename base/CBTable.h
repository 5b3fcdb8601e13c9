// TCBTable: one open xBase table through which most of the system reads
// and writes the store.
//
// A component holds its own engine handle (4 lock attempts, no engine
// messages), one open table, an optional index tag, an optional filter
// query that then drives First/Next/Eof, the key of the last Seek (which
// makes Next a SeekNext), and a pending new record between Append and Post.
// Fields are read and assigned by name on the current record.  ID hands out
// the next identifier for DIREC.DBF and MESSAGES.DBF from the counters in
// the same directory.
//
// Every failure raises ECBTableError with the component's own message
// text.  An instance is used by one thread at a time; other threads and
// processes open the same tables through instances of their own, and the
// engine's record locks are the only coordination.
#pragma once

#include <string>

#include "base/Exception.h"
#include "platform/qelsrvdb/qelsrvdb.h"

namespace qp {

// The exception family of the table component.
class ECBTableError : public Exception {
 public:
  using Exception::Exception;
};

class TCBTable {
 public:
  TCBTable();
  ~TCBTable();
  TCBTable(const TCBTable&) = delete;
  TCBTable& operator=(const TCBTable&) = delete;

  // --- properties ---------------------------------------------------------
  bool Active() const { return data_ != nullptr; }
  void SetActive(bool active);

  const std::string& Database() const { return database_; }
  void SetDatabase(const std::string& directory) { database_ = directory; }

  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);

  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& name);

  // A read-only component refuses every write (field assignments, Append,
  // Delete, Pack) with ECBTableError; reading, seeking and queries work as
  // usual.  The engine opens the table the same way either way.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // The filter text; setting it does not run it (ExecQuery does).
  const std::string& Query() const { return query_; }
  void SetQuery(const std::string& query) { query_ = query; }

  // Number of records, deleted ones included.
  int GetCount();
  int Count() { return GetCount(); }

  // The next identifier for a new record of DIREC.DBF or MESSAGES.DBF; 0
  // when the counter table cannot be opened or its record is locked.
  int GetID();
  int ID() { return GetID(); }

  // --- methods -------------------------------------------------------------
  void SetIndex(const std::string& name);
  void First();
  bool Eof();
  void Next();
  bool Seek(const std::string& key);
  void SeekNext();

  std::string FieldAsString(const std::string& name);
  int FieldAsInteger(const std::string& name);
  void SetFieldString(const std::string& name, const std::string& value);
  void SetFieldInteger(const std::string& name, int value);

  void Append();
  void Post();
  void Edit() {}  // fields are assigned in place
  void Delete();
  bool IsDeleted();

  void ExecQuery();
  void Pack();

  // The applet's two additions.
  void GoToRec(int recNo);
  void Close() { SetActive(false); }

 private:
  void Open();
  void CloseTable();
  void FreeRelation();
  void RenewHandle();
  void CloseAfterTagError(const std::string& message);
  FIELD4* FieldOrThrow(const std::string& name);
  FIELD4* NumericFieldOrThrow(const std::string& name);
  DATA4* RequireData();
  void RequireWritable() const;
  std::string TablePath() const;

  CODE4* code_ = nullptr;
  DATA4* data_ = nullptr;
  TAG4* tag_ = nullptr;
  RELATE4* relation_ = nullptr;
  bool queryDrives_ = false;
  std::string openPath_;
  std::string seekKey_;
  bool haveSeekKey_ = false;
  bool nonePending_ = true;

  std::string database_;
  std::string tableName_;
  std::string indexName_;
  std::string query_;
  bool readOnly_ = false;
};

}  // namespace qp
