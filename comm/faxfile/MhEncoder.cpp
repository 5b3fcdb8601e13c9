// Modified Huffman coder (see MhEncoder.h).
#include "comm/faxfile/MhEncoder.h"

#include <algorithm>
#include <bit>

#include "comm/faxfile/T4Codes.h"

namespace qp::comm {

int findColourChange(const std::uint8_t* line, int width, int pos, bool black) {
  const std::uint8_t flip = black ? 0xFF : 0x00;
  while (pos < width) {
    int bit = pos & 7;
    // Pixels of the other colour become 1 bits, the current pixel first.
    auto other = static_cast<std::uint8_t>((line[pos >> 3] ^ flip) << bit);
    if (other != 0) return std::min(width, pos + std::countl_zero(other));
    pos += 8 - bit;
  }
  return width;
}

void MhEncoder::put(std::uint32_t bits, int length) {
  acc_ |= static_cast<std::uint64_t>(bits) << count_;
  count_ += length;
  while (count_ >= 8) {
    out_.push_back(static_cast<char>(acc_ & 0xFF));
    acc_ >>= 8;
    count_ -= 8;
  }
}

void MhEncoder::flush() {
  if (count_ > 0) out_.push_back(static_cast<char>(acc_ & 0xFF));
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

void MhEncoder::run(bool black, int length) {
  const T4CodeBook& book = T4CodeBook::instance();
  while (length >= kT4MaxMakeup + 64) {
    const T4Code& code = book.makeup(black, kT4MaxMakeup);
    put(code.bits, code.length);
    length -= kT4MaxMakeup;
  }
  if (length >= 64) {
    const T4Code& code = book.makeup(black, length & ~63);
    put(code.bits, code.length);
    length &= 63;
  }
  const T4Code& code = book.terminating(black, length);
  put(code.bits, code.length);
}

void MhEncoder::runs(const std::uint8_t* line, int width) {
  bool black = false;
  int pos = 0;
  // A line that starts black starts with a white run of 0.
  while (pos < width || pos == 0) {
    int next = findColourChange(line, width, pos, black);
    run(black, next - pos);
    pos = next;
    black = !black;
    if (width == 0) break;
  }
}

}  // namespace qp::comm
