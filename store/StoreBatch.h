// TStoreBatch: incoming copies stored together, durable together.
//
// Storing copies one at a time costs several disk synchronisations each
// (the identifier counter, the message file, its folder, the record).  A
// batch takes identifiers a block at a time, keeps the tables the copies
// read open, and makes its copies durable together at Commit, in one of
// two ways:
//
// - Synced: the files are copied without synchronising them; Commit makes
//   every file durable with one synchronisation of the file system, then
//   appends the records and flushes them.  No record is written before
//   the files it names are on disk.  For a batch of a single message.
// - Journaled: for batches that follow one another (a delivery pass).  A
//   file of up to kJournaledFileBytes is written at its place without a
//   synchronisation (a file of the store gets a second name instead: the
//   store never writes a message or attachment file again once it is made,
//   so the copies share its bytes as safely as they would hold their own,
//   and no file is made), and its bytes go with the record that names it into
//   one entry of the table's commit journal; Commit appends them and makes
//   them all durable with one sync of the journal, as the SMTP server does
//   with its records.  After a crash the next opening of the table puts
//   back every committed record with its files.  A larger file is copied
//   and synchronised on its own before its record is written.
//
// Commit returns only once every record and file is durable.  A crash
// before leaves files that no record names, which the sweeper removes.  A
// copy that fails, or a commit that fails, removes the files written for
// the records it did not write, so a full disk gets its space back and a
// later pass can go on once room is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/MessageIdBlock.h"
#include "store/MessageRecord.h"
#include "store/OpenTables.h"

namespace qp {

class TStoreTable;

// The largest file a journaled batch keeps in the commit journal.
inline constexpr std::size_t kJournaledFileBytes = 256 * 1024;
// The changes a journaled batch puts into one entry of the commit journal
// (one group, under the exclusive table lock): few enough that the lock
// is let go often, so that readers of the table (the pass gathering the
// next batch) never wait long.
inline constexpr int kJournaledChangesPerEntry = 32;

class TStoreBatch {
 public:
  enum class Commits { Synced, Journaled };

  // idBlock: identifiers taken from the counter at a time.
  explicit TStoreBatch(std::string dataPath, int idBlock = 64, Commits commits = Commits::Synced);
  ~TStoreBatch();
  TStoreBatch(const TStoreBatch&) = delete;
  TStoreBatch& operator=(const TStoreBatch&) = delete;

  const std::string& dataPath() const { return dataPath_; }
  // The message file of id in the store's spool folder (the folder looked
  // up once for the batch).
  std::filesystem::path MessageFile(std::int64_t id);
  // The tables the copies read (mailboxes, rules), open for the batch's
  // whole life.
  TOpenTables& tables() { return tables_; }

  // The next message identifier; raises EStoreError when the counter
  // hands out none.
  int NextId();
  // Copies a file for the copy whose record is added next; false when
  // from does not exist.  Raises EStoreError when the copy cannot be made.
  bool CopyFile(const std::filesystem::path& from, const std::filesystem::path& to);
  // A file written outside the batch that must be durable with the
  // batch's files, before its records (see ReplaceFileUnsynced).
  void FileWritten() { filesWritten_ = true; }
  // The record of an incoming copy, written at Commit.
  void AddCopyRecord(TMessageRecord record);
  // Removes the files copied since the last AddCopyRecord: the way out of
  // a copy that failed before its record was added.
  void DropUnrecorded() noexcept;

  std::size_t Pending() const { return records_.size(); }
  // The identifier of the record added last and not yet written (0: none).
  // Commit writes the records in the order they were added, so once that
  // record is in the table so are all the others.
  int LastPendingId() const { return records_.empty() ? 0 : records_.back().record.id; }
  // The bytes of the memo texts and kept files the pending records hold.
  std::size_t PendingBytes() const { return pendingBytes_; }
  // Makes the files durable, then appends the records and makes them
  // durable; the batch is empty again afterwards, each record's texts let
  // go as soon as it is written.  Raises EStoreError.
  void Commit();

  // A file written for a copy, its bytes kept for the journal entry.
  struct KeptCopy {
    std::string path;  // relative to the data path
    std::shared_ptr<const std::string> bytes;
  };
  struct PendingRecord {
    TMessageRecord record;
    std::vector<KeptCopy> kept;
    std::vector<std::filesystem::path> written;  // every file copied for it
  };
  // A file journaled ahead of the records, in an entry of its own: it is
  // durable with them and a replay puts it back before any of them.  It
  // replaces the file of its name only once it is whole and durable; a
  // commit that cannot write it leaves that file as it was.
  struct AheadFile {
    std::string path;  // relative to the data path
    std::string bytes;
  };
  // The pending copies taken out of the batch, which is empty again and
  // goes on gathering while CommitTaken makes them durable, on another
  // thread if need be: the gathering never touches Messages().  Commit is
  // CommitTaken(TakePending()).
  struct Taken {
    std::vector<PendingRecord> records;
    bool filesWritten = false;  // copied without a sync (Synced batches)
    AheadFile ahead;            // none when its path is empty (Journaled batches)
  };
  Taken TakePending();
  void CommitTaken(Taken taken);

  // The batch's own handle on MESSAGES.DBF (opened at the first use, kept
  // for the batch's life).  Changes a caller journals on it after Commit
  // follow the copies in the journal.  Raises EStoreError.
  TStoreTable& Messages();

 private:
  // The bytes of a file that fits in the journal, read once for all the
  // copies made of it; nullptr when the file does not exist, is too large
  // or lies outside the data path.
  std::shared_ptr<const std::string> KeepableBytes(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
  // Gives a file of the store a second name for a copy; false (same set
  // when from and to are one file already) when it cannot, and the copy is
  // written instead.
  bool LinkStoreFile(const std::filesystem::path& from, const std::filesystem::path& to, bool& same);
  void CommitSynced(Taken& taken);
  void CommitJournaled(std::vector<PendingRecord>& records, const AheadFile& ahead);
  // Frees a pending record's texts once the engine holds them; its
  // identifier and the names of its files stay until the commit is done.
  static void LetTextsGo(PendingRecord& pending) noexcept;
  // After a commit that failed once the append of records[started - 1]
  // had begun: removes the files of the records that the table does not
  // hold.
  void DropFilesOfUnwritten(std::vector<PendingRecord>& records, std::size_t started) noexcept;
  void Written(const std::filesystem::path& to);

  std::string dataPath_;
  TMessageIdBlock ids_;
  TOpenTables tables_;
  Commits commits_;
  bool filesWritten_ = false;
  std::vector<KeptCopy> keptForNext_;
  std::vector<std::filesystem::path> writtenForNext_;
  std::vector<PendingRecord> records_;
  std::size_t pendingBytes_ = 0;
  std::filesystem::path lastSource_;
  std::shared_ptr<const std::string> lastBytes_;
  std::unique_ptr<TStoreTable> messages_;
  std::filesystem::path spool_;
};

}  // namespace qp
