// Base64 line codec.
#include "mail/Base64.h"

#include <cstdint>
#include <utility>

#include "mail/InOutError.h"

namespace qp {

namespace {

constexpr std::uint8_t kSkip = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

// The value of every byte: 0..63 for the alphabet, kPad for "=", kSkip for
// anything else.
struct ValueTable {
  std::uint8_t value[256];
  constexpr ValueTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = kSkip;
    for (std::size_t i = 0; i < Base64Alphabet.size(); ++i)
      value[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<std::uint8_t>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};
constexpr ValueTable kValues;

}  // namespace

unsigned char Base64CharValue(char C) {
  const std::uint8_t value = kValues.value[static_cast<unsigned char>(C)];
  if (value == kPad) return 255;
  if (value == kSkip) throw EInOutError("Invalid Character");
  return value;
}

void TBase64Appender::Line(std::string_view Text) {
  const std::size_t start = out_.size();
  out_.resize(start + Text.size() / 4 * 3 + 3);
  char* w = out_.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
  const auto* e = p + Text.size();
  bool padded = false;
  while (p < e) {
    // Whole groups of four alphabet characters: the common case.
    if (count_ == 0 && e - p >= 4) {
      const std::uint32_t a = kValues.value[p[0]], b = kValues.value[p[1]], c = kValues.value[p[2]],
                          d = kValues.value[p[3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        w[0] = static_cast<char>(v >> 16);
        w[1] = static_cast<char>(v >> 8);
        w[2] = static_cast<char>(v);
        w += 3;
        p += 4;
        continue;
      }
    }
    const std::uint8_t v = kValues.value[*p++];
    if (v < 64) {
      bits_ = (bits_ << 6) | v;
      if (++count_ == 4) {
        w[0] = static_cast<char>(bits_ >> 16);
        w[1] = static_cast<char>(bits_ >> 8);
        w[2] = static_cast<char>(bits_);
        w += 3;
        bits_ = 0;
        count_ = 0;
      }
    } else if (v == kPad) {
      padded = true;  // the rest of the line is padding
      break;
    }
  }
  out_.resize(static_cast<std::size_t>(w - out_.data()));
  if (padded) Finish();
}

void TBase64Appender::Finish() {
  // A short last group: two characters hold one byte, three hold two.
  if (count_ == 2) out_ += static_cast<char>(bits_ >> 4);
  if (count_ == 3) {
    out_ += static_cast<char>(bits_ >> 10);
    out_ += static_cast<char>(bits_ >> 2);
  }
  bits_ = 0;
  count_ = 0;
}

// Decoded through the appender; the data ends at the first "=", whose short
// group waits for Finish.
std::string TBase64Decoder::DecodeLine(std::string_view Line) {
  if (ended_) return {};
  if (const std::size_t pad = Line.find('='); pad != std::string_view::npos) {
    Line = Line.substr(0, pad);
    ended_ = true;
  }
  appender_.Line(Line);
  return std::exchange(out_, {});
}

std::string TBase64Decoder::Finish() {
  appender_.Finish();
  ended_ = false;
  return std::exchange(out_, {});
}

std::string Base64DecodeLine(std::string_view Source) {
  std::string out;
  TBase64Appender appender(out);
  appender.Line(Source);
  appender.Finish();
  return out;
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
