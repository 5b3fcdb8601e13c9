// Constructors of the subsystem's exception base.
#include "comm/core/QkExceptions.h"

#include "comm/core/ErrorRoutines.h"

namespace qp::comm {

// The code is passed to ErrorText for the message and is stored as given, so ErrorCode() returns
// exactly the value passed in.
EQkException::EQkException(int code) : qp::Exception(ErrorText(code)), errorCode_(code) {}

EQkException::EQkException(const std::string& text) : qp::Exception(text), errorCode_(0) {}

EQkException::EQkException(const std::string& text, int code)
    : qp::Exception(text), errorCode_(code) {}

}  // namespace qp::comm
