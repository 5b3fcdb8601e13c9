// Base64 line codec.
#include "mail/Base64.h"

#include "mail/InOutError.h"

namespace qp {

namespace {

// The value of an alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

unsigned char Base64CharValue(char C) {
  if (C == '=') return 255;
  int value = sextet(C);
  if (value < 0) throw EInOutError("Invalid Character");
  return static_cast<unsigned char>(value);
}

std::string TBase64Decoder::DecodeLine(std::string_view Line) {
  std::string out;
  out.reserve(Line.size() / 4 * 3 + 3);
  for (char c : Line) {
    if (ended_) break;
    if (c == '=') {  // padding: the data ends here
      ended_ = true;
      break;
    }
    int value = sextet(c);
    if (value < 0) continue;  // outside the alphabet: skipped
    bits_ = (bits_ << 6) | static_cast<unsigned long>(value);
    if (++count_ == 4) {
      out.push_back(static_cast<char>((bits_ >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits_ >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits_ & 0xFF));
      bits_ = 0;
      count_ = 0;
    }
  }
  return out;
}

std::string TBase64Decoder::Finish() {
  // A short last group: two characters hold one byte, three hold two.
  std::string out;
  if (count_ == 2) {
    out.push_back(static_cast<char>((bits_ >> 4) & 0xFF));
  } else if (count_ == 3) {
    out.push_back(static_cast<char>((bits_ >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits_ >> 2) & 0xFF));
  }
  bits_ = 0;
  count_ = 0;
  ended_ = false;
  return out;
}

std::string Base64DecodeLine(std::string_view Source) {
  TBase64Decoder decoder;
  std::string out = decoder.DecodeLine(Source);
  return out + decoder.Finish();
}

std::string Base64EncodeLine(std::string_view Source) {
  std::string out;
  out.reserve((Source.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= Source.size(); i += 3) {
    unsigned long bits = (static_cast<unsigned char>(Source[i]) << 16) |
                         (static_cast<unsigned char>(Source[i + 1]) << 8) |
                         static_cast<unsigned char>(Source[i + 2]);
    out.push_back(Base64Alphabet[(bits >> 18) & 63]);
    out.push_back(Base64Alphabet[(bits >> 12) & 63]);
    out.push_back(Base64Alphabet[(bits >> 6) & 63]);
    out.push_back(Base64Alphabet[bits & 63]);
  }
  std::size_t rest = Source.size() - i;
  if (rest == 1) {
    unsigned long bits = static_cast<unsigned char>(Source[i]) << 16;
    out.push_back(Base64Alphabet[(bits >> 18) & 63]);
    out.push_back(Base64Alphabet[(bits >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    unsigned long bits = (static_cast<unsigned char>(Source[i]) << 16) |
                         (static_cast<unsigned char>(Source[i + 1]) << 8);
    out.push_back(Base64Alphabet[(bits >> 18) & 63]);
    out.push_back(Base64Alphabet[(bits >> 12) & 63]);
    out.push_back(Base64Alphabet[(bits >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

}  // namespace qp
