// TStoreBatch: incoming copies stored together, durable together.
//
// Storing copies one at a time costs several disk synchronisations each
// (the identifier counter, the message file, its folder, the record).  A
// batch takes identifiers a block at a time, copies the files without
// synchronising them, and on Commit makes every file durable with one
// synchronisation of the file system, then appends the records on one
// handle and makes them durable with one flush.  The order a crash relies
// on holds for the whole batch: no record is written before the files it
// names are on disk, and Commit returns only once the records are.  A
// crash before Commit leaves files that no record names, which the
// sweeper removes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "store/MessageIdBlock.h"
#include "store/MessageRecord.h"
#include "store/OpenTables.h"

namespace qp {

class TStoreBatch {
 public:
  // idBlock: identifiers taken from the counter at a time.
  explicit TStoreBatch(std::string dataPath, int idBlock = 64);

  const std::string& dataPath() const { return dataPath_; }
  // The tables the copies read (mailboxes, rules), open for the batch's
  // whole life.
  TOpenTables& tables() { return tables_; }

  // The next message identifier; raises EStoreError when the counter
  // hands out none.
  int NextId();
  // Copies a file for a copy of the batch; false when from does not exist.
  bool CopyFile(const std::filesystem::path& from, const std::filesystem::path& to);
  // The record of an incoming copy, written at Commit.
  void AddCopyRecord(TMessageRecord record);

  std::size_t Pending() const { return records_.size(); }
  // The bytes of the memo texts the pending records hold.
  std::size_t PendingBytes() const { return pendingBytes_; }
  // Makes the files durable, then appends the records and makes them
  // durable; the batch is empty again afterwards, each record's texts let
  // go as soon as it is written.  Raises EStoreError.
  void Commit();

 private:
  std::string dataPath_;
  TMessageIdBlock ids_;
  TOpenTables tables_;
  bool filesWritten_ = false;
  std::vector<TMessageRecord> records_;
  std::size_t pendingBytes_ = 0;
};

}  // namespace qp
