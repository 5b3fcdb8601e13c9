// TCBTable over the table engine: open, tag, query, seek, fields, append,
// delete, pack and the next record identifier.
#include "base/CBTable.h"


#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "platform/AsciiText.h"
#include "platform/DebugOutput.h"

namespace qp {

namespace {

// Each of these texts becomes the message of an ECBTableError raised below. kNoHandle is used when
// the engine handle is null. kNoDatabase is used when no directory can be found for the table.
// kNotInitialized is used when no table is open or no relation could be made.
constexpr const char* kNoHandle = "Error initializing Database handle.";
constexpr const char* kNoDatabase = "Database property must be filled.";
constexpr const char* kNotInitialized =
    "Error accessing the data. Database not initialized.";

// A name of "/" (or "\") stands for no name.
bool IsBareSeparator(const std::string& name) {
  // SetTableName uses this so that a name made of one separator clears the table name instead of
  // being looked up as a file.
  return name == "/" || name == "\\";
}

// DirectoryOf("/data/DIREC.DBF") gives "/data" and FileNameOf gives "DIREC.DBF". A name with no
// separator gives an empty directory.
std::string DirectoryOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string FileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Only '/' counts here, so a backslash stays part of the file name.
bool ContainsSeparator(const std::string& name) {
  return name.find('/') != std::string::npos;
}

// An existing file whose name matches without regard to letter case.
bool TableFileExists(const std::string& path) {
  // The error code keeps the filesystem calls from throwing, so any failure just reads as no file.
  std::error_code ec;
  std::filesystem::path p(path);
  // An exact match is tried first. The scan below runs only when it fails, so "direc.dbf" still
  // finds "DIREC.DBF".
  if (std::filesystem::is_regular_file(p, ec)) return true;
  std::filesystem::path dir = p.parent_path();
  // A bare file name is looked up in the current directory.
  if (dir.empty()) dir = ".";
  std::string wanted = p.filename().string();
  // The loop ends at the first iteration error, so a directory that cannot be read gives false.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (AsciiIEquals(it->path().filename().string(), wanted) &&
        it->is_regular_file(ec))
      return true;
  }
  return false;
}

// Null gives an empty string, and only spaces are stripped: "ABC  " gives "ABC".
std::string TrimRight(const char* text) {
  std::string s = text != nullptr ? text : "";
  size_t end = s.find_last_not_of(' ');
  // For all-space text find_last_not_of gives npos, and the whole string is erased.
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

}  // namespace

// If code4initP fails the object keeps a null handle, and later Open and Pack throw kNoHandle.
TCBTable::TCBTable() {
  RenewHandle();
  platform::OutputDebugString("Creating cbtable.\r\n");
}

// The relation is built on the table's data, so it is freed before the table closes. The engine
// handle is undone last.
TCBTable::~TCBTable() {
  if (Active()) {
    FreeRelation();
    CloseTable();
  }
  if (code_ != nullptr) code4initUndoP(code_);
  platform::OutputDebugString("cbtable destroyed.\r\n");
}

// The table, tag and relation pointers belong to the handle being undone and must not be used with
// the new one. queryDrives_ is reset with them.
void TCBTable::RenewHandle() {
  if (code_ != nullptr) code4initUndoP(code_);
  data_ = nullptr;
  tag_ = nullptr;
  relation_ = nullptr;
  queryDrives_ = false;
  code_ = code4initP();
  // On failure no lock or error settings are applied, and the handle stays null.
  if (code_ == nullptr) return;
  code4lockAttemptsSingle(code_, 4);
  code4lockAttempts(code_, 4);
  code4errOff(code_, 1);
}

// JoinPath adds one '/' only when neither side has one: "/data" and "DIREC.DBF" give
// "/data/DIREC.DBF".
std::string TCBTable::TablePath() const { return JoinPath(database_, tableName_); }

// Trailing separators on the directory are stripped, then the directory and name are resolved.
// Example: with no directory, "/data/direc.dbf" (existing) leaves database_ "/data" and tableName_
// "direc.dbf".
void TCBTable::SetTableName(const std::string& value) {
  std::string name = IsBareSeparator(value) ? std::string() : value;
  database_ = StripBackslash(database_);
  if (database_ == "/") database_.clear();
  // A name that is itself a path to an existing file wins over the set directory, unless
  // directory/name also exists. Clearing database_ sends it to the split below.
  if (!name.empty() && ContainsSeparator(name) && TableFileExists(name) &&
      !TableFileExists(JoinPath(database_, name)))
    database_.clear();
  if (database_.empty() && !name.empty()) {
    // With no directory, the name alone must reach an existing file, or there is no directory to
    // take from it.
    if (!TableFileExists(name)) throw ECBTableError(kNoDatabase);
    database_ = DirectoryOf(name);
    name = FileNameOf(name);
  }
  // An empty name with no directory also ends here, so a name can be cleared only while a
  // directory is set.
  if (database_.empty()) throw ECBTableError(kNoDatabase);
  // Setting the current name again skips the existence check. A failed check clears the old name
  // before throwing.
  if (!name.empty() && name != tableName_ &&
      !TableFileExists(JoinPath(database_, name))) {
    tableName_.clear();
    throw ECBTableError(database_ + "/" + name + " does not exist.");
  }
  tableName_ = name;
}

// Turning on an open table does nothing. Turning off also forgets the query text, the index name
// and the seek key, so a reopened table starts with no tag, no filter and plain walking.
void TCBTable::SetActive(bool active) {
  if (active) {
    if (!Active()) Open();
    return;
  }
  if (!Active()) return;
  FreeRelation();
  CloseTable();
  query_.clear();
  indexName_.clear();
  seekKey_.clear();
  haveSeekKey_ = false;
}

void TCBTable::Open() {
  if (code_ == nullptr) throw ECBTableError(kNoHandle);
  // A full path in TableName is split into directory and file name first.
  if (ContainsSeparator(tableName_)) {
    std::string full = database_.empty() ? tableName_ : JoinPath(database_, tableName_);
    // If directory/name does not exist, tableName_ is taken as a full path by itself.
    if (database_.empty() || !TableFileExists(full)) full = tableName_;
    database_ = DirectoryOf(full);
    tableName_ = FileNameOf(full);
  }
  std::string path = TablePath();
  // openPath_ keeps the path actually opened. Error texts and Pack use it even if the properties
  // change later.
  data_ = d4open(code_, path.c_str());
  if (data_ == nullptr) throw ECBTableError("sError opening file: " + path);
  openPath_ = path;
  // A relation from an earlier table cannot drive this one. SetIndex may close the table again and
  // throw when the stored tag is missing.
  FreeRelation();
  tag_ = nullptr;
  if (!indexName_.empty()) SetIndex(indexName_);
  // No record is pending right after opening, so Post only flushes until Append is called.
  nonePending_ = true;
}

void TCBTable::CloseTable() {
  if (data_ != nullptr) d4close(data_);
  data_ = nullptr;
  tag_ = nullptr;
  openPath_.clear();
}

void TCBTable::FreeRelation() {
  // queryDrives_ falls with the relation, so First, Eof and Next go back to walking the table
  // itself.
  if (relation_ != nullptr) relate4free(relation_, 0);
  relation_ = nullptr;
  queryDrives_ = false;
}

// The name is kept while the table is closed, so Open selects it later.
void TCBTable::SetIndexName(const std::string& name) {
  indexName_ = name;
  if (Active()) SetIndex(name);
}

// A bad tag leaves the component closed with a fresh engine handle. The caller must set Active
// again after catching the exception.
void TCBTable::CloseAfterTagError(const std::string& message) {
  FreeRelation();
  CloseTable();
  RenewHandle();
  throw ECBTableError(message);
}

void TCBTable::SetIndex(const std::string& name) {
  // An empty name leaves the current tag in place.
  if (name.empty()) return;
  if (!Active())
    throw ECBTableError("Can not change an index when the table is not active.");
  TAG4* tag = d4tag(data_, name.c_str());
  if (tag == nullptr) CloseAfterTagError("Tag: " + name + " does not exist.");
  if (d4tagSelect(data_, tag) < 0) CloseAfterTagError("Error opening tag: " + name);
  tag_ = tag;
}

void TCBTable::First() {
  if (!Active()) return;
  // A walk from the top ends a run of Seek/Next over one key.
  haveSeekKey_ = false;
  seekKey_.clear();
  // After ExecQuery the walk starts at the relation's top, so only matching records are visited.
  if (queryDrives_) {
    relate4top(relation_);
    return;
  }
  d4top(data_);
}

bool TCBTable::Eof() {
  // A closed table reads as at end, so a First/Eof/Next loop on it runs no iterations.
  if (!Active()) return true;
  // After a Seek the table's own position counts even while a query drives, because Seek and
  // SeekNext move the data and not the relation.
  if (queryDrives_ && !haveSeekKey_) return relate4eof(relation_) != 0;
  return d4eof(data_) != 0;
}

void TCBTable::Next() {
  if (!Active()) return;
  if (haveSeekKey_) {
    SeekNext();
    return;
  }
  if (queryDrives_) {
    relate4skip(relation_, 1);
    return;
  }
  d4skip(data_, 1);
}

bool TCBTable::Seek(const std::string& key) {
  // Without a tag there is no index to seek in. The key is not stored, and Next keeps its earlier
  // mode.
  if (!Active() || tag_ == nullptr) return false;
  // The key is stored before seeking, so even a failed Seek puts Next into SeekNext mode. Moving
  // to end of file makes Eof true.
  seekKey_ = key;
  haveSeekKey_ = true;
  if (d4seek(data_, key.c_str()) == r4success) return true;
  d4goEof(data_);
  return false;
}

void TCBTable::SeekNext() {
  if (!Active() || !haveSeekKey_) return;
  // When no further record has the key, the table goes to end of file, which ends a Seek/Next/Eof
  // loop.
  if (d4seekNext(data_, seekKey_.c_str()) != r4success) d4goEof(data_);
}

// Every field and record access goes through this, so a closed table raises kNotInitialized
// instead of using a null pointer.
DATA4* TCBTable::RequireData() {
  if (!Active()) throw ECBTableError(kNotInitialized);
  return data_;
}

FIELD4* TCBTable::FieldOrThrow(const std::string& name) {
  if (name.empty()) throw ECBTableError("Can not get value of a field with no name!.");
  FIELD4* field = d4field(RequireData(), name.c_str());
  if (field == nullptr) throw ECBTableError("Field " + name + " does not exist.");
  return field;
}

// Only type 'N' fields are accepted, so a character field holding digits is refused.
FIELD4* TCBTable::NumericFieldOrThrow(const std::string& name) {
  FIELD4* field = FieldOrThrow(name);
  if (f4type(field) != 'N') throw ECBTableError(name + " is not a numeric " + "field");
  return field;
}

// A memo gives its stored bytes, a numeric field gives the decimal text of f4long (42 gives "42"),
// and any other type gives its text without trailing spaces.
std::string TCBTable::FieldAsString(const std::string& name) {
  FIELD4* field = FieldOrThrow(name);
  switch (f4type(field)) {
    case 'M': {
      unsigned len = f4memoLen(field);
      // An empty memo returns before the memo text pointer is read.
      if (len == 0) return std::string();
      return std::string(f4memoStr(field), len);
    }
    case 'N':
      return std::to_string(f4long(field));
    default:
      return TrimRight(f4str(field));
  }
}

int TCBTable::FieldAsInteger(const std::string& name) {
  return static_cast<int>(f4long(NumericFieldOrThrow(name)));
}

void TCBTable::SetFieldString(const std::string& name, const std::string& value) {
  FIELD4* field = FieldOrThrow(name);
  if (f4type(field) == 'M') {
    f4memoAssignN(field, value.data(), static_cast<unsigned>(value.size()));
    return;
  }
  f4assignN(field, value.data(), static_cast<unsigned>(value.size()));
}

void TCBTable::SetFieldInteger(const std::string& name, int value) {
  f4assignInt(NumericFieldOrThrow(name), value);
}

// The blank record is only pending here. It reaches the file when Post calls d4append.
void TCBTable::Append() {
  DATA4* data = RequireData();
  d4appendStart(data, 0);
  d4blank(data);
  nonePending_ = false;
}

// Post writes a pending record if Append left one, then flushes. Without a pending record it only
// flushes the current record's in-place assignments.
void TCBTable::Post() {
  DATA4* data = RequireData();
  if (!nonePending_) {
    int rc = d4append(data);
    // The pending flag is cleared and the lock released before the result is checked, so a failed
    // append is not retried by the next Post.
    nonePending_ = true;
    d4unlock(data);
    if (rc < 0) throw ECBTableError("sError writing file: " + openPath_);
  }
  // While a relation exists, its data is flushed instead of the table directly.
  DATA4* flushed = relation_ != nullptr ? relate4dataP(relation_) : data;
  if (d4flush(flushed) < 0) throw ECBTableError("sError writing file: " + openPath_);
}

void TCBTable::Delete() {
  if (!Active()) return;
  // If the record lock cannot be had, the record is left unmarked and no error is raised. Marked
  // records stay until Pack.
  if (d4lock(data_, d4recNo(data_)) != r4success) return;
  d4delete(data_);
  d4unlock(data_);
}

int TCBTable::GetCount() { return static_cast<int>(d4recCountDo(RequireData())); }

bool TCBTable::IsDeleted() { return d4deleted(RequireData()) != 0; }

// Any earlier relation is replaced. From here on First, Eof and Next walk the matching records,
// and any Seek key is dropped.
void TCBTable::ExecQuery() {
  if (!Active()) throw ECBTableError("The table must be active before you can query it.");
  if (query_.empty()) throw ECBTableError("You must set the Query property first.");
  FreeRelation();
  relation_ = relate4init(data_);
  if (relation_ == nullptr) throw ECBTableError(kNotInitialized);
  // A filter the engine cannot read must not walk every record as if it
  // matched them all.
  if (relate4querySet(relation_, query_.c_str()) < 0) {
    FreeRelation();
    throw ECBTableError("Error in query: " + query_);
  }
  queryDrives_ = true;
  haveSeekKey_ = false;
  seekKey_.clear();
}

// The name is matched as an upper-cased substring, so "direc.dbf" uses the "Direc" counter in the
// table's directory.
int TCBTable::GetID() {
  std::string upper = AsciiUpper(tableName_);
  if (upper.find("DIREC.DBF") != std::string::npos) return NextCounterID(database_, "Direc");
  if (upper.find("MESSAGES.DBF") != std::string::npos)
    return NextCounterID(database_, "Messages");
  throw ECBTableError("This table does not allow autoid.");
}

// Pack leaves the table closed, and the caller must set Active again. The access mode is changed
// only around this one open and reset before the open's result is checked.
void TCBTable::Pack() {
  if (code_ == nullptr) throw ECBTableError(kNoHandle);
  std::string path = Active() ? openPath_ : TablePath();
  FreeRelation();
  CloseTable();
  haveSeekKey_ = false;
  seekKey_.clear();
  code4accessMode(code_, 1);
  DATA4* data = d4open(code_, path.c_str());
  code4accessMode(code_, 0);
  if (data == nullptr) throw ECBTableError("sError opening file: " + path);
  int rc = d4pack(data);
  // Memo compression runs only after a successful pack. The file is closed before any error is
  // raised.
  if (rc >= 0) rc = d4memoCompress(data);
  d4close(data);
  if (rc < 0) throw ECBTableError("sError writing file: " + path);
}

// With a Seek key active, recNo is ignored and the next record of that key is taken. While a query
// drives, the call throws. Otherwise it moves to recNo.
void TCBTable::GoToRec(int recNo) {
  DATA4* data = RequireData();
  if (haveSeekKey_) {
    SeekNext();
    return;
  }
  if (queryDrives_) throw ECBTableError("Can not use GoToRec with a query.");
  d4go(data, recNo);
}

}  // namespace qp
