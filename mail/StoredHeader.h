// The header of a message composed again from what a store keeps of it:
// the composer writes some fields from the message's own properties (From
// from its sender, To and CC from its recipient lists, Subject from its
// subject, ...) and drops the stored lines of those names.  Where the
// fields as the sender wrote them are what is to go out, they are put back
// into the composed text, line for line as they came.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "mail/MailTypes.h"

namespace qp {

// The fields of Header (lines, continuation lines of their own) called
// one of Names (letter case aside), each with its continuation lines.
TStringList NamedFields(const TStringList& Header, const std::vector<std::string_view>& Names);

// True when Header (lines, continuation lines of their own) holds a field
// called Name (letter case aside).
bool HasHeaderField(const TStringList& Header, std::string_view Name);

// Puts back into Text (a composed message, CR LF lines) the fields called
// one of Names as Stored (the header lines the message came with) holds
// them: every field of those names in the composed header is dropped, and
// the stored ones, each with its continuation lines, go unchanged and in
// their stored order right after the composed From field (in its place
// when From is one of Names; at the end of the header when it has no
// From).  The body is not touched.
void PutBackStoredFields(std::string& Text, const TStringList& Stored, const std::vector<std::string_view>& Names);

}  // namespace qp
