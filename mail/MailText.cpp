// Header value, address and line list routines.
#include "mail/MailText.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "base/Exception.h"
#include "mail/InOutError.h"
#include "platform/AsciiText.h"

namespace qp {

namespace {

constexpr std::size_t kMaxFieldLength = 255;

std::string cut(std::string text) {
  if (text.size() > kMaxFieldLength) text.resize(kMaxFieldLength);
  return text;
}

}  // namespace

void SplitTextLines(std::string_view Text, std::vector<std::string>& Lines) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c != '\r' && c != '\n') continue;
    Lines.emplace_back(Text.substr(start, i - start));
    if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < Text.size()) Lines.emplace_back(Text.substr(start));
}

std::string StripQuotes(std::string_view Text) {
  std::string_view text = TrimAsciiControls(Text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string GetParamValue(std::string_view Key, std::string_view Text) {
  if (Key.empty()) return {};
  std::size_t at = AsciiUpper(Text).find(AsciiUpper(Key));
  if (at == std::string::npos) return {};
  std::size_t from = at + Key.size() + 1;  // the key and its "="
  std::string_view rest = from < Text.size() ? TrimAsciiControls(Text.substr(from)) : std::string_view();
  std::string_view value;
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    value = rest.substr(0, rest.find('"'));
  } else {
    value = rest.substr(0, rest.find(' '));
  }
  if (!value.empty() && value.back() == ';') value.remove_suffix(1);
  return std::string(TrimAsciiControls(value));
}

namespace {

// A backslash that escapes a quote or a backslash in a quoted value; any
// other stays, as in the Windows paths some mail programs write unescaped
// ("C:\x\y.txt").
bool IsQuotedPair(std::string_view Text, std::size_t At) {
  return Text[At] == '\\' && At + 1 < Text.size() && (Text[At + 1] == '"' || Text[At + 1] == '\\');
}

}  // namespace

std::vector<std::string> HeaderParamTexts(std::string_view Text) {
  std::vector<std::string> pieces;
  std::size_t start = Text.find(';');
  while (start != std::string_view::npos && start < Text.size()) {
    ++start;
    std::size_t end = start;
    bool quoted = false;
    for (; end < Text.size(); ++end) {
      const char c = Text[end];
      if (quoted && IsQuotedPair(Text, end)) {
        ++end;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ';') {
        break;
      }
    }
    const std::string_view piece = TrimAsciiControls(Text.substr(start, std::min(end, Text.size()) - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end < Text.size() ? end : std::string_view::npos;
  }
  return pieces;
}

std::string ParamsExcept(std::string_view Text, std::initializer_list<std::string_view> Omitted) {
  std::string params;
  for (const std::string& param : HeaderParamTexts(Text)) {
    const std::string_view attribute = TrimAsciiControls(std::string_view(param).substr(0, param.find('=')));
    const std::string name = AsciiLower(attribute.substr(0, attribute.find('*')));
    if (std::find(Omitted.begin(), Omitted.end(), name) == Omitted.end()) params += "; " + param;
  }
  return params;
}

namespace {

// One "attribute=value" parameter of a header value; a quoted value loses
// its quotes and the backslashes that escape a quote or a backslash.
struct THeaderParam {
  std::string attribute;
  std::string value;
};

// The parameters after the first ";" of a header value, split at the ";"
// that stand outside double quotes.
std::vector<THeaderParam> SplitHeaderParams(std::string_view Text) {
  std::vector<THeaderParam> params;
  for (const std::string& piece : HeaderParamTexts(Text)) {
    const std::size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    THeaderParam param{std::string(TrimAsciiControls(std::string_view(piece).substr(0, equals))), {}};
    std::string_view value = TrimAsciiControls(std::string_view(piece).substr(equals + 1));
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      for (std::size_t i = 0; i < value.size() && value[i] != '"'; ++i) {
        if (IsQuotedPair(value, i)) ++i;
        param.value += value[i];
      }
    } else {
      param.value = std::string(value);
    }
    params.push_back(std::move(param));
  }
  return params;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes undone; a "%" that starts no escape stays as it is.
std::string PercentDecoded(std::string_view Text) {
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0 && HexValue(Text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

// A piece of an RFC 2231 value: its number (0 for the one-piece form) and
// whether it carries %XX escapes.
struct TValuePiece {
  bool encoded = false;
  std::string value;
};

// The piece number an attribute gives for Key ("Key*", "Key*N", "Key*N*");
// -1 when the attribute is not one of these.
int PieceNumber(std::string_view Attribute, std::string_view Key, bool& encoded) {
  const std::string head = std::string(Key) + "*";
  if (Attribute.size() < head.size() || !AsciiIEquals(Attribute.substr(0, head.size()), head)) return -1;
  std::string_view rest = Attribute.substr(head.size());
  encoded = rest.empty() || rest.back() == '*';
  if (rest.empty()) return 0;
  if (rest.back() == '*') rest.remove_suffix(1);
  constexpr std::size_t kMaxDigits = 4;
  if (rest.empty() || rest.size() > kMaxDigits ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  if (rest.size() > 1 && rest.front() == '0') return -1;
  return std::stoi(std::string(rest));
}

}  // namespace

std::string GetExtendedParamValue(std::string_view Key, std::string_view Text) {
  if (Key.empty()) return {};
  std::map<int, TValuePiece> pieces;
  for (THeaderParam& param : SplitHeaderParams(Text)) {
    bool encoded = false;
    const int number = PieceNumber(param.attribute, Key, encoded);
    if (number >= 0 && pieces.count(number) == 0) pieces[number] = {encoded, std::move(param.value)};
  }
  std::string value;
  for (int number = 0;; ++number) {
    const auto piece = pieces.find(number);
    if (piece == pieces.end()) break;
    std::string_view text = piece->second.value;
    if (!piece->second.encoded) {
      value += text;
      continue;
    }
    // The first escaped piece names its character set and language.
    if (number == 0) {
      const std::size_t charsetEnd = text.find('\'');
      const std::size_t languageEnd =
          charsetEnd == std::string_view::npos ? std::string_view::npos : text.find('\'', charsetEnd + 1);
      if (languageEnd != std::string_view::npos) text.remove_prefix(languageEnd + 1);
    }
    value += PercentDecoded(text);
  }
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return value;
}

std::string GetNameParamValue(std::string_view Key, std::string_view Text) {
  std::string extended = GetExtendedParamValue(Key, Text);
  if (!extended.empty()) return extended;
  // A quoted name keeps the quotes and backslashes it escapes ("a \"b\".pdf").
  for (const THeaderParam& param : SplitHeaderParams(Text))
    if (AsciiIEquals(param.attribute, Key) && !param.value.empty()) return param.value;
  return GetParamValue(Key, Text);
}

std::string FirstToken(std::string_view Text) {
  std::size_t end = Text.find_first_of(" ;");
  if (end == std::string_view::npos) return std::string(Text);
  return std::string(TrimAsciiControls(Text.substr(0, end)));
}

namespace {

// The first C at or after From that stands outside double quotes (a
// backslash in quotes escapes the next character); npos when none.
std::size_t FindUnquoted(std::string_view Text, char C, std::size_t From = 0) {
  bool quoted = false;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (quoted && Text[i] == '\\') {
      ++i;
    } else if (Text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && Text[i] == C && i >= From) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// The brackets of the address are the ones outside quotes: a display name
// may hold "<" and ">" in quotes ('"<weird>" <w@example.org>').
void ParseMailAddress(std::string_view Text, std::string& Name, std::string& Address) {
  if (std::size_t open = FindUnquoted(Text, '<'); open != std::string_view::npos) {
    std::size_t close = FindUnquoted(Text, '>', open);
    if (close == std::string_view::npos)
      throw Exception("Unable to parse email address");
    std::string rest(Text.substr(0, open));
    rest.append(Text.substr(close + 1));
    Address = cut(StripQuotes(Text.substr(open + 1, close - open - 1)));
    Name = cut(StripQuotes(rest));
    return;
  }
  if (std::size_t open = Text.find('('); open != std::string_view::npos) {
    std::string_view comment = Text.substr(open + 1);
    if (!comment.empty()) comment.remove_suffix(1);  // its ")"
    Address = cut(StripQuotes(Text.substr(0, open)));
    Name = cut(StripQuotes(comment));
    return;
  }
  Address = cut(std::string(Text));
  Name.clear();
}

void SaveListToFile(const std::vector<std::string>& List, const std::string& FileName) {
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  if (!file) throw EInOutError("Cannot create file " + FileName);
  for (const std::string& line : List) {
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
    file.write("\r\n", 2);
  }
  file.close();
  if (file.fail()) throw EInOutError("Error writing file " + FileName);
}

}  // namespace qp
