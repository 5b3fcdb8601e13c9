// A store table on its own engine handle, with locks and durable writes.
#include "store/StoreTable.h"

#include <filesystem>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"

namespace qp {

namespace {
// The engine's retry period per lock attempt; LockCurrent divides a wait in seconds by it to get
// an attempt count.
constexpr int kLockRetryMilliseconds = LOCK4RETRY_MILLISECONDS;
}

TStoreTable::TStoreTable(const std::string& directory, std::string_view fileName,
                         Access access, int lockAttempts) {
  const bool exclusive = access == Access::Exclusive;
  // Without a data path the name would be taken relative to whatever
  // folder the process happens to run in.
  if (directory.empty()) throw EStoreError("The data path is not set.");
  // The path is resolved against the data path here, whereas Create below joins directory and file
  // name directly.
  path_ = ResolveStorePath(directory, fileName).string();
  code_ = code4initP();
  if (code_ == nullptr) throw EStoreError("Error initializing Database handle.");
  code4errOff(code_, 1);
  // Both the single-record and the general attempt counts are set, and only when the caller asked
  // for something other than the default.
  if (lockAttempts != kDefaultLockAttempts) {
    code4lockAttemptsSingle(code_, lockAttempts);
    code4lockAttempts(code_, lockAttempts);
  }
  // Exclusive mode is switched on only around the open and back off at once, so it governs just
  // this table's opening on this handle.
  if (exclusive) code4accessMode(code_, 1);
  data_ = d4open(code_, path_.c_str());
  if (exclusive) code4accessMode(code_, 0);
  if (data_ == nullptr) {
    // The destructor does not run for a constructor that throws, so the handle is undone here
    // before the exception leaves.
    code4initUndoP(code_);
    code_ = nullptr;
    throw EStoreError("Error opening file: " + path_);
  }
}

TStoreTable::~TStoreTable() {
  // Teardown runs in reverse of setup: the query relation is freed before the data it reads is
  // closed, and the data before the handle.
  if (relation_ != nullptr) relate4free(relation_, 0);
  if (data_ != nullptr) d4close(data_);
  if (code_ != nullptr) code4initUndoP(code_);
}

namespace {

// The engine's description of tags, ending in its null entry; it points
// into tags, which must outlive it.
std::vector<TAG4INFO> TagInfo(const std::vector<StoreTag>& tags) {
  std::vector<TAG4INFO> info;
  for (const StoreTag& t : tags)
    info.push_back({t.name.c_str(), t.keyExpression.c_str(),
                    t.filterExpression.empty() ? nullptr : t.filterExpression.c_str(), 0});
  // The null entry ends the list for the engine; the returned entries point into the caller's tags
  // strings.
  info.push_back({nullptr, nullptr, nullptr, 0});
  return info;
}

}  // namespace

// A failed create is reported through engineError and a null result rather than an exception; only
// a handle that cannot be set up throws. On that null result the half-built table's destructor
// undoes the handle.
std::unique_ptr<TStoreTable> TStoreTable::Create(const std::string& directory,
                                                 const StoreTable& layout, int& engineError) {
  std::vector<FIELD4INFO> fields;
  for (const StoreField& f : layout.fields)
    fields.push_back({f.name.c_str(), f.type, f.width, f.decimals});
  // The field list, like the tag list, ends in a null entry; the tags are passed only when there
  // are any.
  fields.push_back({nullptr, 0, 0, 0});
  std::vector<TAG4INFO> tags = TagInfo(layout.tags);

  std::unique_ptr<TStoreTable> table(new TStoreTable);
  table->path_ = (std::filesystem::path(directory) / layout.fileName).string();
  table->code_ = code4initP();
  if (table->code_ == nullptr) throw EStoreError("Error initializing Database handle.");
  code4errOff(table->code_, 1);
  table->data_ = d4create(table->code_, table->path_.c_str(), fields.data(),
                          layout.tags.empty() ? nullptr : tags.data());
  engineError = table->data_ == nullptr ? code4errorCode(table->code_) : 0;
  if (table->data_ == nullptr) return nullptr;
  return table;
}

void TStoreTable::Fail(const std::string& what) const {
  // Every failure message ends with the table's path, so the log shows which file failed.
  throw EStoreError(what + ": " + path_);
}

void TStoreTable::SelectTag(std::string_view tag) {
  TAG4* t = d4tag(data_, std::string(tag).c_str());
  if (t == nullptr || d4tagSelect(data_, t) < 0) Fail("Tag " + std::string(tag) + " does not exist");
}

void TStoreTable::SelectRecordOrder() {
  // A null tag selects physical record order.
  if (d4tagSelect(data_, nullptr) < 0) Fail("Error selecting record order");
}

bool TStoreTable::HasTag(std::string_view tag) const {
  return d4tag(data_, std::string(tag).c_str()) != nullptr;
}

void TStoreTable::AddTags(const std::vector<StoreTag>& tags) {
  if (tags.empty()) return;
  std::vector<TAG4INFO> info = TagInfo(tags);
  if (d4tagAdd(data_, info.data()) < 0) Fail("Error adding index tags");
}

int TStoreTable::Damage() const { return d4damage(data_); }

std::string TStoreTable::DamageText() const {
  const char* text = d4damageText(data_);
  return text == nullptr ? std::string() : std::string(text);
}

std::string TStoreTable::TagUsed() const {
  // Without a Query these report nothing: an empty tag name and zero records visited.
  const char* tag = relation_ != nullptr ? relate4tagUsed(relation_) : nullptr;
  return tag == nullptr ? std::string() : std::string(tag);
}

long TStoreTable::Visited() const { return relation_ != nullptr ? relate4visited(relation_) : 0; }

void TStoreTable::Query(const std::string& expression) {
  // A new query replaces any earlier one; First and Next then move through its matches rather than
  // through the whole table.
  if (relation_ != nullptr) relate4free(relation_, 0);
  relation_ = relate4init(data_);
  if (relation_ == nullptr) Fail("Error starting a query");
  if (relate4querySet(relation_, expression.c_str()) < 0) Fail("Error in query " + expression);
}

bool TStoreTable::First() {
  // Only r4success counts as a record found; end of file and other non-negative codes give false,
  // negative codes throw.
  int rc = relation_ != nullptr ? relate4top(relation_) : d4top(data_);
  if (rc < 0) Fail("Error reading");
  return rc == r4success;
}

bool TStoreTable::Next() {
  int rc = relation_ != nullptr ? relate4skip(relation_, 1) : d4skip(data_, 1);
  if (rc < 0) Fail("Error reading");
  return rc == r4success;
}

bool TStoreTable::AtEnd() const {
  return relation_ != nullptr ? relate4eof(relation_) != 0 : d4eof(data_) != 0;
}

bool TStoreTable::Seek(const std::string& key) {
  // The seek runs on the selected tag, so SelectTag must come first; a near match that is not
  // r4success gives false.
  int rc = d4seek(data_, key.c_str());
  if (rc < 0) Fail("Error seeking");
  return rc == r4success;
}

FIELD4* TStoreTable::Field(std::string_view name) const {
  FIELD4* f = d4field(data_, std::string(name).c_str());
  if (f == nullptr) Fail("Field " + std::string(name) + " does not exist");
  return f;
}

std::string TStoreTable::Text(std::string_view field) const {
  FIELD4* f = Field(field);
  if (f4type(f) == 'M') {
    unsigned len = f4memoLen(f);
    std::string text = len == 0 ? std::string() : std::string(f4memoPtr(f), len);
    // The caller has its copy: the engine's goes, so that a long memo is
    // held once.
    f4memoFree(f);
    return text;
  }
  if (f4type(f) == 'N') return std::to_string(f4long(f));
  std::string s = f4str(f);
  // Trailing blanks of fixed-width fields are cut: "abc   " gives "abc", and an all-blank field
  // gives "".
  std::size_t end = s.find_last_not_of(' ');
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

long TStoreTable::Integer(std::string_view field) const { return f4long(Field(field)); }

std::vector<std::string> TStoreTable::MemoLines(std::string_view field) const {
  return SplitMemoLines(Text(field));
}

void TStoreTable::SetText(std::string_view field, std::string_view value) {
  FIELD4* f = Field(field);
  // Memo writes throw on failure; other field types take the value through f4assignN.
  if (f4type(f) == 'M') {
    if (f4memoAssignN(f, value.data(), static_cast<unsigned>(value.size())) < 0)
      Fail("Error writing memo " + std::string(field));
    return;
  }
  f4assignN(f, value.data(), static_cast<unsigned>(value.size()));
}

void TStoreTable::SetInteger(std::string_view field, long value) {
  f4assignLong(Field(field), value);
}

void TStoreTable::LockCurrent(int lockSeconds) {
  long rec = d4recNo(data_);
  if (rec < 1) Fail("No record to lock");
  // Integer division can give 0 when the wait is shorter than one retry period; it is raised to 1
  // so at least one attempt is made. The count stays set on this handle for later single-record
  // locks.
  int attempts = lockSeconds * 1000 / kLockRetryMilliseconds;
  code4lockAttemptsSingle(code_, attempts < 1 ? 1 : attempts);
  int rc = d4lock(data_, rec);
  // A record another process holds gets its own message, apart from other lock errors.
  if (rc == r4locked) Fail("Record " + std::to_string(rec) + " is locked");
  if (rc != r4success) Fail("Error locking record " + std::to_string(rec));
}

void TStoreTable::FlushAndUnlock() {
  // Flush and unlock both run before either result is checked, so the lock is released even when
  // the flush fails.
  int rc = d4flush(data_);
  int rcUnlock = d4unlock(data_);
  if (rc < 0 || rcUnlock < 0) Fail("Error writing file");
}

void TStoreTable::Unlock() {
  if (d4unlock(data_) < 0) Fail("Error writing file");
}

void TStoreTable::Flush() {
  if (d4flush(data_) < 0) Fail("Error writing file");
}

void TStoreTable::ReleaseLocks() noexcept { d4unlock(data_); }

void TStoreTable::StartAppend() {
  if (d4appendStart(data_, 0) < 0) Fail("Error starting a new record");
  // The new record starts blank, so fields the caller leaves unset are stored empty.
  d4blank(data_);
}

void TStoreTable::Append() {
  int rc = d4append(data_);
  if (rc < 0) {
    // The lock the append took is given back before the exception leaves.
    d4unlock(data_);
    Fail("Error writing file");
  }
  // Append writes through at once; AppendDeferred below unlocks without a flush.
  FlushAndUnlock();
}

void TStoreTable::AppendDeferred() {
  int rc = d4append(data_);
  int rcUnlock = d4unlock(data_);
  if (rc < 0 || rcUnlock < 0) Fail("Error writing file");
}

void TStoreTable::AppendJournaled(const std::vector<KeptFile>& files) {
  std::vector<SIDEFILE4> kept;
  kept.reserve(files.size());
  // The side-file entries point into the caller's paths and bytes, which must stay alive until the
  // engine call returns.
  for (const KeptFile& f : files) kept.push_back({f.path.c_str(), f.bytes.data(), f.bytes.size()});
  int rc = d4appendJournaled(data_, kept.data(), static_cast<int>(kept.size()));
  // The unlock runs whatever the journaled append returned.
  int rcUnlock = d4unlock(data_);
  if (rc < 0 || rcUnlock < 0) Fail("Error writing file");
}

void TStoreTable::JournalFiles(const std::vector<KeptFile>& files) {
  std::vector<SIDEFILE4> kept;
  kept.reserve(files.size());
  for (const KeptFile& f : files) kept.push_back({f.path.c_str(), f.bytes.data(), f.bytes.size()});
  if (d4journalFiles(data_, kept.data(), static_cast<int>(kept.size())) < 0) Fail("Error writing file");
}

void TStoreTable::UnlockJournaled() {
  int rc = d4writeJournaled(data_);
  int rcUnlock = d4unlock(data_);
  if (rc < 0 || rcUnlock < 0) Fail("Error writing file");
}

void TStoreTable::WriteJournaled() {
  if (d4writeJournaled(data_) < 0) Fail("Error writing file");
}

void TStoreTable::BeginJournalGroup() {
  if (d4journalGroupBegin(data_) < 0) Fail("Error writing file");
}

void TStoreTable::EndJournalGroup() {
  if (d4journalGroupEnd(data_) < 0) Fail("Error writing file");
}

TJournalGroup::~TJournalGroup() {
  // A group already ended through End is not ended again.
  if (!open_) return;
  try {
    table_.EndJournalGroup();
  } catch (const std::exception&) {
    // A destructor cannot throw, so a failed group end is only logged here.
    LogCaught(kLogISP, "The end of a group of changes of " + table_.path());
  }
}

void TJournalGroup::End() {
  // open_ is cleared before the call, so if ending the group throws, the destructor does not try a
  // second time.
  open_ = false;
  table_.EndJournalGroup();
}

void TStoreTable::SyncJournal() {
  if (d4journalSync(data_) < 0) Fail("Error writing file");
}

void TStoreTable::Pack() {
  // The memo file is compressed only after the pack succeeds; either failure throws.
  if (d4pack(data_) < 0 || d4memoCompress(data_) < 0) Fail("Error packing file");
}

void TStoreTable::Go(long recNo) {
  if (d4go(data_, recNo) != r4success) Fail("No record " + std::to_string(recNo));
}

// Only a mark: the record stays in the table until Pack removes it.
void TStoreTable::MarkDeleted() { d4delete(data_); }
bool TStoreTable::IsDeleted() const { return d4deleted(data_) != 0; }
long TStoreTable::RecNo() const { return d4recNo(data_); }

long TStoreTable::RecordCount() const { return d4recCount(data_); }

}  // namespace qp
