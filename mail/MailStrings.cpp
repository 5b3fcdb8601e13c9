// Table of the mail components' numbered texts.
#include "mail/MailStrings.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace qp {

namespace {

// The array's declared size must equal the number of entries listed; each key is a number constant
// paired with its English text.
constexpr std::array<std::pair<int, std::string_view>, 11> kMailStrings = {{
    {kMailSenderRequired, "The address of sender is required"},
    {kMailRecipientRequired, "At least one Recipient, CC or BCC must be entered"},
    {kMailMessageUnassigned, "MailMessage property must be assigned"},
    {kMailMultipartPreamble, "This is a multipart message in MIME format"},
    {kMailUnableToRetrieveHeaders, "Unable to retrieve headers"},
    {kMailMissingContentType, "Missing required field: Content-Type"},
    {kMailNoClosingBoundary, "Cannot find closing boundary"},
    {kMailNoBoundary, "Cannot find boundary"},
    {kMailDecodeAttachmentError, "Error decoding the attachment"},
    {kMailNewsgroupRequired, "Newsgroup header is required"},
    {kMailSubjectRequired, "Subject header is required"},
}};

}  // namespace

// Searches the table in order and returns the first entry whose key equals Number.
std::string MailString(int Number) {
  auto it = std::find_if(kMailStrings.begin(), kMailStrings.end(),
                         [Number](const auto& entry) { return entry.first == Number; });
  // An unknown number yields an empty string rather than an error.
  if (it == kMailStrings.end()) return {};
  return std::string(it->second);
}

}  // namespace qp
