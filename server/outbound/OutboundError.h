// The errors of outbound delivery.  An eISPError carries a delivery failure
// with its class as a value; the class decides what happens to the
// recipients of the domain that failed, and its text (written to the log
// and to the sender's notice) begins with the class's prefix.
#pragma once

#include <string>
#include <string_view>

#include "base/Exception.h"

namespace qp {

enum class TIspErrorClass {
  TransientDomain,  // "Transient error:domain level:"
  TransientMessage, // "Transient error:message level:"
  FatalDomain,      // "Fatal error:domain level:"
  FatalMessage,     // "Fatal error:message level:"
  System,           // "Fatal error:system level"
};

// The text a failure of class kind is written with: the class's prefix,
// then detail.
std::string IspErrorText(TIspErrorClass kind, std::string_view detail);

class eISPError : public Exception {
 public:
  eISPError(TIspErrorClass kind, const std::string& detail)
      : Exception(IspErrorText(kind, detail)), class_(kind), detail_(detail) {}
  TIspErrorClass Class() const { return class_; }
  // The text without the class's prefix.
  const std::string& Detail() const { return detail_; }

 private:
  TIspErrorClass class_;
  std::string detail_;
};

// A refusal that the server itself calls temporary (a 4xx reply to DATA or
// after the data): the recipients wait for the next pass, with no notice.
class ETransientRefusal : public Exception {
 public:
  using Exception::Exception;
};

// The outcome of a message sent earlier in the pass could not be written
// (a full disk): the session under way ends before its message's text, its
// recipients wait for the next pass, and the pass sends nothing further.
class EPassHalted : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qp
