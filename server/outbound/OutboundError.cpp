// The texts of the delivery failures.
#include "server/outbound/OutboundError.h"

namespace qp {

// The text is the class's prefix with detail appended: FatalDomain with detail "no such domain"
// gives "Fatal error:domain level:no such domain".
std::string IspErrorText(TIspErrorClass kind, std::string_view detail) {
  // Stays empty for a value outside the five classes, so the text is then detail alone.
  std::string_view prefix;
  switch (kind) {
    case TIspErrorClass::TransientDomain: prefix = "Transient error:domain level:"; break;
    case TIspErrorClass::TransientMessage: prefix = "Transient error:message level:"; break;
    case TIspErrorClass::FatalDomain: prefix = "Fatal error:domain level:"; break;
    case TIspErrorClass::FatalMessage: prefix = "Fatal error:message level:"; break;
    case TIspErrorClass::System: prefix = "Fatal error:system level"; break;
  }
  // The prefix is copied into an owning string first, so detail can be appended to it.
  std::string text(prefix);
  text += detail;
  return text;
}

}  // namespace qp
