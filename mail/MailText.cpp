// Header value, address and line list routines.
#include "mail/MailText.h"

#include <algorithm>
#include <fstream>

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

std::string FirstToken(std::string_view Text) {
  std::size_t end = Text.find_first_of(" ;");
  if (end == std::string_view::npos) return std::string(Text);
  return std::string(TrimAsciiControls(Text.substr(0, end)));
}

void ParseMailAddress(std::string_view Text, std::string& Name, std::string& Address) {
  if (std::size_t open = Text.find('<'); open != std::string_view::npos) {
    std::size_t close = Text.find('>');
    if (close == std::string_view::npos || close < open)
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
