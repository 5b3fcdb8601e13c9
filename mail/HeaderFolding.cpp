// Folding header lines and their parameters.
#include "mail/HeaderFolding.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qp {
namespace {

constexpr std::size_t kLimit = kMaxHeaderLineLength;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where to break Text (a line that begins with a blank when it is a
// continuation): before the first blank of the last run of blanks that
// leaves a piece of at most kLimit octets holding more than blanks; 0
// when there is none.
std::size_t BreakAt(std::string_view Text) {
  for (std::size_t at = std::min(Text.size() - 1, kLimit); at > 0; --at)
    if (IsBlank(Text[at]) && !IsBlank(Text[at - 1])) {
      const std::string_view piece = Text.substr(0, at);
      if (piece.find_first_not_of(" \t") != std::string_view::npos) return at;
    }
  return 0;
}

// The value of a quoted parameter without its quotes, escapes kept; the
// value as it stands when it is not quoted.
std::string_view ValueText(std::string_view Value, bool& Quoted) {
  Quoted = Value.size() >= 2 && Value.front() == '"' && Value.back() == '"';
  return Quoted ? Value.substr(1, Value.size() - 2) : Value;
}

// Value cut into pieces of at most Size octets, never inside an escape
// ("\x") of a quoted value nor inside a "%XX" of an extended one.
std::vector<std::string> Pieces(std::string_view Value, std::size_t Size, bool Quoted, bool Extended) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < Value.size()) {
    std::size_t end = std::min(start + Size, Value.size());
    if (end < Value.size()) {
      std::size_t unit = start;  // the start of the escape or triplet that holds end
      for (std::size_t i = start; i < end;) {
        const std::size_t length = Quoted && Value[i] == '\\' ? 2 : Extended && Value[i] == '%' ? 3 : 1;
        if (i + length > end) {
          unit = i;
          break;
        }
        i += length;
        unit = i;
      }
      end = unit;
    }
    if (end == start) return {};
    pieces.emplace_back(Value.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Param as RFC 2231 continuations, each short enough for a line of its
// own (a tab before it, a ";" after it); empty when it cannot be.
std::vector<std::string> Continuations(std::string_view Param) {
  const std::size_t equals = Param.find('=');
  if (equals == std::string_view::npos) return {};
  const std::string_view attribute = TrimAsciiControls(Param.substr(0, equals));
  const std::string_view value = TrimAsciiControls(Param.substr(equals + 1));
  const std::size_t star = attribute.find('*');
  // "title*=" (extended) may be continued; "title*0=" is a piece already.
  const bool extended = star != std::string_view::npos;
  if (attribute.empty() || (extended && star + 1 != attribute.size())) return {};
  const std::string_view name = extended ? attribute.substr(0, star) : attribute;
  bool quoted = false;
  const std::string_view text = extended ? value : ValueText(value, quoted);
  // A tab, the name, "*" and up to 7 digits, "*=", two quotes and ";".
  const std::size_t overhead = 1 + name.size() + 1 + 7 + 2 + 2 + 1;
  if (overhead + 8 > kLimit) return {};
  const std::vector<std::string> pieces = Pieces(text, kLimit - overhead, !extended, extended);
  if (pieces.empty()) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = std::string(name) + "*" + std::to_string(i);
    if (extended)
      piece += "*=" + pieces[i];
    else
      piece += "=\"" + pieces[i] + "\"";
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

std::vector<std::string> FoldHeaderLine(std::string_view Line) {
  std::vector<std::string> lines;
  while (Line.size() > kLimit) {
    const std::size_t at = BreakAt(Line);
    if (at == 0) return {};
    lines.emplace_back(Line.substr(0, at));
    Line.remove_prefix(at);
  }
  lines.emplace_back(Line);
  return lines;
}

std::string CloseOpenQuote(std::string_view Param) {
  bool quoted = false;
  bool escaped = false;
  for (const char c : Param) {
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  std::string out(Param);
  if (!quoted) return out;
  if (escaped) out.pop_back();
  return out + '"';
}

std::vector<std::string> FoldParamField(std::string_view Head, const std::vector<std::string>& Params) {
  std::vector<std::string> lines{std::string(Head)};
  auto add = [&lines](const std::string& param) {
    // The ";" that a further parameter puts after it counts too.
    if (lines.back().size() + 2 + param.size() + 1 <= kLimit) {
      lines.back() += "; " + param;
    } else {
      lines.back() += ";";
      lines.push_back("\t" + param);
    }
  };
  for (const std::string& written : Params) {
    const std::string param = CloseOpenQuote(written);
    if (1 + param.size() + 1 <= kLimit) {
      add(param);
      continue;
    }
    for (const std::string& piece : Continuations(param)) add(piece);
  }
  return lines;
}

}  // namespace qp
