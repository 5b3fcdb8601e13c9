// Turning result codes into texts and exceptions and back.  The engines
// return negative codes and never raise; the components call CheckErrorCode
// on every result, which raises the exception class that belongs to the
// code with the text of the error string table.
#pragma once

#include <exception>
#include <string>

namespace qp::comm {

class TQkBaseComponent;

// Longest error text handed out.
inline constexpr std::size_t kMaxErrorTextLength = 255;

// The text of the error table for the absolute value of the code; when the
// table has none, the operating system's text for that number with control
// characters turned into blanks and runs of blanks cut to one; empty when
// neither knows the number.
std::string ErrorText(int code);
// The same text (the fax log and the fax service's error handler use it).
std::string ErrorCodeText(int code);

// For a negative code, raises its exception unless the component is being
// loaded from a stored form; otherwise returns the code unchanged.  The
// component may be null.
//   -8                   std::bad_alloc
//   -2 .. -162           EInOutError with the text and the positive code
//   a code with a class  that class, ErrorCode = the code
//   any other code       EQkException "Qk exception", ErrorCode = the code
int CheckErrorCode(const TQkBaseComponent* component, int code);

// The code an exception stands for: an EQkException gives its ErrorCode, an
// EInOutError minus its I/O result, out of memory -8, anything else -9999.
int ExceptionToErrorCode(const std::exception& error);

}  // namespace qp::comm
