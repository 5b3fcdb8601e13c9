// Raw header lines with field lookup.
//
// A field's value is everything after the first ":" of its line with the
// blanks around it removed, so "Subject:Hello" reads as "Hello" just as
// "Subject: Hello" does.  Address fields are split at commas, but never at
// a comma inside a quoted display name, on the first line or on any of its
// continuation lines, and empty items (a folded line's final comma) are
// left out.
#include "mail/Headers.h"

#include <algorithm>

#include "mail/MailErrors.h"
#include "platform/AsciiText.h"

namespace qp {

namespace {

// Blanks and control characters are trimmed from both ends.
std::string Trim(std::string_view Text) { return std::string(TrimAsciiControls(Text)); }

bool IsContinuation(const std::string& Line) {
  return !Line.empty() && (Line[0] == ' ' || Line[0] == '\t');
}

std::string WithColon(const std::string& Name) {
  if (!Name.empty() && Name.back() == ':') return Name;
  return Name + ":";
}

// The text after the first ":" of Line, trimmed.
std::string ValueAfterColon(const std::string& Line) {
  const auto colon = Line.find(':');
  if (colon == std::string::npos) return Trim(Line);
  return Trim(Line.substr(colon + 1));
}

// Splits Text at the commas that stand outside double quotes and adds each
// trimmed piece to List.  Empty pieces (the comma that ends a folded line)
// add nothing.
void AddCommaItems(const std::string& Text, TStringList& List) {
  std::string piece;
  bool quoted = false;
  const auto addPiece = [&] {
    std::string item = Trim(piece);
    if (!item.empty()) List.push_back(std::move(item));
    piece.clear();
  };
  for (char c : Text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      addPiece();
      continue;
    }
    piece += c;
  }
  addPiece();
}

}  // namespace

const std::string& TmsHeaders::Strings(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return lines_[static_cast<std::size_t>(Index)];
}

std::string& TmsHeaders::Strings(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return lines_[static_cast<std::size_t>(Index)];
}

int TmsHeaders::Add(const std::string& Line) {
  lines_.push_back(Line);
  return Count() - 1;
}

void TmsHeaders::Insert(int Index, const std::string& Line) {
  if (Index < 0 || Index > Count()) throw EListError(Index);
  lines_.insert(lines_.begin() + Index, Line);
}

void TmsHeaders::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  lines_.erase(lines_.begin() + Index);
}

std::string TmsHeaders::GetFieldValue(const std::string& Name) const {
  if (lines_.empty()) return {};
  const std::string name = WithColon(Name);
  auto line = std::find_if(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return AsciiIStartsWith(l, name); });
  if (line == lines_.end()) return {};
  std::string value = ValueAfterColon(*line);
  for (++line; line != lines_.end() && IsContinuation(*line); ++line) {
    value += ' ';
    value += Trim(*line);
  }
  return value;
}

void TmsHeaders::GetFieldList(const std::string& Name, TStringList& List) const {
  List.clear();
  if (lines_.empty()) return;
  std::size_t i = 0;
  while (i < lines_.size()) {
    const std::string& line = lines_[i];
    if (!AsciiIStartsWith(line, Name)) {
      ++i;
      continue;
    }
    if (line.find(':') == std::string::npos) return;
    AddCommaItems(ValueAfterColon(line), List);
    for (++i; i < lines_.size() && lines_[i].find(':') == std::string::npos; ++i)
      AddCommaItems(Trim(lines_[i]), List);
  }
}

void TmsHeaders::RemoveField(const std::string& Name) {
  if (lines_.empty()) return;
  const std::string name = WithColon(Name);
  auto first = std::find_if(lines_.begin(), lines_.end(),
                            [&](const std::string& l) { return AsciiIStartsWith(l, name); });
  if (first == lines_.end()) return;
  auto last = std::next(first);
  while (last != lines_.end() && IsContinuation(*last)) ++last;
  lines_.erase(first, last);
}

}  // namespace qp
