// The enhanced text converter (see EnhancedTextConverter.h).
#include "comm/faxfile/EnhancedTextConverter.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

namespace qp::comm {

int EnhancedTextConverter::RenderTextLine(const std::string& text, FaxBitmap& rows) const {
  QFontMetrics metrics(font_);
  const int width = Converter.LineWidth;
  const int height = std::max(1, metrics.height());
  // Refuses a line whose bitmap would pass kMaxLineBitmapBytes: with a 1728-pixel line (216 bytes
  // a row) that is any font more than 303 pixels high.
  if (static_cast<long>(width / 8) * height > kMaxLineBitmapBytes) return ecFontTooLarge;
  QImage image(width, height, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    painter.setFont(font_);
    painter.setPen(Qt::black);
    // Text starts at the left margin with its baseline at the ascent, so the tallest glyphs reach
    // the top row; each byte is taken as one Latin-1 character.
    painter.drawText(Converter.LeftMargin, metrics.ascent(),
                     QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  }
  rows = FaxBitmap(width, height);
  for (int y = 0; y < height; ++y) {
    const uchar* src = image.constScanLine(y);
    for (int x = 0; x < width; ++x) {
      // Gray values below 128 become black; every other pixel stays white because a new FaxBitmap
      // starts all zero.
      if (src[x] < 128) rows.setPixel(x, y, true);
    }
  }
  return 0;
}

int EnhancedTextConverter::RenderText(const std::string& text, std::vector<FaxBitmap>& pages) const {
  return LayOutText(
      text, [this](const std::string& line, FaxBitmap& rows) { return RenderTextLine(line, rows); },
      Converter.LineWidth, Converter.PageLines(), pages);
}

int EnhancedTextConverter::ConvertText(const std::string& text, const std::string& qkfFile,
                                       const std::string& stationId) {
  std::vector<FaxBitmap> pages;
  // A negative code (a line's font too large) stops before any file is created.
  int code = RenderText(text, pages);
  if (code < 0) return code;
  return Converter.WritePages(pages, qkfFile, stationId);
}

}  // namespace qp::comm
