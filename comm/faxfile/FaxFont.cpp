// The fax font (see FaxFont.h).
#include "comm/faxfile/FaxFont.h"

#include "comm/core/ErrorCodes.h"

namespace qp::comm {

int FaxFont::Load(const std::string& /*fileName*/, bool large, bool doubleHeight) {
  const int width = large ? 20 : 12;
  const int rows = large ? 16 : 8;
  const int bytesPerRow = large ? 3 : 2;
  // The large font follows the small one's 256 x 8 x 2 = 4096 bytes and takes 256 x 16 x 3 =
  // 12288, ending exactly at 16384.
  const std::size_t offset = large ? 4096 : 0;
  const std::size_t size = 256u * static_cast<std::size_t>(rows * bytesPerRow);
  if (offset + size > kFaxFontDataSize) return ecFaxFontNotFound;
  const int copies = doubleHeight ? 2 : 1;
  data_.clear();
  data_.reserve(size * copies);
  for (int c = 0; c < 256; ++c) {
    for (int y = 0; y < rows; ++y) {
      const unsigned char* src = kFaxFontData + offset + (static_cast<std::size_t>(c) * rows + y) * bytesPerRow;
      // With double height each source row is appended twice in a row, so row() finds 16 or 32
      // rows per character at bytesPerRow apart.
      for (int copy = 0; copy < copies; ++copy) data_.append(src, src + bytesPerRow);
    }
  }
  width_ = width;
  height_ = rows * copies;
  bytesPerRow_ = bytesPerRow;
  return ecOK;
}

}  // namespace qp::comm
