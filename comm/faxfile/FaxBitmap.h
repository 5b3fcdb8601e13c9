// A monochrome bitmap of fax raster lines: each line a bit array of
// bytesPerLine bytes, leftmost pixel in bit 7 of its first byte, 1 for
// black.  The unpacker builds one from a page; the converter codes one.
#pragma once

#include <cstdint>
#include <string>

namespace qp::comm {

struct FaxBitmap {
  int width = 0;
  int height = 0;
  int bytesPerLine = 0;
  std::string bits;  // height * bytesPerLine bytes

  FaxBitmap() = default;
  FaxBitmap(int w, int h)
      : width(w), height(h), bytesPerLine((w + 7) / 8),
        bits(static_cast<std::size_t>(h) * static_cast<std::size_t>((w + 7) / 8), '\0') {}

  std::uint8_t* line(int y) {
    return reinterpret_cast<std::uint8_t*>(bits.data()) + static_cast<std::size_t>(y) * bytesPerLine;
  }
  const std::uint8_t* line(int y) const {
    return reinterpret_cast<const std::uint8_t*>(bits.data()) +
           static_cast<std::size_t>(y) * bytesPerLine;
  }
  bool pixel(int x, int y) const { return (line(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void setPixel(int x, int y, bool black) {
    auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
    if (black) {
      line(y)[x >> 3] |= mask;
    } else {
      line(y)[x >> 3] &= static_cast<std::uint8_t>(~mask);
    }
  }
};

}  // namespace qp::comm
