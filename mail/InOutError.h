// EInOutError: the input/output error of the mail components: "Invalid
// Character" from the Base64 and uuencode character tables, and file errors
// of SaveListToFile.  The parser turns it into its own decoding error.
#pragma once

#include "base/Exception.h"

namespace qp {

class EInOutError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qp
