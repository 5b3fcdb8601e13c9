// Letter case and trimming of ASCII text, independent of the C locale.
#include "platform/AsciiText.h"

#include <algorithm>

namespace qp {

namespace {

// Only a-z and A-Z change; bytes of 128 and above stay as they are, whatever the locale.
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters are compared after raising both to upper case, so 'a' matches 'A' and every other byte
// must be equal.
bool sameLetter(char a, char b) { return upperChar(a) == upperChar(b); }

// Space, tab, CR and LF only.
bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Every byte from 0 to 32, NUL and tab included. DEL and bytes of 128 and above are not trimmed,
// because the comparison is unsigned.
bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

template <typename Pred>
std::string_view trimLeftWhile(std::string_view text, Pred trimmed) {
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  return text;
}

template <typename Pred>
std::string_view trimRightWhile(std::string_view text, Pred trimmed) {
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upperChar);
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

bool AsciiIEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

bool AsciiIStartsWith(std::string_view text, std::string_view prefix) {
  // A prefix longer than the text gives false; an empty prefix gives true.
  return text.size() >= prefix.size() && AsciiIEquals(text.substr(0, prefix.size()), prefix);
}

// Text made only of blanks gives an empty view.
std::string_view TrimAscii(std::string_view text) { return TrimAsciiRight(TrimAsciiLeft(text)); }

std::string_view TrimAsciiLeft(std::string_view text) { return trimLeftWhile(text, isLineBlank); }

std::string_view TrimAsciiRight(std::string_view text) { return trimRightWhile(text, isLineBlank); }

std::string_view TrimAsciiControls(std::string_view text) {
  return trimRightWhile(trimLeftWhile(text, isBlankOrControl), isBlankOrControl);
}

bool HasAsciiControl(std::string_view text) {
  for (char c : text)
    if (IsAsciiControl(c)) return true;
  return false;
}

}  // namespace qp
