// Exceptions of the mail message model: the numbered message error, a bad
// list index, and the file errors raised when an attachment or a message
// file cannot be opened or created.
#pragma once

#include <string>

#include "base/Exception.h"

namespace qp {

// A message check or structure error; its text is the numbered mail text.
class EMessageError : public Exception {
 public:
  explicit EMessageError(int Number);
  int Number() const { return number_; }

 private:
  int number_;
};

// An index outside a list: "List index out of bounds (<index>)".
class EListError : public Exception {
 public:
  explicit EListError(int Index);
};

// A file that could not be read: "Cannot open file "<name>". <reason>".
class EFOpenError : public Exception {
 public:
  EFOpenError(const std::string& FileName, const std::string& Reason);
};

// A file that could not be created: "Cannot create file "<name>". <reason>".
class EFCreateError : public Exception {
 public:
  EFCreateError(const std::string& FileName, const std::string& Reason);
};

}  // namespace qp
