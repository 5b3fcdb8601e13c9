// Exceptions of the mail message model.
#include "mail/MailErrors.h"

#include "mail/MailStrings.h"

namespace qp {

// The text comes from MailString, so a number absent from the table gives an exception with empty
// text; the number itself is kept for callers.
EMessageError::EMessageError(int Number) : Exception(MailString(Number)), number_(Number) {}

// For example, EListError(7) reads "List index out of bounds (7)".
EListError::EListError(int Index)
    : Exception("List index out of bounds (" + std::to_string(Index) + ")") {}

EFOpenError::EFOpenError(const std::string& FileName, const std::string& Reason)
    : Exception("Cannot open file \"" + FileName + "\". " + Reason) {}

EFCreateError::EFCreateError(const std::string& FileName, const std::string& Reason)
    : Exception("Cannot create file \"" + FileName + "\". " + Reason) {}

}  // namespace qp
