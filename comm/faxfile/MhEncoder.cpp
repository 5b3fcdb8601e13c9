// Modified Huffman coder (see MhEncoder.h).
#include "comm/faxfile/MhEncoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "comm/faxfile/T4Codes.h"

namespace qp::comm {

int findColourChange(const std::uint8_t* line, int width, int pos, bool black) {
  const std::uint8_t flip = black ? 0xFF : 0x00;
  const int bytes = (width + 7) / 8;
  while (pos < width) {
    const int byte = pos >> 3;
    const int bit = pos & 7;
    if (byte + 8 <= bytes) {
      // Sixty-four pixels at once, the current one in the top bit.
      std::uint64_t word;
      std::memcpy(&word, line + byte, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      const std::uint64_t other = (black ? ~word : word) << bit;
      if (other != 0) return std::min(width, pos + std::countl_zero(other));
      pos += 64 - bit;
      continue;
    }
    // Pixels of the other colour become 1 bits, the current pixel first.
    auto other = static_cast<std::uint8_t>((line[byte] ^ flip) << bit);
    if (other != 0) return std::min(width, pos + std::countl_zero(other));
    pos += 8 - bit;
  }
  return width;
}

void MhEncoder::put(std::uint32_t bits, int length) {
  acc_ |= static_cast<std::uint64_t>(bits) << count_;
  count_ += length;
  if (count_ >= 32) {
    const char bytes[4] = {static_cast<char>(acc_), static_cast<char>(acc_ >> 8),
                           static_cast<char>(acc_ >> 16), static_cast<char>(acc_ >> 24)};
    out_.append(bytes, 4);
    acc_ >>= 32;
    count_ -= 32;
  }
}

void MhEncoder::flush() {
  for (; count_ > 0; count_ -= 8) {
    out_.push_back(static_cast<char>(acc_ & 0xFF));
    acc_ >>= 8;
  }
  acc_ = 0;
  count_ = 0;
}

void MhEncoder::fill(int bits) {
  for (; bits > 24; bits -= 24) put(0, 24);
  put(0, bits);
}

void MhEncoder::eol() { put(1u << 11, kT4EolBits); }

void MhEncoder::filledEol() { put(1u << 15, 16); }

void MhEncoder::endPage() {
  filledEol();
  for (int i = 0; i < 7; ++i) eol();
}

namespace {

// Writes codes into a buffer made large enough beforehand (eight bytes to
// spare), the bits held in a local accumulator: each code stores all eight
// bytes of it and moves on by the whole bytes, with no branch.
struct CodeWriter {
  std::uint64_t acc;
  int count;
  char* out;

  void put(const T4Code& code) {
    acc |= static_cast<std::uint64_t>(code.bits) << count;
    count += code.length;
    std::uint64_t bytes = acc;
    if constexpr (std::endian::native != std::endian::little) bytes = __builtin_bswap64(bytes);
    std::memcpy(out, &bytes, 8);
    const int whole = count >> 3;
    out += whole;
    acc >>= whole * 8;
    count &= 7;
  }

  void run(const T4CodeBook& book, bool black, int length) {
    while (length >= kT4MaxMakeup + 64) {
      put(book.makeup(black, kT4MaxMakeup));
      length -= kT4MaxMakeup;
    }
    if (length >= 64) {
      put(book.makeup(black, length & ~63));
      length &= 63;
    }
    put(book.terminating(black, length));
  }
};

}  // namespace

void MhEncoder::runs(const std::uint8_t* line, int width) {
  const T4CodeBook& book = T4CodeBook::instance();
  // At most width + 1 runs of two codes of 13 bits, and a 2560 make-up
  // code for every 2560 pixels of a longer run.
  const std::size_t start = out_.size();
  out_.resize(start + static_cast<std::size_t>(width + 2) * 4 + 16);
  CodeWriter writer{acc_, count_, out_.data() + start};
  bool black = false;
  int pos = 0;
  // A line that starts black starts with a white run of 0.
  do {
    int next = findColourChange(line, width, pos, black);
    writer.run(book, black, next - pos);
    pos = next;
    black = !black;
  } while (pos < width);
  out_.resize(static_cast<std::size_t>(writer.out - out_.data()));
  acc_ = writer.acc;
  count_ = writer.count;
}

}  // namespace qp::comm
