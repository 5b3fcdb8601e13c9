// The base of every component of the serial, modem and fax subsystem.  It
// carries the published version text and the "being loaded from a stored
// form" state, during which CheckErrorCode stays silent so that stored
// settings that the hardware refuses do not stop the loading.
#pragma once

#include <string>

namespace qp::comm {

class TQkBaseComponent {
 public:
  TQkBaseComponent() = default;
  virtual ~TQkBaseComponent() = default;
  TQkBaseComponent(const TQkBaseComponent&) = delete;
  TQkBaseComponent& operator=(const TQkBaseComponent&) = delete;

  // Always "v2.52"; a written value is accepted and ignored.
  std::string QkVersion() const { return "v2.52"; }
  void SetQkVersion(const std::string& /*value*/) {}

  // True while the component is being loaded from a stored form.
  bool Loading() const { return loading_; }
  void SetLoading(bool loading) { loading_ = loading; }

 private:
  bool loading_ = false;
};

}  // namespace qp::comm
