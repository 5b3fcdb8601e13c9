// The converter (see FaxConverter.h).
#include "comm/faxfile/FaxConverter.h"

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>

#include "comm/core/ErrorCodes.h"
#include "comm/core/LineReader.h"
#include "comm/faxfile/MhEncoder.h"

namespace qp::comm {
namespace {

std::string expandTabs(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      // Pads to the next multiple of eight columns, counted on the expanded output: a tab at
      // column 3 adds five spaces, one at column 8 adds eight.
      out.append(8 - out.size() % 8, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Each rendered line's rows are appended to the current page; a line that would push the page past
// pageLines starts a new page first, so a page exceeds pageLines only when a single line does.
int LayOutText(const std::string& text, const TextLineRenderer& render, int width, int pageLines,
               std::vector<FaxBitmap>& pages) {
  pages.clear();
  FaxBitmap page(width, 0);
  auto endPage = [&] {
    // A page with no rows is never kept, so repeated form feeds or a trailing form feed add no
    // blank page.
    if (page.height > 0) pages.push_back(std::move(page));
    page = FaxBitmap(width, 0);
  };
  auto addLine = [&](const std::string& line) {
    FaxBitmap rows;
    int code = render(line, rows);
    if (code < 0) return code;
    if (page.height + rows.height > pageLines) endPage();
    page.bits += rows.bits;
    page.height += rows.height;
    return 0;
  };
  std::string line;
  bool open = false;  // a line has begun that no line end has closed
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end; a lone CR or LF also ends a line, and an empty line still
      // adds its blank rows.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (int code = addLine(line); code < 0) return code;
      line.clear();
      open = false;
    } else if (c == '\f') {
      // A form feed closes an unfinished line first, but adds no empty line when the line was
      // already closed.
      if (open) {
        if (int code = addLine(line); code < 0) return code;
      }
      line.clear();
      open = false;
      endPage();
    } else {
      line += c;
      open = true;
    }
  }
  // Text that does not end in a line end still gets its last line.
  if (open) {
    if (int code = addLine(line); code < 0) return code;
  }
  endPage();
  return 0;
}

int FaxConverter::SetFont(bool large, bool doubleHeight) {
  return font_.Load("QKFAX.FNT", large, doubleHeight);
}

FaxBitmap FaxConverter::RenderTextLine(const std::string& text) const {
  FaxBitmap rows(LineWidth, font_.height());
  std::string line = expandTabs(text);
  int x = LeftMargin;
  for (unsigned char c : line) {
    // A character that would cross the right edge stops the line, so the rest of it is dropped.
    if (x + font_.width() > LineWidth) break;
    for (int y = 0; y < font_.height(); ++y) {
      const std::uint8_t* glyph = font_.row(c, y);
      for (int px = 0; px < font_.width(); ++px) {
        // Pixel px of the glyph row sits in byte px / 8, most significant bit first, the same
        // layout FaxBitmap uses.
        if (glyph[px >> 3] & (0x80 >> (px & 7))) rows.setPixel(x + px, y, true);
      }
    }
    x += font_.width();
  }
  return rows;
}

std::vector<FaxBitmap> FaxConverter::RenderText(const std::string& text) const {
  std::vector<FaxBitmap> pages;
  // This renderer always returns 0, so layout never stops early here.
  LayOutText(
      text,
      [this](const std::string& line, FaxBitmap& rows) {
        rows = RenderTextLine(line);
        return 0;
      },
      LineWidth, PageLines(), pages);
  return pages;
}

FaxBitmap FaxConverter::FitBitmap(const FaxBitmap& bitmap) const {
  // A bitmap no wider than the line is copied row by row to the left edge; the bytes to its right
  // stay white.
  if (bitmap.width <= LineWidth) {
    FaxBitmap out(LineWidth, bitmap.height);
    const std::size_t bytes = static_cast<std::size_t>(bitmap.bytesPerLine);
    for (int y = 0; y < bitmap.height; ++y) {
      std::copy(bitmap.line(y), bitmap.line(y) + bytes, out.line(y));
      // Pixels of the last byte past the bitmap's width stay white.
      if (bitmap.width % 8) out.line(y)[bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - bitmap.width % 8));
    }
    return out;
  }
  // A wider bitmap is scaled by LineWidth / width in both directions, nearest pixel: 3456 x 1000
  // becomes 1728 x 500, output pixel (x, y) taken from source (2x, 2y); at least one row is kept.
  const int height = static_cast<int>(static_cast<std::int64_t>(bitmap.height) * LineWidth / bitmap.width);
  FaxBitmap out(LineWidth, std::max(height, 1));
  for (int y = 0; y < out.height; ++y) {
    int sy = static_cast<int>(static_cast<std::int64_t>(y) * bitmap.height / out.height);
    for (int x = 0; x < LineWidth; ++x) {
      int sx = static_cast<int>(static_cast<std::int64_t>(x) * bitmap.width / LineWidth);
      if (bitmap.pixel(sx, sy)) out.setPixel(x, y, true);
    }
  }
  return out;
}

std::string FaxConverter::CodePage(const FaxBitmap& page) const {
  std::string data;
  MhEncoder encoder(data);
  // Each raster line is coded on its own, then the page end is coded and the encoder flushed
  // before data is returned.
  for (int y = 0; y < page.height; ++y) encoder.line(page.line(y), page.width);
  encoder.endPage();
  encoder.flush();
  return data;
}

int FaxConverter::WritePages(const std::vector<FaxBitmap>& pages, const std::string& qkfFile,
                             const std::string& stationId) {
  QkfWriter writer;
  int code = writer.Create(qkfFile, stationId);
  if (code < 0) return code;
  // Every page gets the same flags: fine when Fine is set, wide only for a 2048-pixel line.
  std::uint16_t flags = static_cast<std::uint16_t>((Fine ? kPageFine : 0) | (LineWidth == 2048 ? kPageWide : 0));
  // The first page that fails to be added ends the loop and its code is returned.
  for (const FaxBitmap& page : pages) {
    code = writer.AddPage(flags, CodePage(page));
    if (code < 0) return code;
  }
  return writer.Close();
}

int FaxConverter::ConvertText(const std::string& text, const std::string& qkfFile,
                              const std::string& stationId) {
  // A font height of zero means no font is loaded yet; the small font is loaded then, doubled in
  // height when Fine is set.
  if (font_.height() == 0) {
    int code = SetFont(false, Fine);
    if (code < 0) return code;
  }
  return WritePages(RenderText(text), qkfFile, stationId);
}

int FaxConverter::ConvertTextFile(const std::string& textFile, const std::string& qkfFile,
                                  const std::string& stationId) {
  if (textFile.empty() || !std::filesystem::exists(textFile)) return ecFileNotFound;
  auto stream = std::make_unique<std::ifstream>(textFile, std::ios::binary);
  if (!*stream) return ecAccessDenied;
  TLineReader reader(std::move(stream));
  std::string text;
  std::string line;
  while (reader.ReadLine(line)) text += line + "\n";
  return ConvertText(text, qkfFile, stationId);
}

int FaxConverter::ConvertBitmap(const FaxBitmap& bitmap, const std::string& qkfFile,
                                const std::string& stationId) {
  if (bitmap.width <= 0 || bitmap.height <= 0) return ecBadGraphicsFormat;
  FaxBitmap fitted = FitBitmap(bitmap);
  std::vector<FaxBitmap> pages;
  // The fitted bitmap is cut into pages of PageLines rows, the last holding the rest: 2500 rows at
  // standard resolution give pages of 1100, 1100 and 300 rows.
  for (int top = 0; top < fitted.height; top += PageLines()) {
    int rows = std::min(PageLines(), fitted.height - top);
    FaxBitmap page(LineWidth, rows);
    page.bits = fitted.bits.substr(static_cast<std::size_t>(top) * fitted.bytesPerLine,
                                   static_cast<std::size_t>(rows) * fitted.bytesPerLine);
    pages.push_back(std::move(page));
  }
  return WritePages(pages, qkfFile, stationId);
}

}  // namespace qp::comm
