// Letter case, trimming and control characters of ASCII text.  Protocol words, header names,
// table expressions and file names compare without regard to case only for
// the letters a-z; bytes outside ASCII stay as they are whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// text with a-z raised to A-Z, or A-Z lowered to a-z.
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);

// The letter case of a-z/A-Z ignored; every other byte must match.
bool AsciiIEquals(std::string_view a, std::string_view b);
bool AsciiIStartsWith(std::string_view text, std::string_view prefix);

// text without blanks, tabs, CRs and LFs at both ends, at the start or at
// the end.
std::string_view TrimAscii(std::string_view text);
std::string_view TrimAsciiLeft(std::string_view text);
std::string_view TrimAsciiRight(std::string_view text);

// text without any byte up to the blank (control characters included) at
// both ends, as mail header values are trimmed.
std::string_view TrimAsciiControls(std::string_view text);

// The ASCII control characters: bytes 0 to 31 and DEL (127).
inline bool IsAsciiControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
bool HasAsciiControl(std::string_view text);

}  // namespace qp
