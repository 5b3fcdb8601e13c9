// Stored header fields put back into a composed message.
#include "mail/StoredHeader.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qp {
namespace {

bool IsContinuation(std::string_view Line) { return !Line.empty() && (Line[0] == ' ' || Line[0] == '\t'); }

// Whether Line begins the field Name ("Name:", letter case aside).
bool IsField(std::string_view Line, std::string_view Name) {
  return Line.size() > Name.size() && Line[Name.size()] == ':' && AsciiIStartsWith(Line, Name);
}

bool IsNamed(std::string_view Line, const std::vector<std::string_view>& Names) {
  return std::any_of(Names.begin(), Names.end(), [&](std::string_view name) { return IsField(Line, name); });
}

// The lines of the header block of Text; Split is where the empty line
// that ends it begins (the end of Text when there is none).
TStringList HeaderLines(const std::string& Text, std::size_t& Split) {
  const std::size_t headerEnd = Text.find("\r\n\r\n");
  Split = headerEnd == std::string::npos ? Text.size() : headerEnd + 2;
  TStringList lines;
  for (std::size_t at = 0; at < Split;) {
    std::size_t end = Text.find("\r\n", at);
    if (end == std::string::npos || end > Split) end = Split;
    lines.emplace_back(Text, at, end - at);
    at = end + 2;
  }
  return lines;
}

}  // namespace

TStringList NamedFields(const TStringList& Header, const std::vector<std::string_view>& Names) {
  TStringList fields;
  bool inField = false;
  for (const std::string& line : Header) {
    if (!IsContinuation(line)) inField = IsNamed(line, Names);
    if (inField) fields.push_back(line);
  }
  return fields;
}

bool HasHeaderField(const TStringList& Header, std::string_view Name) {
  return std::any_of(Header.begin(), Header.end(), [&](const std::string& line) { return IsField(line, Name); });
}

void PutBackStoredFields(std::string& Text, const TStringList& Stored, const std::vector<std::string_view>& Names) {
  std::size_t split = 0;
  const TStringList composed = HeaderLines(Text, split);
  std::string header;
  bool skipping = false;  // in a field of the composed header that gives way
  bool fromSeen = false;
  bool added = false;
  const auto putBack = [&] {
    for (const std::string& line : NamedFields(Stored, Names)) header += line + "\r\n";
    added = true;
  };
  for (const std::string& line : composed) {
    if (IsContinuation(line)) {
      if (!skipping) header += line + "\r\n";
      continue;
    }
    if (fromSeen && !added) putBack();
    skipping = IsNamed(line, Names);
    if (IsField(line, "From")) {
      fromSeen = true;
      if (skipping) putBack();
    }
    if (!skipping) header += line + "\r\n";
  }
  if (!added) putBack();
  Text.replace(0, std::min(split, Text.size()), header);
}

}  // namespace qp
