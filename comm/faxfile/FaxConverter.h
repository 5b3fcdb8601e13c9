// The converter: turns text and bitmaps into fax pages of T.4
// one-dimensional lines.  Text is drawn through the fax font (FaxFont),
// each raster row of a text line made of that row of every character's
// bits, starting at the left margin.  Bitmaps of another width are fitted
// to the fax line: a narrower one is placed at the left edge, a wider one
// is scaled down to the line width with its proportions kept.  A coded page
// is its lines, each a sixteen-bit EOL and the line's runs, then one
// sixteen-bit EOL and seven EOL codes; pages go into a QKF file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/FaxFont.h"
#include "comm/faxfile/QkfFile.h"

namespace qp::comm {

// Raster lines a converted text page holds at standard resolution (about
// eleven inches); a fine page holds twice as many.
inline constexpr int kStandardPageLines = 1100;

// Renders the raster rows of one text line; a negative result stops.
using TextLineRenderer = std::function<int(const std::string& line, FaxBitmap& rows)>;

// Lays text out in pages of width pixels and at most pageLines lines:
// lines split at CR LF, CR or LF, a form feed starting a new page.
int LayOutText(const std::string& text, const TextLineRenderer& render, int width, int pageLines,
               std::vector<FaxBitmap>& pages);

class FaxConverter {
 public:
  int LineWidth = 1728;
  int LeftMargin = 50;
  bool Fine = false;  // pages are marked fine resolution

  // Chooses the fax font (see FaxFont::Load).
  int SetFont(bool large, bool doubleHeight);
  const FaxFont& Font() const { return font_; }

  // The raster rows of one text line: font height rows of LineWidth
  // pixels.  Tabs stop every eight characters; what passes the line's
  // right edge is cut.
  FaxBitmap RenderTextLine(const std::string& text) const;

  // A bitmap fitted to LineWidth (see above).
  FaxBitmap FitBitmap(const FaxBitmap& bitmap) const;

  // The coded data of one page made of the bitmap's lines.
  std::string CodePage(const FaxBitmap& page) const;

  // Lays text out in pages (see LayOutText) and returns the page bitmaps.
  std::vector<FaxBitmap> RenderText(const std::string& text) const;
  int PageLines() const { return Fine ? 2 * kStandardPageLines : kStandardPageLines; }

  // Writes the pages of text, or of a bitmap, to a new QKF file.
  int ConvertText(const std::string& text, const std::string& qkfFile,
                  const std::string& stationId = "");
  // The same for a text file (read line by line, its lines joined again).
  int ConvertTextFile(const std::string& textFile, const std::string& qkfFile,
                      const std::string& stationId = "");
  int ConvertBitmap(const FaxBitmap& bitmap, const std::string& qkfFile,
                    const std::string& stationId = "");

  // Writes page bitmaps of LineWidth pixels as the pages of a new QKF file.
  int WritePages(const std::vector<FaxBitmap>& pages, const std::string& qkfFile,
                 const std::string& stationId);

 private:
  FaxFont font_;
};

}  // namespace qp::comm
