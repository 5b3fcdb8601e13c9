// Header lines within the length every mail server takes: no line of a
// header written here is longer than 998 octets (RFC 5322 section 2.1.1),
// the line break not counted.  A longer field is folded (a line break put
// before one of its blanks, which a reader takes out again), a parameter
// too long for any line is written in pieces as RFC 2231 continues it, and
// what cannot be brought within the limit is left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

inline constexpr std::size_t kMaxHeaderLineLength = 998;

// Line folded before blanks (a blank or tab then begins each further line)
// into lines of at most kMaxHeaderLineLength, as few as it takes; Line
// alone when it fits.  Empty when some stretch without a blank is too long,
// so that the line cannot be kept.
std::vector<std::string> FoldHeaderLine(std::string_view Line);

// The lines of a field made of Head ("Content-Type: text/plain") and its
// parameters, each "attribute=value" as written: every parameter follows
// "; " on the line while it fits, else begins a further line with a tab.  A
// quoted value left open (cut short at a line break) is closed.  A
// parameter longer than a line takes is written as RFC 2231 continuations
// ("title*0=...; title*1=...", or "title*0*=utf-8''...; title*1*=..." for
// one in the extended form); one that cannot be (a piece of a continuation
// already, or its name alone too long) is left out.
std::vector<std::string> FoldParamField(std::string_view Head, const std::vector<std::string>& Params);

// Param as written, with a quoted value left open closed (a backslash
// that would escape the closing quote dropped).
std::string CloseOpenQuote(std::string_view Param);

}  // namespace qp
