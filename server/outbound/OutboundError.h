// The errors of outbound delivery.  An eISPError carries a delivery failure
// whose text names its class by a prefix; the class decides what happens
// to the recipients of the domain that failed.
#pragma once

#include <string>
#include <string_view>

#include "base/Exception.h"

namespace qp {

class eISPError : public Exception {
 public:
  using Exception::Exception;
};

// A refusal that the server itself calls temporary (a 4xx reply to DATA or
// after the data): the recipients wait for the next pass, with no notice.
class ETransientRefusal : public Exception {
 public:
  using Exception::Exception;
};

enum class TIspErrorClass {
  TransientDomain,  // "Transient error:domain level:"
  TransientMessage, // "Transient error:message level:"
  FatalDomain,      // "Fatal error:domain level:"
  FatalMessage,     // "Fatal error:message level:"
  System,           // "Fatal error:system level"
  None,             // any other text
};

inline constexpr std::string_view kTransientDomain = "Transient error:domain level:";
inline constexpr std::string_view kTransientMessage = "Transient error:message level:";
inline constexpr std::string_view kFatalDomain = "Fatal error:domain level:";
inline constexpr std::string_view kFatalMessage = "Fatal error:message level:";
inline constexpr std::string_view kSystemLevel = "Fatal error:system level";

TIspErrorClass ClassOfIspError(std::string_view text);

}  // namespace qp
