// The converter: text through the fax font, text through a screen font,
// and bitmaps of other widths; each converted page, read back from the
// QKF file and decoded by netpbm's g3topbm, matches the rendering.
#include <gtest/gtest.h>

#include <QFont>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/faxfile/EnhancedTextConverter.h"
#include "comm/faxfile/FaxConverter.h"
#include "tests/comm/faxfile/FaxTestSupport.h"

namespace qp::test {
namespace {

using namespace qp::comm;

// Each test gets a fresh TempDir, and file_ is the converted output inside it; file_ must stay
// declared after dir_ so that dir_ exists when file_ is initialised.
class FaxConverterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file_ = (dir_.path() / "out.qkf").string();

  // Page n of the converted file as g3topbm decodes it.
  FaxBitmap decodedByNetpbm(int n, QkfPageHeader* header = nullptr) {
    // Page n counts from 1. The scratch files page.g3 and page.pbm are overwritten on each call.
    QkfReader reader;
    EXPECT_EQ(0, reader.Open(file_));
    QkfPageHeader ph;
    std::string data;
    EXPECT_EQ(0, reader.PageData(n, ph, data));
    if (header) *header = ph;
    std::string g3 = (dir_.path() / "page.g3").string();
    std::string pbm = (dir_.path() / "page.pbm").string();
    writeFile(g3, data);
    // The page data is stored least significant bit first, so g3topbm needs -reversebits. run
    // throws, failing the test, if the command fails.
    run("g3topbm -reversebits " + g3 + " > " + pbm);
    return fromPbm(readFile(pbm));
  }
};

TEST_F(FaxConverterTest, TextThroughTheFaxFont) {
  FaxConverter converter;
  ASSERT_EQ(0, converter.SetFont(false, false));
  // Both "\r\n" and "\n" end a line, and "\f" starts a new page. So page one holds "Hi\tthere" and
  // "second line", and "page two" goes on the second page.
  ASSERT_EQ(0, converter.ConvertText("Hi\tthere\r\nsecond line\n\fpage two", file_, "SENDER"));
  QkfFileHeader header;
  ASSERT_EQ(0, ReadFaxHeader(file_, header));
  EXPECT_EQ(2, header.pageCount);
  EXPECT_EQ("SENDER", header.stationId);

  std::vector<FaxBitmap> pages = converter.RenderText("Hi\tthere\r\nsecond line\n\fpage two");
  ASSERT_EQ(2u, pages.size());
  EXPECT_EQ(16, pages[0].height);  // two lines of the 8-row font
  QkfPageHeader ph;
  EXPECT_TRUE(sameBitmap(pages[0], decodedByNetpbm(1, &ph)));
  // Fine is left unset here, so the page is written at standard resolution.
  EXPECT_FALSE(ph.fine());
  EXPECT_TRUE(sameBitmap(pages[1], decodedByNetpbm(2)));

  // 'H' is drawn at the left margin, row by row from the font; the tab
  // moves "there" to the ninth character cell.
  const FaxFont& font = converter.Font();
  // Font rows are msb first: pixel x is bit 0x80 >> (x & 7) of byte x >> 3. Cells are 12 pixels
  // wide after a 50-pixel margin, so the ninth cell starts at 50 + 8 * 12 = 146.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 12; ++x) {
      bool inFont = font.row('H', y)[x >> 3] & (0x80 >> (x & 7));
      EXPECT_EQ(inFont, pages[0].pixel(50 + x, y)) << x << "," << y;
      bool t = font.row('t', y)[x >> 3] & (0x80 >> (x & 7));
      EXPECT_EQ(t, pages[0].pixel(50 + 8 * 12 + x, y)) << x << "," << y;
    }
  }
  // Row 3 of the 50-pixel margin carries no ink.
  for (int x = 0; x < 50; ++x) EXPECT_FALSE(pages[0].pixel(x, 3));
}

TEST_F(FaxConverterTest, TextFile) {
  std::string textFile = (dir_.path() / "letter.txt").string();
  writeFile(textFile, "Dear sir,\r\n\r\nplease find the invoice.\r\n\fSecond page\r\n");
  FaxConverter converter;
  ASSERT_EQ(0, converter.ConvertTextFile(textFile, file_));
  // The file's CRLF line ends must render the same as plain LF. The three lines "Dear sir,", the
  // empty line and the invoice line give 3 * 8 = 24 rows.
  std::vector<FaxBitmap> pages = converter.RenderText("Dear sir,\n\nplease find the invoice.\n\fSecond page\n");
  ASSERT_EQ(2u, pages.size());
  EXPECT_EQ(24, pages[0].height);
  EXPECT_TRUE(sameBitmap(pages[0], decodedByNetpbm(1)));
  EXPECT_TRUE(sameBitmap(pages[1], decodedByNetpbm(2)));
  EXPECT_EQ(ecFileNotFound, converter.ConvertTextFile((dir_.path() / "none.txt").string(), file_));
}

TEST_F(FaxConverterTest, LargeDoubleHeightFontAndFinePages) {
  FaxConverter converter;
  converter.Fine = true;
  // With both flags set, the glyph cell grows to 20 by 32 pixels, and the pages below are written
  // at fine resolution.
  ASSERT_EQ(0, converter.SetFont(true, true));
  EXPECT_EQ(20, converter.Font().width());
  EXPECT_EQ(32, converter.Font().height());
  std::string text;
  for (int i = 0; i < 80; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(0, converter.ConvertText(text, file_));
  std::vector<FaxBitmap> pages = converter.RenderText(text);
  // At fine resolution a page holds 68 lines of 32 rows, which is 2176 rows. The remaining 12 of
  // the 80 lines fall to page two.
  ASSERT_EQ(2u, pages.size());  // 68 lines of 32 rows fill a fine page
  EXPECT_EQ(68 * 32, pages[0].height);
  QkfPageHeader ph;
  EXPECT_TRUE(sameBitmap(pages[1], decodedByNetpbm(2, &ph)));
  EXPECT_TRUE(ph.fine());
}

TEST_F(FaxConverterTest, BitmapsOfOtherWidths) {
  struct Case {
    const char* name;
    FaxBitmap bitmap;
    int wantHeight;
  };
  // A narrower bitmap keeps its height and is padded to 1728. A 1728-wide bitmap passes unchanged.
  // A 3456-wide bitmap is halved in both directions, so 200 rows become 100.
  const std::vector<Case> cases = {
      {"narrower, placed at the left edge", randomNoise(803, 40, 11), 40},
      {"the fax width", textPage(1728, 120, 12), 120},
      {"twice the fax width, scaled to half", scannedPage(3456, 200, 13), 100},
  };
  for (const auto& c : cases) {
    FaxConverter converter;
    ASSERT_EQ(0, converter.ConvertBitmap(c.bitmap, file_)) << c.name;
    FaxBitmap fitted = converter.FitBitmap(c.bitmap);
    EXPECT_EQ(1728, fitted.width) << c.name;
    EXPECT_EQ(c.wantHeight, fitted.height) << c.name;
    EXPECT_TRUE(sameBitmap(fitted, decodedByNetpbm(1))) << c.name;
  }
  // Within the 803 source columns the pixels are copied unchanged, and every column from 803 to
  // 1727 is white.
  FaxBitmap narrow = randomNoise(803, 2, 11);
  FaxBitmap fitted = FaxConverter().FitBitmap(narrow);
  for (int x = 0; x < 803; ++x) EXPECT_EQ(narrow.pixel(x, 1), fitted.pixel(x, 1));
  for (int x = 803; x < 1728; ++x) EXPECT_FALSE(fitted.pixel(x, 1)) << x;
  // An empty bitmap is refused with ecBadGraphicsFormat.
  EXPECT_EQ(ecBadGraphicsFormat, FaxConverter().ConvertBitmap(FaxBitmap(), file_));
}

class EnhancedConverterTest : public FaxConverterTest {
 protected:
  // This runs once for the suite, before any test in it. Qt fonts need a GUI application.
  static void SetUpTestSuite() { ensureGuiApplication(); }
};

TEST_F(EnhancedConverterTest, TextThroughAScreenFont) {
  QFont font("DejaVu Sans Mono");
  font.setPixelSize(28);
  EnhancedTextConverter converter(font);
  ASSERT_EQ(0, converter.ConvertText("Quillpost fax\nline two", file_));
  std::vector<FaxBitmap> pages;
  ASSERT_EQ(0, converter.RenderText("Quillpost fax\nline two", pages));
  ASSERT_EQ(1u, pages.size());
  EXPECT_TRUE(sameBitmap(pages[0], decodedByNetpbm(1)));
  // Ink only right of the margin, and some of it.
  int black = 0;
  for (int y = 0; y < pages[0].height; ++y) {
    for (int x = 0; x < 1728; ++x) {
      if (!pages[0].pixel(x, y)) continue;
      ++black;
      EXPECT_GE(x, 49) << y;
    }
  }
  EXPECT_GT(black, 500);
}

TEST_F(EnhancedConverterTest, TooLargeFontIsRefused) {
  QFont font("DejaVu Sans Mono");
  font.setPixelSize(400);
  EnhancedTextConverter converter(font);
  FaxBitmap rows;
  // A 400-pixel font is refused when rendering a single line and when converting a whole text,
  // both with ecFontTooLarge.
  EXPECT_EQ(ecFontTooLarge, converter.RenderTextLine("x", rows));
  EXPECT_EQ(ecFontTooLarge, converter.ConvertText("x", file_));
  EXPECT_EQ("Font selected for enhanced text converter too large", ErrorText(ecFontTooLarge));
}

}  // namespace
}  // namespace qp::test
