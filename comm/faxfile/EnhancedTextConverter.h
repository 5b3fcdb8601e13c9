// The enhanced text converter: draws each text line with a screen font
// (any font the font system offers) into a monochrome line bitmap, white
// first, the text in black, and takes the fax raster rows from it.  A line
// bitmap of more than 65,536 bytes is refused (ecFontTooLarge).  Needs a
// QGuiApplication for the fonts.
#pragma once

#include <QFont>
#include <string>
#include <vector>

#include "comm/faxfile/FaxConverter.h"

namespace qp::comm {

inline constexpr int ecFontTooLarge = -8055;
inline constexpr int kMaxLineBitmapBytes = 65536;

class EnhancedTextConverter {
 public:
  explicit EnhancedTextConverter(const QFont& font) : font_(font) {}

  FaxConverter Converter;  // line width, left margin, resolution, writing

  // The raster rows of one text line, or ecFontTooLarge.
  int RenderTextLine(const std::string& text, FaxBitmap& rows) const;
  // Lays text out in pages as the text converter does.
  int RenderText(const std::string& text, std::vector<FaxBitmap>& pages) const;
  int ConvertText(const std::string& text, const std::string& qkfFile,
                  const std::string& stationId = "");

 private:
  QFont font_;
};

}  // namespace qp::comm
