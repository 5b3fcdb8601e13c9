// TStoreTable: the one way store code opens, reads, locks and writes a
// table of the message store.
//
// Each object holds an engine handle of its own and one open table, so
// threads and processes coordinate only through the engine's record locks.
// Field access is by column name (StoreColumns.h) on the current record; a
// column the table lacks raises EStoreError, so a store made with another
// layout fails loudly instead of losing the value.  The handle and the
// table are closed when the object goes away.
//
// Durability: Append and FlushAndUnlock return only once the record (and
// everything written before on this handle) is on disk.  AppendDeferred and
// Unlock leave the disk to a later Flush, for callers that write several
// records and make them durable together before they answer anyone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qelsrvdb/qelsrvdb.h"
#include "store/StoreError.h"

namespace qp {

struct StoreTable;
struct StoreTag;

class TStoreTable {
 public:
  enum class Access {
    Shared,     // other handles may have the table open too
    Exclusive,  // no other handle may (packing)
  };

  // The engine's tries of a lock, 25 ms apart, when not given.
  static constexpr int kDefaultLockAttempts = 0;

  // Opens directory/fileName (letter case of the name does not matter).
  // lockAttempts: tries, 25 ms apart, of opening the table beside its
  // other users and of the locks an append takes (the engine default
  // when kDefaultLockAttempts).
  TStoreTable(const std::string& directory, std::string_view fileName,
              Access access = Access::Shared, int lockAttempts = kDefaultLockAttempts);
  ~TStoreTable();
  TStoreTable(const TStoreTable&) = delete;
  TStoreTable& operator=(const TStoreTable&) = delete;

  // Creates the table layout describes in directory, with its memo and
  // index files, and returns it open; nullptr when the engine refuses, with
  // the engine's error code in engineError.
  static std::unique_ptr<TStoreTable> Create(const std::string& directory,
                                             const StoreTable& layout, int& engineError);

  const std::string& path() const { return path_; }

  // Selects an index tag by name; raises when the table has none of it.
  void SelectTag(std::string_view tag);
  // Selects no tag: walks and seeks go in record order, as on a freshly
  // opened table.
  void SelectRecordOrder();
  bool HasTag(std::string_view tag) const;
  // Adds and builds tags; the table must be open with Access::Exclusive.
  void AddTags(const std::vector<StoreTag>& tags);

  // What the engine found wrong with the files at open and mended: a
  // combination of damage4table, damage4index and damage4recovered (0:
  // nothing), and its description for the log.
  int Damage() const;
  std::string DamageText() const;

  // Starts a filtered walk; raises when the expression is refused.  The
  // engine serves the walk from an index tag when one fits the query.
  void Query(const std::string& expression);
  // The tag that served the walk since First ("" when it read every
  // record), and the number of records it read.
  std::string TagUsed() const;
  long Visited() const;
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
  // Releases the locks of this table without raising: the way out of a
  // failed update, whose record is written no further.
  void ReleaseLocks() noexcept;

  // A blank new record; Append writes it at the end of the table, flushes
  // it to disk and releases its lock.  AppendDeferred writes it and
  // releases the lock, leaving the disk to Flush.
  void StartAppend();
  void Append();
  void AppendDeferred();
  // A file kept with a journaled append: its path relative to the folder of
  // the table and the bytes it holds.
  struct KeptFile {
    std::string path;
    std::string_view bytes;
  };
  // Writes the new record and its entry in the table's commit journal,
  // with the files given, and releases the lock; SyncJournal then makes
  // every such append of this handle durable with one sync.
  void AppendJournaled(const std::vector<KeptFile>& files);
  // Writes the changes of the current record through the commit journal
  // and releases the locks; SyncJournal makes them durable too.
  void UnlockJournaled();
  // An entry holding only the files given, the table unchanged: they are
  // durable with SyncJournal and put back by a replay, as kept files are.
  void JournalFiles(const std::vector<KeptFile>& files);
  void SyncJournal();
  // Writes the changes of the current record through the commit journal,
  // keeping the record's lock (for the records of a group, each locked
  // before the group began).
  void WriteJournaled();
  // A group of journaled changes: between BeginJournalGroup and
  // EndJournalGroup this handle holds the exclusive table lock, and its
  // journaled appends and rewrites go into one entry, written at the end;
  // SyncJournal then makes the group durable.  No other handle can change
  // the table meanwhile: records to rewrite are locked before the group
  // begins, never in it.  Closing the handle ends its group.
  void BeginJournalGroup();
  void EndJournalGroup();

  // Goes to record recNo (from 1); raises when there is none.
  void Go(long recNo);

  void MarkDeleted();
  bool IsDeleted() const;
  long RecNo() const;
  // The records in the table, deleted ones included.
  long RecordCount() const;

  // Removes the records marked deleted and compacts the memo file; the
  // table must be open with Access::Exclusive.
  void Pack();

 private:
  TStoreTable() = default;
  FIELD4* Field(std::string_view name) const;
  [[noreturn]] void Fail(const std::string& what) const;

  CODE4* code_ = nullptr;
  DATA4* data_ = nullptr;
  RELATE4* relation_ = nullptr;
  std::string path_;
};

// A group of journaled changes of a table for a scope: ended by End, or
// when the scope is left (a failure logged there, the exception under way
// going on).
class TJournalGroup {
 public:
  explicit TJournalGroup(TStoreTable& table) : table_(table) { table_.BeginJournalGroup(); }
  ~TJournalGroup();
  TJournalGroup(const TJournalGroup&) = delete;
  TJournalGroup& operator=(const TJournalGroup&) = delete;
  void End();

 private:
  TStoreTable& table_;
  bool open_ = true;
};

}  // namespace qp
