// Identifier counters in CS_IDS.DBF, taken under the counter record's lock.
#include "base/IdCounters.h"

#include <memory>

#include "base/GeneralRoutines.h"
#include "base/Settings.h"
#include "platform/qelsrvdb/qelsrvdb.h"

namespace qp {

namespace {

constexpr const char* kCounterTableFile = "CS_IDS.DBF";
constexpr const char* kCounterTag = "CSIX";
constexpr const char* kCounterIdField = "ID";

// Tries of the counter record's lock, 25 ms apart: about five seconds.  A
// few tries are not enough: with several sessions taking identifiers at
// once, each holding the lock through a durable flush, a waiting caller
// would give up and hand out 0 as an identifier under ordinary load.  Only
// a lock held for seconds (a stuck holder) still gives 0.
constexpr int kCounterLockAttempts = 200;

struct HandleCloser {
  void operator()(CODE4* code) const { code4initUndoP(code); }
};
using EngineHandle = std::unique_ptr<CODE4, HandleCloser>;

}  // namespace

int NextCounterID(const std::string& directory, std::string_view counterKey) {
  return ReserveCounterIDs(directory, counterKey, 1);
}

int ReserveCounterIDs(const std::string& directory, std::string_view counterKey, int count) {
  // Without a data path there is no counter table to take from.
  if (directory.empty() || count < 1) return 0;
  EngineHandle code(code4initP());
  if (!code) return 0;
  code4memStartBlock(code.get(), 80);
  code4errOff(code.get(), 1);
  code4lockAttemptsSingle(code.get(), kCounterLockAttempts);
  code4lockAttempts(code.get(), kCounterLockAttempts);

  std::string path = JoinPath(directory, kCounterTableFile);
  DATA4* table = d4open(code.get(), path.c_str());
  if (table == nullptr) return 0;

  TAG4* tag = d4tag(table, kCounterTag);
  if (tag == nullptr || d4tagSelect(table, tag) < 0) return 0;
  std::string key(counterKey);
  // A missing counter record gives 0: the seek lands elsewhere, and
  // counting on some other record would hand out its identifiers twice.
  if (d4seek(table, key.c_str()) != r4success) return 0;
  FIELD4* idField = d4field(table, kCounterIdField);
  if (idField == nullptr) return 0;

  long recNo = d4recNo(table);
  if (d4lock(table, recNo) != r4success) return 0;
  // Read the record again under the lock: the value another handle flushed
  // last, not the one the seek saw.
  if (d4go(table, recNo) != r4success) {
    d4unlock(table);
    return 0;
  }
  long first = f4long(idField) + 1;
  f4assignLong(idField, first + count - 1);
  int result = d4flush(table) == r4success ? static_cast<int>(first) : 0;
  d4unlock(table);
  d4close(table);
  return result;
}

int NextMessageID() { return NextCounterID(GetDataPath(), "Messages"); }

int NextDirecID() { return NextCounterID(GetDataPath(), "Direc"); }

std::string GetDataPath() { return settings().DataPath; }

}  // namespace qp
