// Uuencode line codec and "begin" line routines.
#include "mail/UUCode.h"

#include <cctype>

#include "mail/InOutError.h"
#include "platform/AsciiText.h"

namespace qp {

unsigned char UUCharValue(char C) {
  // The backquote is the encoder's 0, and the blank is accepted as 0 as well.
  if (C == '`' || C == ' ') return 0;
  // '!' (code 33) gives 1 and '_' (code 95) gives 63.
  if (C >= '!' && C <= '_') return static_cast<unsigned char>(C - 32);
  throw EInOutError("Invalid Character");
}

std::string UUDecodeLine(std::string_view Source) {
  if (Source.empty()) return {};
  // The count character gives 0 to 63 bytes for this line.
  std::size_t count = UUCharValue(Source[0]);
  std::string out;
  // Whole groups of three are decoded, so up to two extra bytes are produced before the resize.
  // For example, count 4 reads two groups, gives 6 bytes and is cut to 4.
  out.reserve(count + 2);
  // Only the groups that hold the counted bytes are read; a line cut short
  // (trailing blanks lost in transit) reads as zero bits.
  for (std::size_t pos = 1; out.size() < count; pos += 4) {
    unsigned long bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Characters past the end of a short line count as 0.
      unsigned char value = pos + k < Source.size() ? UUCharValue(Source[pos + k]) : 0;
      bits = (bits << 6) | value;
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  out.resize(count);
  return out;
}

std::string UUEncodeLine(std::string_view Source) {
  // The count character is taken from UUAlphabet, which has 64 entries, so 64 or more bytes cannot
  // be counted.
  if (Source.size() >= UUAlphabet.size()) throw EInOutError("Line too long to uuencode");
  std::string out;
  out.reserve(1 + (Source.size() + 2) / 3 * 4);
  out.push_back(UUAlphabet[Source.size()]);
  for (std::size_t i = 0; i < Source.size(); i += 3) {
    unsigned long bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // A short last group is padded with zero bytes to make 24 bits.
      unsigned char byte = i + k < Source.size() ? static_cast<unsigned char>(Source[i + k]) : 0;
      bits = (bits << 8) | byte;
    }
    out.push_back(UUAlphabet[(bits >> 18) & 63]);
    out.push_back(UUAlphabet[(bits >> 12) & 63]);
    out.push_back(UUAlphabet[(bits >> 6) & 63]);
    out.push_back(UUAlphabet[bits & 63]);
  }
  // Only as many characters as the bytes need: no padding.
  std::size_t needed = Source.size() * 4 / 3 + (Source.size() % 3 != 0 ? 1 : 0);
  // The length is the bytes' bits in 6-bit characters, rounded up, plus the count character. For
  // example, 1 byte needs 1+1=2 characters, 4 bytes need 5+1=6, and 45 bytes need 60+1=61.
  out.resize(1 + needed);
  return out;
}

bool IsUUBegin(std::string_view Line) {
  // Nine characters is the length of "begin" plus a blank and three mode digits.
  if (Line.size() < 9 || !AsciiIStartsWith(Line, "BEGIN")) return false;
  std::string_view rest = Line.substr(5);
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= ' ') rest.remove_prefix(1);
  // Up to three characters after the blanks are checked. One leading sign is dropped, and each
  // remaining character must be a digit.
  std::string_view mode = rest.substr(0, 3);
  if (!mode.empty() && (mode.front() == '+' || mode.front() == '-')) mode.remove_prefix(1);
  if (mode.empty()) return false;
  for (char c : mode) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string UUFileName(std::string_view Line) {
  // The name starts at a fixed offset of 10, after "begin", a blank, three mode characters and a
  // blank. Shorter lines have no name.
  if (Line.size() <= 10) return {};
  std::string_view rest = Line.substr(10);
  if (rest.front() == '"') {
    std::size_t close = rest.find('"', 1);
    // An unclosed quote gives no name.
    if (close == std::string_view::npos) return {};
    return std::string(rest.substr(1, close - 1));
  }
  // With no blank, find gives npos and the rest of the line is the name.
  return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace qp
