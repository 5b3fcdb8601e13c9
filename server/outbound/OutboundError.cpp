// Classifying a delivery failure by the prefix of its text.
#include "server/outbound/OutboundError.h"

namespace qp {

TIspErrorClass ClassOfIspError(std::string_view text) {
  if (text.starts_with(kTransientDomain)) return TIspErrorClass::TransientDomain;
  if (text.starts_with(kTransientMessage)) return TIspErrorClass::TransientMessage;
  if (text.starts_with(kFatalDomain)) return TIspErrorClass::FatalDomain;
  if (text.starts_with(kFatalMessage)) return TIspErrorClass::FatalMessage;
  if (text.starts_with(kSystemLevel)) return TIspErrorClass::System;
  return TIspErrorClass::None;
}

}  // namespace qp
