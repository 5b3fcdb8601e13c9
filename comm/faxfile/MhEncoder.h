// Modified Huffman (T.4 one-dimensional) coder.  Appends codes to a byte
// string, least significant bit first in each byte, the order in which a
// fax modem sends them.  A raster line is a bit array, leftmost pixel in
// bit 7 of the first byte, 1 for black.
#pragma once

#include <cstdint>
#include <string>

namespace qp::comm {

class MhEncoder {
 public:
  // Codes are appended to out; call flush() before using the bytes.
  explicit MhEncoder(std::string& out) : out_(out) {}
  ~MhEncoder() { flush(); }
  MhEncoder(const MhEncoder&) = delete;
  MhEncoder& operator=(const MhEncoder&) = delete;

  // The twelve-bit EOL code.
  void eol();
  // Four fill bits and an EOL: the sixteen-bit EOL that starts each line.
  void filledEol();
  // The runs of one line of width pixels, starting with white.
  void runs(const std::uint8_t* line, int width);
  // A whole line: sixteen-bit EOL, then its runs.
  void line(const std::uint8_t* bits, int width) {
    filledEol();
    runs(bits, width);
  }
  // End of page: one sixteen-bit EOL and seven EOL codes.
  void endPage();
  // Zero fill bits (placed before an EOL).
  void fill(int bits);
  // Any bits, the first in bit 0 (at most 24 at a time).
  void put(std::uint32_t bits, int length);
  // Writes out the bits still held, the last byte padded with zeros.
  void flush();

 private:

  std::string& out_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// The first pixel at or after pos whose colour differs from black, or
// width when there is none.
int findColourChange(const std::uint8_t* line, int width, int pos, bool black);

}  // namespace qp::comm
