// The header section of a received message as its spool file keeps it.
//
// The session replaces the client's Message-ID with one of its own and
// gives a message that has a Sender line but no From line a From line made
// from it.  The edit works on whole header fields (a line and the folded
// lines that continue it), so a folded Message-ID goes with all its lines,
// the new line never lands inside another field or past the blank line,
// and the body is never touched: the caller passes only the header
// section.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// header: the trace block and the client's header lines, each ended by
// CR LF, without the blank line that ends the section.  messageIdLine: the
// new "Message-ID: <...>" line without its line end.
//
// The first Message-ID field is taken out and the new line put one field
// below where it stood (where it stood when no field follows); without a
// Message-ID field the new line comes first.  When there is a Sender field
// and no From field, "From: " followed by the Sender field's text is put
// just above the Sender field.
std::string RewriteSpoolHeader(std::string_view header, const std::string& messageIdLine);

}  // namespace qp
