// The fax history log: a component that a fax component calls at every log
// notification (UpdateLog) and that appends the entry to the history file,
// a send component's transmissions or a receive component's receptions.
#pragma once

#include <cstdint>
#include <string>

#include "comm/core/QkBaseComponent.h"

namespace qp::comm {

class TQkCustomAbstractFax;

class TQkFaxLog : public TQkBaseComponent {
 public:
  TQkFaxLog() = default;
  ~TQkFaxLog() override;

  // A relative name lies in the Windows directory of the machine root;
  // an empty name writes nothing.
  const std::string& FaxHistoryName() const { return faxHistoryName_; }
  void SetFaxHistoryName(const std::string& value) { faxHistoryName_ = value.substr(0, 255); }

  // The fax component this log belongs to (linked both ways: setting it
  // sets that component's FaxLog).
  TQkCustomAbstractFax* Fax() const { return fax_; }
  void SetFax(TQkCustomAbstractFax* fax);

  // Appends the entry of a log code (lfaxTransmitStart ... lfaxReceiveFail)
  // about the linked component's session.  A file that cannot be written
  // abandons the entry (the cause goes to the FAX log).
  virtual void UpdateLog(std::int32_t code);

 private:
  friend class TQkCustomAbstractFax;

  // The lines of an entry, each ending in CR LF; empty when the code has
  // none for the kind of the linked component.
  std::string EntryText(std::int32_t code) const;

  std::string faxHistoryName_ = "QKFAX.HIS";
  TQkCustomAbstractFax* fax_ = nullptr;
};

}  // namespace qp::comm
