// Base64 line codec.
#include "mail/Base64.h"

#include <cstdint>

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

namespace {

// Two output characters for every 12 bits: halves the table look-ups.
struct PairTable {
  char pair[4096][2];
  constexpr PairTable() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = Base64Alphabet[v >> 6];
      pair[v][1] = Base64Alphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

void AppendBase64Line(std::string_view Source, std::string& Out) {
  const std::size_t start = Out.size();
  Out.resize(start + (Source.size() + 2) / 3 * 4);
  char* w = Out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(Source.data());
  const std::size_t n = Source.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    w[0] = kPairs.pair[v >> 12][0];
    w[1] = kPairs.pair[v >> 12][1];
    w[2] = kPairs.pair[v & 0xFFF][0];
    w[3] = kPairs.pair[v & 0xFFF][1];
    w += 4;
  }
  // A last group of one or two bytes: zero bits fill it, "=" pads it.
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (two ? std::uint32_t{p[i + 1]} << 8 : 0);
    w[0] = Base64Alphabet[v >> 18];
    w[1] = Base64Alphabet[(v >> 12) & 63];
    w[2] = two ? Base64Alphabet[(v >> 6) & 63] : '=';
    w[3] = '=';
  }
}

std::string Base64EncodeLine(std::string_view Source) {
  std::string out;
  AppendBase64Line(Source, out);
  return out;
}

}  // namespace qp
