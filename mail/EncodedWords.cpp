// Encoded-word reader: finds "=?", checks the word's shape and decodes its
// Base64 or Q text; a malformed word is left as plain text.
#include "mail/EncodedWords.h"

#include <cctype>
#include <optional>

#include "mail/Base64.h"

namespace qp {

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

std::optional<std::string> DecodeQ(std::string_view Text) {
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= Text.size()) return std::nullopt;
      const int high = HexValue(Text[i + 1]);
      const int low = HexValue(Text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Base64DecodeLine skips what is not of its alphabet; a word holding
// anything else is not taken for an encoded one.
std::optional<std::string> DecodeB(std::string_view Text) {
  for (char c : Text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
  return Base64DecodeLine(Text);
}

struct Word {
  std::size_t end;  // one past the closing "?="
  std::string bytes;
};

// The encoded word that starts at Text[Start] ("=?"), when it is one.
std::optional<Word> ReadWord(std::string_view Text, std::size_t Start) {
  const std::size_t charsetEnd = Text.find('?', Start + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd == Start + 2) return std::nullopt;
  if (charsetEnd + 2 >= Text.size() || Text[charsetEnd + 2] != '?') return std::nullopt;
  const char style = static_cast<char>(std::toupper(static_cast<unsigned char>(Text[charsetEnd + 1])));
  if (style != 'B' && style != 'Q') return std::nullopt;
  const std::size_t textStart = charsetEnd + 3;
  const std::size_t close = Text.find("?=", textStart);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = Text.substr(textStart, close - textStart);
  if (encoded.find(' ') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> bytes = style == 'B' ? DecodeB(encoded) : DecodeQ(encoded);
  if (!bytes) return std::nullopt;
  return Word{close + 2, std::move(*bytes)};
}

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

}  // namespace

std::size_t EncodedWordEnd(std::string_view Text, std::size_t Start) {
  if (Text.compare(Start, 2, "=?") != 0) return std::string_view::npos;
  const std::optional<Word> word = ReadWord(Text, Start);
  return word ? word->end : std::string_view::npos;
}

std::string DecodeHeaderWords(std::string_view Text) {
  std::string out;
  std::size_t pendingBlanks = 0;  // blanks after a decoded word, held back
  bool afterWord = false;
  for (std::size_t i = 0; i < Text.size();) {
    if (Text.compare(i, 2, "=?") == 0) {
      if (std::optional<Word> word = ReadWord(Text, i)) {
        out += word->bytes;  // blanks between two words are dropped
        i = word->end;
        afterWord = true;
        pendingBlanks = 0;
        continue;
      }
    }
    if (afterWord && IsBlank(Text[i])) {
      ++pendingBlanks;
      ++i;
      continue;
    }
    if (pendingBlanks > 0) out.append(Text.substr(i - pendingBlanks, pendingBlanks));
    pendingBlanks = 0;
    afterWord = false;
    out += Text[i++];
  }
  if (pendingBlanks > 0) out.append(Text.substr(Text.size() - pendingBlanks));
  return out;
}

}  // namespace qp
