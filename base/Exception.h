// Root of every exception family the system raises.  Each component family
// (ESocketError, EMessageError, ENTException, ...) derives from it in its own
// header; a server catches Exception per session or pass, logs message() and
// goes on.
#pragma once

#include <stdexcept>
#include <string>

namespace qp {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

}  // namespace qp
