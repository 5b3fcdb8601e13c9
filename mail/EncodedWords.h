// Reading RFC 2047 encoded words ("=?charset?B?...?=" and "=?charset?Q?...?=")
// in header text such as a Subject.  The composer writes a text that is not
// plain ASCII as encoded words; reading them back gives the same bytes, so
// a message keeps its subject through a compose and parse.  The words are
// decoded to the bytes of their own character set (no conversion), as the
// rest of the message model keeps text as bytes.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// Text with every well-formed encoded word replaced by its decoded bytes;
// blanks between two adjacent encoded words are dropped.  Anything that is
// not a well-formed word is kept as it stands.
std::string DecodeHeaderWords(std::string_view Text);

// One past the end of the well-formed encoded word that starts at
// Text[Start]; npos when none starts there.
std::size_t EncodedWordEnd(std::string_view Text, std::size_t Start);

}  // namespace qp
