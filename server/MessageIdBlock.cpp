// Blocks of message identifiers from CS_IDS.DBF.
#include "server/MessageIdBlock.h"

#include <memory>

#include "base/GeneralRoutines.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "server/StoreLayout.h"

namespace qp {
namespace {

// Lock tries 25 ms apart, as the identifier counters use them.
constexpr int kCounterLockAttempts = 200;

// Releases the CODE4 handle on every return path of ReserveCounterIDs.
struct HandleCloser {
  void operator()(CODE4* code) const { code4initUndoP(code); }
};

}  // namespace

// Returns the first of count consecutive identifiers, or 0 when the folder is empty, count is
// below 1, or opening, seeking, locking, reading or flushing fails.
int ReserveCounterIDs(const std::string& directory, const std::string& counterKey, int count) {
  if (directory.empty() || count < 1) return 0;
  std::unique_ptr<CODE4, HandleCloser> code(code4initP());
  if (!code) return 0;
  code4errOff(code.get(), 1);
  code4lockAttemptsSingle(code.get(), kCounterLockAttempts);
  code4lockAttempts(code.get(), kCounterLockAttempts);
  std::string path = JoinPath(directory, std::string(kCounterTable));
  DATA4* table = d4open(code.get(), path.c_str());
  if (table == nullptr) return 0;
  TAG4* tag = d4tag(table, "CSIX");
  if (tag == nullptr || d4tagSelect(table, tag) < 0) return 0;
  if (d4seek(table, counterKey.c_str()) != r4success) return 0;
  FIELD4* idField = d4field(table, "ID");
  if (idField == nullptr) return 0;
  long recNo = d4recNo(table);
  if (d4lock(table, recNo) != r4success) return 0;
  // The value under the lock, not the one the seek saw.
  if (d4go(table, recNo) != r4success) {
    d4unlock(table);
    return 0;
  }
  // A stored ID of 41 with count 10 gives first 42 and stores 51, reserving 42 to 51.
  long first = f4long(idField) + 1;
  f4assignLong(idField, first + count - 1);
  // The reservation counts only once the new value is flushed; otherwise 0 is returned.
  int result = d4flush(table) == r4success ? static_cast<int>(first) : 0;
  d4unlock(table);
  d4close(table);
  return result;
}

// Serialised by lock_. A changed data path discards the current block. Once next_ reaches end_,
// another blockSize_ identifiers are reserved: with size 10 and first 42, calls return 42 to 51. A
// failed reservation returns 0 and leaves the block empty, so the next call tries again.
int TMessageIdBlock::Next(const std::string& dataPath) {
  std::lock_guard guard(lock_);
  if (dataPath != dataPath_) {
    dataPath_ = dataPath;
    next_ = end_ = 0;
  }
  if (next_ >= end_) {
    int first = ReserveCounterIDs(dataPath, std::string(kMessagesCounter), blockSize_);
    if (first <= 0) return 0;
    next_ = first;
    end_ = first + blockSize_;
  }
  return next_++;
}

}  // namespace qp
