// The numbered message texts of the mail components (57100-57118).  The
// message, parser, composer and SMTP client raise their errors by number;
// this table turns a number into the text shown to the user and logged.
#pragma once

#include <string>

namespace qp {

inline constexpr int kMailSenderRequired = 57100;
inline constexpr int kMailRecipientRequired = 57101;
inline constexpr int kMailMessageUnassigned = 57102;
inline constexpr int kMailMultipartPreamble = 57106;
inline constexpr int kMailUnableToRetrieveHeaders = 57107;
inline constexpr int kMailMissingContentType = 57108;
inline constexpr int kMailNoClosingBoundary = 57109;
inline constexpr int kMailNoBoundary = 57110;
inline constexpr int kMailDecodeAttachmentError = 57111;
inline constexpr int kMailNewsgroupRequired = 57115;
inline constexpr int kMailSubjectRequired = 57116;

// The text of a mail message number; empty for a number with no text.
std::string MailString(int Number);

}  // namespace qp
