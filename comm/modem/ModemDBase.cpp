// The modem database component and the raising of the database's errors.
#include "comm/modem/ModemDBase.h"

#include <algorithm>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/core/QkExceptions.h"
#include "platform/AsciiText.h"

namespace qp::comm {

namespace {

// The database's codes belong to the INI family throughout, also those the
// general error table gives another class or none.
[[noreturn]] void RaiseIniError(int code) {
  // Each INI code maps to its own exception class so callers can catch one failure; INI codes
  // without a case fall to the base EINI.
  switch (code) {
    case ecKeyTooLong: throw EKeyTooLong(code);
    case ecDataTooLarge: throw EDataTooLarge(code);
    case ecIniWrite: throw EIniWrite(code);
    case ecIniRead: throw EIniRead(code);
    case ecRecordExists: throw ERecordExists(code);
    case ecRecordNotFound: throw ERecordNotFound(code);
    case ecDatabaseFull: throw EDatabaseFull(code);
    case ecDatabaseEmpty: throw EDatabaseEmpty(code);
    case ecBadFieldList: throw EBadFieldList(code);
    case ecBadFieldForIndex: throw EBadFieldForIndex(code);
    default: throw EINI(code);
  }
}

// ecKeyTooLong is the upper and ecBadFieldForIndex the lower end of the INI range, both included.
bool IsIniCode(int code) { return code <= ecKeyTooLong && code >= ecBadFieldForIndex; }

}  // namespace

int CheckIniErrorCode(const TQkBaseComponent* component, int code) {
  // Non-negative codes and negative codes outside the INI range go to CheckErrorCode. An INI code
  // is returned unraised only while the component loads.
  if (code >= 0 || !IsIniCode(code)) return CheckErrorCode(component, code);
  if (component != nullptr && component->Loading()) return code;
  RaiseIniError(code);
}

TQkCustomModemDBase::~TQkCustomModemDBase() { CloseDatabase(); }

void TQkCustomModemDBase::SetFileName(const std::string& value) {
  if (qp::TrimAsciiRight(value).empty()) return;
  fileName_ = value;
  // Reopening closes the current file first; while loading only the name is stored.
  if (open_ && !Loading()) SetOpen(true);
}

void TQkCustomModemDBase::SetSortedIndex(bool value) {
  if (value == sortedIndex_) return;
  sortedIndex_ = value;
  // A change of order only marks the cached name list for rebuilding.
  namesStale_ = true;
}

void TQkCustomModemDBase::SetOpen(bool value) {
  if (Loading()) return;
  // The database is closed first, so if opening then throws, open_ stays false and db_ is empty.
  CloseDatabase();
  if (!value) return;
  CheckIniErrorCode(this, ModemDbOpen(fileName_, db_));
  open_ = true;
  // The opened file may hold other names, so the list is rebuilt on next use.
  namesStale_ = true;
}

void TQkCustomModemDBase::EnsureOpen() {
  if (!open_) SetOpen(true);
}

void TQkCustomModemDBase::CloseDatabase() {
  ModemDbClose(db_);
  open_ = false;
}

void TQkCustomModemDBase::ReadModemRecord(const std::string& name, TModemRecord& record) {
  EnsureOpen();
  // buffer_ is overwritten by every read; a failed read resets it before the exception.
  CheckIniErrorCode(this, ModemDbGetModem(*db_, name, buffer_));
  record = ModemRecordFromDb(buffer_);
}

int TQkCustomModemDBase::ModemCount() {
  EnsureOpen();
  return iIniRecordCount(*db_);
}

const std::vector<std::string>& TQkCustomModemDBase::ModemNameList() {
  EnsureOpen();
  // The list is rebuilt only after an open, a reopen or a change of SortedIndex.
  if (!namesStale_) return names_;
  names_.clear();
  // With a count of 0 no keys are read, since iReadIniKeys would report an empty database.
  if (ModemCount() > 0) {
    std::vector<std::string> keys;
    CheckIniErrorCode(this, iReadIniKeys(*db_, keys));
    names_ = std::move(keys);
    if (sortedIndex_) {
      // A sorted list compares without regard to case and keeps one of equal names.
      const auto less = [](const std::string& a, const std::string& b) {
        return qp::AsciiLower(a) < qp::AsciiLower(b);
      };
      // For example "USR", "Hayes", "usr" sorts to "Hayes", "USR", "usr". unique then keeps the
      // first of each case-insensitive run, giving "Hayes", "USR".
      std::stable_sort(names_.begin(), names_.end(), less);
      names_.erase(std::unique(names_.begin(), names_.end(),
                               [](const std::string& a, const std::string& b) {
                                 return qp::AsciiIEquals(a, b);
                               }),
                   names_.end());
    }
  }
  namesStale_ = false;
  return names_;
}

}  // namespace qp::comm
