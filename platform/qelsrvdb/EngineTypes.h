// The handle types behind the engine's opaque interface types and the
// storage routines that work on them.
//
// A DATA4 owns its own descriptors of the table, memo and index files, so
// its OFD locks are its own: two handles on one table in one process lock
// against each other exactly as two processes do.  All changes to a table
// (record writes, appends, memo blocks, index pages) happen under the
// exclusive table lock; reads of the index and of records happen under the
// shared one.  Nothing is shared between handles in memory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/qelsrvdb/Expression.h"
#include "platform/qelsrvdb/FileIo.h"
#include "platform/qelsrvdb/IndexFile.h"
#include "platform/qelsrvdb/qelsrvdb.h"

struct FIELD4 {
  DATA4* data = nullptr;
  int index = 0;
  std::string buffer;  // what f4str / f4memoStr last returned
};

struct TAG4 {
  DATA4* data = nullptr;
  int slot = 0;
  std::string name;
  char keyType = 'C';
  int keyLen = 0;
  bool unique = false;
  std::unique_ptr<qp::platform::qelsrvdb::Expression> key;
  std::unique_ptr<qp::platform::qelsrvdb::Expression> filter;
};

// A write of a journaled append, kept for its commit journal entry.
struct CapturedWrite {
  bool memo = false;  // else the table file
  off_t offset = 0;
  std::string bytes;
};

// Where a handle left the commit journal: its generation, the end of its
// entries (0: not known) and the table's record count and memo next-free
// block after the last of them.
struct JournalCursor {
  uint64_t generation = 0;
  off_t end = 0;
  size_t entries = 0;
  uint32_t postCount = 0;
  uint32_t postMemoNext = 0;
};

// A group of journaled changes under way (d4journalGroupBegin): the
// handle holds the exclusive lock for it, and the changes' writes and
// files gather for the group's one entry.
namespace qp::platform::qelsrvdb {
class TableLock;
}
struct JournalGroup {
  ~JournalGroup();
  std::unique_ptr<qp::platform::qelsrvdb::TableLock> lock;
  std::vector<CapturedWrite> writes;
  std::vector<std::string> files;  // the file operations of the entry, laid out
  bool failed = false;
};

struct DATA4 {
  CODE4* code = nullptr;
  std::string path, memoPath, indexPath;
  qp::platform::UniqueFd dataFd, memoFd;
  // The journal file: the image of the record being rewritten in place,
  // and the commit journal of appends (CommitJournal.cpp).
  qp::platform::UniqueFd journalFd;
  std::string journalPath;
  JournalCursor journalCursor;
  std::vector<CapturedWrite>* capture = nullptr;  // set during a journaled append
  std::unique_ptr<JournalGroup> journalGroup;      // a group of changes under way
  bool journalDirty = false;     // entries written since the journal's last sync
  bool journaled = false;        // this handle journaled appends since it opened
  bool journalReplayed = false;  // the open replayed entries: the index is rebuilt
  qp::platform::qelsrvdb::IndexFile index;
  bool hasIndex = false;
  bool exclusive = false;
  unsigned char version = 0x03;
  uint32_t headerLen = 0;
  uint32_t recordLen = 0;
  uint32_t memoBlockSize = 64;
  // The largest size of the data file seen: a table file only grows while
  // it is open, so a record count that fits in it needs no new stat.
  off_t dataSizeSeen = 0;
  // The largest record count seen: a record stays in the table while it is
  // open (only this handle's exclusive pack takes records away).
  long recordsSeen = 0;
  std::vector<qp::platform::qelsrvdb::FieldDesc> fields;
  std::vector<std::unique_ptr<FIELD4>> fieldHandles;
  std::vector<std::unique_ptr<TAG4>> tags;
  TAG4* selected = nullptr;

  // The current record.
  long recNo = 0;  // 0 when none (end of file or a new record pending)
  bool eof = true;
  bool appending = false;
  bool changed = false;
  std::string rec;
  std::vector<std::optional<std::string>> pendingMemo;  // assigned, not yet written
  std::vector<std::optional<std::string>> memoCache;    // read from the memo file
  std::string posEntry;                                  // index entry of the current record
  bool posValid = false;

  std::set<long> locks;
  uint64_t recordWrites = 0;  // records this handle wrote, appended or packed
  bool wroteData = false;
  bool wroteMemo = false;

  // What this handle found wrong with the files and mended (d4damage).
  int damage = 0;
  std::string damageText;
};

struct RELATE4 {
  CODE4* code = nullptr;
  DATA4* data = nullptr;
  std::unique_ptr<qp::platform::qelsrvdb::Expression> query;
  bool badQuery = false;
  bool eof = true;
  bool useTags = true;  // relate4optimize
  long visited = 0;     // records read and tested since relate4top
  // A walk served by a tag: the candidate records in walk order, taken
  // when the walk starts, and the position in them.
  bool byCandidates = false;
  std::vector<uint32_t> candidates;
  size_t at = 0;
  std::string tagUsed;
  // Forward walks read the images of the next candidates together, under
  // one shared lock: images of candidates[aheadFrom...], taken while the
  // handle had made recordWrites writes (a write of its own makes them
  // stale).
  std::vector<std::string> ahead;
  size_t aheadFrom = 0;
  uint64_t aheadWrites = 0;
};

struct CODE4 {
  int lockAttempts = LOCK4DEFAULT_ATTEMPTS;
  int lockAttemptsSingle = LOCK4DEFAULT_ATTEMPTS;
  int accessMode = 0;
  int errorCode = 0;
  std::list<std::unique_ptr<DATA4>> tables;
  std::list<std::unique_ptr<RELATE4>> relations;
};

namespace qp::platform::qelsrvdb {

// Holds the table lock of a handle for a scope (nothing to do for a table
// opened exclusively).
class TableLock {
 public:
  TableLock(DATA4* data, LockKind kind);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool ok() const { return ok_; }
  void release();
  bool acquire(LockKind kind);

 private:
  DATA4* data_;
  bool held_ = false;
  bool ok_ = false;
};

// Evaluation view of a record buffer of a table.
class RecordBufferView : public RecordView {
 public:
  RecordBufferView(DATA4* data, std::string_view rec, long recNo,
                   const std::vector<std::optional<std::string>>* pending = nullptr)
      : data_(data), rec_(rec), recNo_(recNo), pending_(pending) {}
  std::string_view fieldText(int index) override;
  std::string memoText(int index) override;
  bool deleted() override { return !rec_.empty() && rec_[0] == '*'; }
  long recNo() override { return recNo_; }

 private:
  DATA4* data_;
  std::string_view rec_;
  long recNo_;
  const std::vector<std::optional<std::string>>* pending_;
};

int setError(CODE4* code, int rc);
// Records on the handle something found wrong and mended (damage4...).
void noteDamage(DATA4* data, int kind, const std::string& text);
// The file name of a path, for damage descriptions.
std::string fileNameOf(const std::string& path);

// Parses the tag descriptions of the index header into TAG4 objects;
// false when one cannot be used with the table's fields.
bool loadTags(DATA4* data);
// Under the exclusive lock: puts a record image that a dead writer left in
// the journal in place.
bool recoverJournal(DATA4* data);

// Table files (TableStore.cpp; creating in TableCreate.cpp, packing in
// TablePack.cpp).
DATA4* openTable(CODE4* code, const std::string& path);
void closeTableFiles(DATA4* data);
DATA4* createTable(CODE4* code, const std::string& path, const FIELD4INFO* fields,
                   const TAG4INFO* tags);
int addTags(DATA4* data, const TAG4INFO* tags);
bool readTableHeader(DATA4* data, uint32_t* count, uint64_t* stamp);
bool readRecordAt(DATA4* data, long recNo, std::string* out);
// The records recNos (each from 1 to the record count) into out, in that
// order, with the journal consulted once for them all.
bool readRecordsAt(DATA4* data, const uint32_t* recNos, size_t count, std::vector<std::string>* out);
std::string readMemo(DATA4* data, std::string_view pointerField);
// Writes the current record (memos, record bytes, index entries).
int writeCurrentRecord(DATA4* data);
// Writes the record count into the table's header.
bool writeTableCount(DATA4* data, uint32_t count);
// Under the exclusive lock, before a change (see TableStore.cpp).
int prepareChange(DATA4* data);
// As writeCurrentRecord, the caller holding the exclusive lock.
int writeCurrentRecordLocked(DATA4* data);
int appendCurrentRecord(DATA4* data);
// As appendCurrentRecord, the caller holding the exclusive lock.
int appendCurrentRecordLocked(DATA4* data);

// The commit journal (CommitJournal.cpp).  A file kept with a journaled
// append: its path relative to the table's folder and its bytes.
struct SideFile {
  std::string path;
  std::string_view bytes;
};
// Appends the current new record through the commit journal; durable once
// syncJournal returns.
int appendJournaled(DATA4* data, const std::vector<SideFile>& files);
// Writes the changes of the current record in place through the commit
// journal; durable once syncJournal returns.
int writeJournaled(DATA4* data);
// An entry holding only files (no change of the table); durable once
// syncJournal returns.
int journalFiles(DATA4* data, const std::vector<SideFile>& files);
// A group of journaled changes: the exclusive lock is taken and the
// journal and index are checked once for them all, and their writes and
// files go into one entry at its end.  Ending a group in which a change
// failed checkpoints instead, so that nothing the group wrote is left out
// of what is durable.
int beginJournalGroup(DATA4* data);
int endJournalGroup(DATA4* data);
// Syncs the entries this handle wrote; checkpoints when the journal has
// grown past its bound.
int syncJournal(DATA4* data);
// Whether the commit journal holds entries of its current generation.
bool commitJournalPending(DATA4* data);
// Under the exclusive lock: makes the journaled appends durable in the
// table and voids their entries (nothing to do when there are none).
int checkpointLocked(DATA4* data);
// Under the exclusive lock, for a handle alone with the table: redoes the
// whole entries, then checkpoints.
int replayCommitJournal(DATA4* data);
// Keeps a write for the entry of the journaled append under way.
void captureWrite(DATA4* data, bool memo, off_t offset, const void* bytes, size_t size);
// Under the shared lock: makes sure the index may be read (repairing it
// under the exclusive lock when it is stale or damaged).
int prepareIndexRead(DATA4* data, TableLock& lock);
int rebuildIndex(DATA4* data);
// Under the exclusive lock: rebuilds an index found damaged while in use
// and notes it on the handle.
int rebuildDamagedIndex(DATA4* data);
// Opens the index file of a table being opened and makes it usable:
// rebuilt when stale, unsynced or its header damaged.  Negative when the
// index cannot be used (damaged beyond its copy of the tag descriptions).
int openIndex(DATA4* data);
// The number of records in the table file.
uint32_t tableRecordCount(DATA4* data);
int rewriteTable(DATA4* data, bool dropDeleted);
int flushTable(DATA4* data);
// Makes durable what this handle wrote to table, memo and index.
int syncWritten(DATA4* data);
// Syncs table, memo and index and marks the index synced (caller holds
// the exclusive lock).
int syncAllLocked(DATA4* data);
// At close: marks the index synced when this handle changed it since.
int finishTable(DATA4* data);
// The index entry of a record for a tag; false when the tag's filter
// leaves the record out.
bool tagEntry(DATA4* data, TAG4* tag, RecordView& view, uint32_t recNo, std::string* entry);
// The tag's fixed-size key of a record (the filter not applied).
std::string tagKeyOf(TAG4* tag, RecordView& view);
std::string tagKeyOfText(TAG4* tag, std::string_view key, bool* tooLong);

}  // namespace qp::platform::qelsrvdb
