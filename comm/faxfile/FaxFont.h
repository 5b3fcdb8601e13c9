// The fax font of the text converter: two fonts of 256 characters, a small
// one of 12 x 8 pixels (2 bytes a row, 16 bytes a character) and a large
// one of 20 x 16 pixels (3 bytes a row, 48 bytes a character), one after
// the other in 16,384 bytes.  A row's leftmost pixel is bit 7 of its first
// byte, 1 for black.  The data is generated once from the X11 misc-fixed
// fonts by scripts/make-faxfont and kept in FaxFontData.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace qp::comm {

inline constexpr int kFaxFontDataSize = 16384;
extern const unsigned char kFaxFontData[kFaxFontDataSize];

// The font resource is missing or bad.
inline constexpr int ecFaxFontNotFound = -8052;

class FaxFont {
 public:
  // Copies the small or large font; with double height each row is
  // repeated (16 or 32 rows).  The file name callers pass is not used: the
  // font is always the one built in.
  int Load(const std::string& fileName, bool large, bool doubleHeight);

  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  // Row (0 .. height - 1) of character c.
  const std::uint8_t* row(unsigned char c, int y) const {
    return data_.data() + (static_cast<std::size_t>(c) * height_ + y) * bytesPerRow_;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  int bytesPerRow_ = 0;
  std::basic_string<std::uint8_t> data_;
};

}  // namespace qp::comm
