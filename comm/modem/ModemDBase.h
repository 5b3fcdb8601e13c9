// The modem database component: opens the modem database file by name
// (creating it when absent), reads one modem record by name, and lists the
// modem names and their count for the control panel.
//
// Errors of the database are raised as the INI exception family (EINI and
// its leaves) with the code and text of the error table; every other code
// as CheckErrorCode raises it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "comm/core/QkBaseComponent.h"
#include "comm/modem/ModemDatabase.h"

namespace qp::comm {

// Raises the database's exception for a negative code (silent while the
// component is being loaded); returns other codes unchanged.
int CheckIniErrorCode(const TQkBaseComponent* component, int code);

class TQkCustomModemDBase : public TQkBaseComponent {
 public:
  TQkCustomModemDBase() = default;
  ~TQkCustomModemDBase() override;

  const std::string& FileName() const { return fileName_; }
  // A value that is blank is ignored; an open database is reopened under
  // the new name.
  void SetFileName(const std::string& value);
  bool SortedIndex() const { return sortedIndex_; }
  void SetSortedIndex(bool value);
  bool Open() const { return open_; }
  void SetOpen(bool value);

  void ReadModemRecord(const std::string& name, TModemRecord& record);
  int ModemCount();
  // The modem names of the file (sorted when SortedIndex is set); the
  // component keeps the list.
  const std::vector<std::string>& ModemNameList();

 protected:
  void EnsureOpen();

 private:
  void CloseDatabase();

  std::unique_ptr<IniDatabase> db_;
  ModemDbRecord buffer_;
  bool namesStale_ = true;
  bool open_ = false;
  bool sortedIndex_ = false;
  std::string fileName_;
  std::vector<std::string> names_;
};

class TQkModemDBase : public TQkCustomModemDBase {
 public:
  TQkModemDBase() { SetFileName("QKMODEM.INI"); }
};

}  // namespace qp::comm
