// The paths of the SMTP commands as the session reads them.
//
// The reverse-path of MAIL FROM: is kept exactly as the client gave it,
// since outbound delivery sends from it and addresses its failure notices
// to it: a quoted local part keeps its blanks, quotes and brackets, a blank
// after the colon and parameters after the path are taken as RFC 5321
// allows them.  The domain of a RCPT TO: address is checked before the
// address is classed, so that a name that is no domain is refused rather
// than changed on the way out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qp {

// The reverse-path of the text that follows "MAIL FROM:", without its
// angle brackets ("" for the null sender "<>"); nothing when it is not a
// path: a control character anywhere, an unclosed bracket or quote, a
// blank outside quotes within the path, text glued to the closing bracket.
// A source route ("<@a,@b:user@d>") is dropped as RFC 5321 asks; the
// parameters after the path are passed over.
std::optional<std::string> ParseReversePath(std::string_view argument);

// The argument of RCPT TO: without the source route its path may begin
// with ("<@a,@b:user@d>" is "<user@d>"), as RFC 5321 asks; a route that
// leads to no mailbox ("<@a:>") leaves an empty path.  Any other argument
// is returned as it is.
std::string WithoutSourceRoute(std::string_view argument);

// Whether user, the text before the "@" of a recipient, can be a local
// part: outside quotes it holds none of the characters RFC 5321 keeps out
// of one (":" of a route cut short, "(", ")", ",", ";", "[", "]", "\").
bool LocalPartValid(std::string_view user);

// What makes a recipient's domain no domain at all.
enum class TDomainFault {
  kNone,
  kNoLabel,     // "alice@", "alice@."
  kEmptyLabel,  // "bob@example.test..", "bob@.example.test", "bob@a..test"
  kIpAddress,   // "postmaster@127.0.0.1", "postmaster@[127.0.0.1]"
};

// The fault of domain, the text after the "@" with its one final dot
// already taken off.
TDomainFault DomainFault(std::string_view domain);

}  // namespace qp
