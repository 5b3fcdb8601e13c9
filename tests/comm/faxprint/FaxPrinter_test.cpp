// The fax printer, printing into PDF files that poppler's pdftoppm and
// pdftotext read back: the page image is there, in proportion, with its
// header and footer lines; several pages a sheet; the print log; and every
// way out of a job (finished, failed, cancelled) ends it and logs the truth.
#include <gtest/gtest.h>

#include <QPageLayout>

#include "comm/core/QkExceptions.h"
#include "comm/faxfile/FaxConverter.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/faxprint/FaxPrinter.h"
#include "tests/comm/faxfile/FaxTestSupport.h"
#include "tests/support/PrivateCups.h"

namespace qp::test {
namespace {

using namespace qp::comm;

// A grey image read from pdftoppm (PGM, P5).
struct Gray {
  int width = 0, height = 0;
  std::string pixels;
  bool dark(int x, int y) const { return static_cast<unsigned char>(pixels[static_cast<std::size_t>(y) * width + x]) < 128; }
};

Gray readPgm(const std::string& data) {
  Gray g;
  std::size_t pos = 0;
  auto token = [&] {
    while (std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    std::size_t start = pos;
    while (!std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  if (token() != "P5") return g;
  g.width = std::stoi(token());
  g.height = std::stoi(token());
  token();
  g.pixels = data.substr(pos + 1);
  return g;
}

// A fax page: a 24-pixel black frame round the edge, a black block in its
// top-left quarter and some lines of text in the fax font.
FaxBitmap framedPage(int width, int height) {
  FaxBitmap page(width, height);
  FaxConverter converter;
  converter.LeftMargin = 200;
  converter.SetFont(true, true);
  int top = 700;
  for (const char* text : {"Quillpost fax printer test page", "The quick brown fox jumps over the lazy dog.",
                           "0123456789 !?$%&()"}) {
    FaxBitmap rows = converter.RenderTextLine(text);
    std::copy(rows.bits.begin(), rows.bits.end(), page.bits.begin() + static_cast<std::ptrdiff_t>(top) * page.bytesPerLine);
    top += rows.height + 16;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool frame = x < 24 || y < 24 || x >= width - 24 || y >= height - 24;
      bool block = x > 200 && x < 600 && y > 200 && y < 600;
      if (frame || block) page.setPixel(x, y, true);
    }
  }
  return page;
}

// Text as pdftotext gives it, with the ligatures that the font drew (the
// Unicode presentation forms U+FB00 to U+FB06) taken back to their letters.
std::string withoutLigatures(std::string text) {
  static const std::pair<const char*, const char*> kLigatures[] = {
      {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"},
      {"\uFB04", "ffl"}, {"\uFB05", "st"}, {"\uFB06", "st"},
  };
  for (const auto& [ligature, letters] : kLigatures) {
    const std::string form(ligature);
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at))
      text.replace(at, form.size(), letters);
  }
  return text;
}

// Bounding box of the dark pixels in a part of the image.
QRect inkBox(const Gray& g, const QRect& area) {
  int left = g.width, right = -1, top = g.height, bottom = -1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!g.dark(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

class FaxPrinterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureGuiApplication(); }

  TempMachineRoot root_;
  // The pages are read back from the PDF file: the print system is out of
  // reach, as on a machine without a default printer.
  PrivateCups noPrintSystem_{false};
  TempDir dir_;
  // The name holds the letter pairs that the header's font joins into
  // ligatures, as the random folder name may too.
  std::string fax_ = (dir_.path() / "fluffy-office-fifth.qkf").string();
  std::string pdf_ = (dir_.path() / "out.pdf").string();

  // A fax of pages framed pages (fine, 1728 pixels); damaged: the data of
  // page 2 is garbage that holds no whole line.
  void writeFax(int pages, bool damagedSecond = false) {
    QkfWriter writer;
    ASSERT_EQ(0, writer.Create(fax_, "REMOTE"));
    std::string coded = FaxConverter().CodePage(framedPage(1728, 2200));
    for (int n = 1; n <= pages; ++n) {
      ASSERT_EQ(0, writer.AddPage(kPageFine, damagedSecond && n == 2 ? std::string(40, '\x55') : coded));
    }
    ASSERT_EQ(0, writer.Close());
  }

  void preparePrinter(TQkFaxPrinter& printer) {
    printer.OutputFileName = pdf_;
    printer.FaxHeader.Caption = "FILE: $F";
    printer.FaxFooter.Caption = "PAGE: $P of $N";
    QFont font("DejaVu Sans");
    font.setPointSize(12);
    printer.FaxHeader.SetFont(font);
    printer.FaxFooter.SetFont(font);
    printer.SetFileName(fax_);
  }

  int pdfPages() {
    std::string info = run("pdfinfo " + pdf_);
    auto at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
  }

  Gray renderPage(int page, int dpi = 60) {
    std::string prefix = (dir_.path() / "sheet").string();
    run("pdftoppm -r " + std::to_string(dpi) + " -gray -singlefile -f " + std::to_string(page) + " -l " +
        std::to_string(page) + " " + pdf_ + " " + prefix);
    return readPgm(readFile(prefix + ".pgm"));
  }
};

TEST_F(FaxPrinterTest, OnePageASheetWithHeaderAndFooterInProportion) {
  writeFax(3);
  TQkFaxPrinter printer;
  preparePrinter(printer);
  EXPECT_EQ("Qk Fax Printer", printer.Caption());
  std::vector<int> logged;
  printer.OnFaxPrintLog = [&](TQkCustomFaxPrinter&, int code) { logged.push_back(code); };
  printer.PrintFaxFile();
  EXPECT_EQ((std::vector<int>{kFaxPrintStarted, kFaxPrintFinished}), logged);
  EXPECT_EQ(0, printer.CurrentPage());
  ASSERT_EQ(3, pdfPages());

  std::string text = withoutLigatures(run("pdftotext -f 2 -l 2 -layout " + pdf_ + " -"));
  EXPECT_NE(std::string::npos, text.find("FILE: " + fax_)) << text;
  EXPECT_NE(std::string::npos, text.find("PAGE: 2 of 3")) << text;

  // The image fills 93 % of the printable width with the fax page's
  // proportions (1728 x 2200 pixels at 204 x 196 per inch).
  const int dpi = 100;
  Gray sheet = renderPage(2, dpi);
  QRectF paint = printer.Printer().pageLayout().paintRect(QPageLayout::Inch);
  QRect printable(static_cast<int>(paint.left() * dpi), static_cast<int>(paint.top() * dpi),
                  static_cast<int>(paint.width() * dpi), static_cast<int>(paint.height() * dpi));
  // Rows between the header and footer bands: the frame's sides.
  int middle = printable.top() + printable.height() / 2;
  QRect row = inkBox(sheet, QRect(0, middle, sheet.width, 1));
  ASSERT_FALSE(row.isNull());
  EXPECT_NEAR(0.93, double(row.width()) / printable.width(), 0.01);
  EXPECT_NEAR(printable.left(), row.left(), 2);
  int column = row.left() + 5;
  QRect side = inkBox(sheet, QRect(column, 0, 1, sheet.height));
  double wantAspect = (2200 / 196.0) / (1728 / 204.0);
  // The column runs from the header's rule to the footer's rule; the frame
  // is the longest dark run in it.
  int longest = 0, length = 0, frameTop = 0, runTop = 0;
  for (int y = side.top(); y <= side.bottom(); ++y) {
    if (sheet.dark(column, y)) {
      if (length++ == 0) runTop = y;
      if (length > longest) longest = length, frameTop = runTop;
    } else {
      length = 0;
    }
  }
  EXPECT_NEAR(wantAspect, double(longest) / row.width(), 0.02);
  // Header text and rule above the image, footer below it.
  EXPECT_LT(printable.top(), frameTop - 5);
  EXPECT_GT(printable.bottom(), frameTop + longest + 5);
  QRect headerInk = inkBox(sheet, QRect(printable.left(), printable.top(), printable.width(), frameTop - printable.top() - 2));
  EXPECT_GT(headerInk.width(), 100) << "no header line";
  // The block in the page's top-left quarter stays top-left.
  EXPECT_TRUE(sheet.dark(row.left() + row.width() * 400 / 1728, frameTop + row.width() * 400 / 1728));

  // Keep one sheet to look at.
  std::filesystem::path artifacts = buildDir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  run("pdftoppm -r 60 -png -singlefile -f 2 -l 2 " + pdf_ + " " + (artifacts / "fax-print-page").string());
}

TEST_F(FaxPrinterTest, SeveralPagesASheet) {
  struct Case {
    const char* name;
    QPageLayout::Orientation orientation;
    int pages;
    int wantSheets;
  };
  const std::vector<Case> cases = {
      {"portrait: pages 1 to 4 share a sheet, page 5 starts the next", QPageLayout::Portrait, 5, 2},
      {"portrait: four pages, one sheet", QPageLayout::Portrait, 4, 1},
      {"landscape: two pages a sheet", QPageLayout::Landscape, 3, 2},
  };
  for (const auto& c : cases) {
    writeFax(c.pages);
    TQkFaxPrinter printer;
    preparePrinter(printer);
    printer.MultiPage = true;
    printer.Printer().setPageOrientation(c.orientation);
    printer.PrintFaxFile();
    EXPECT_EQ(c.wantSheets, pdfPages()) << c.name;
    if (c.pages == 5) {
      std::filesystem::create_directories(buildDir() / "artifacts");
      run("pdftoppm -r 60 -png -singlefile -f 1 -l 1 " + pdf_ + " " +
          (buildDir() / "artifacts" / "fax-print-multipage").string());
    }
    Gray sheet = renderPage(1);
    // Ink in every cell of the first sheet.
    const int rows = c.orientation == QPageLayout::Portrait ? 2 : 1;
    for (int cell = 0; cell < 2 * rows; ++cell) {
      QRect area((cell % 2) * sheet.width / 2, (cell / 2) * sheet.height / rows, sheet.width / 2, sheet.height / rows);
      EXPECT_FALSE(inkBox(sheet, area.adjusted(20, 20, -20, -20)).isNull()) << c.name << " cell " << cell;
    }
  }
}

TEST_F(FaxPrinterTest, TagsAreExpandedInOnePass) {
  writeFax(3);
  std::string odd = (dir_.path() / "fax $F $P.qkf").string();
  std::filesystem::copy_file(fax_, odd);
  TQkFaxPrinter printer;
  printer.SetFileName(odd);
  struct Case {
    const char* caption;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"PAGE: $P of $N", "PAGE: 2 of 3"},
      {"page $p of $n", "page 2 of 3"},
      {"FILE: $F", "FILE: " + odd},  // the name's own tags stay as they are
      {"a $X b $", "a  b "},
      {"$Pages left", "2 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, printer.ExpandTags(c.caption, 2)) << c.caption;
}

TEST_F(FaxPrinterTest, FileNameSetAgainResetsThePageRange) {
  writeFax(3);
  TQkFaxPrinter printer;
  printer.SetFileName(fax_);
  EXPECT_EQ(1, printer.FirstPageToPrint);
  EXPECT_EQ(3, printer.LastPageToPrint);
  EXPECT_TRUE(printer.FirstPageFine());
  printer.FirstPageToPrint = printer.LastPageToPrint = 2;
  printer.SetFileName(fax_);
  EXPECT_EQ(1, printer.FirstPageToPrint);
  EXPECT_EQ(3, printer.LastPageToPrint);

  // A file without pages prints and logs nothing.
  QkfWriter empty;
  ASSERT_EQ(0, empty.Create(fax_, ""));
  ASSERT_EQ(0, empty.Close());
  printer.SetFileName(fax_);
  EXPECT_EQ(0, printer.FirstPageToPrint);
  EXPECT_EQ(0, printer.LastPageToPrint);
  int logged = 0;
  printer.OnFaxPrintLog = [&](TQkCustomFaxPrinter&, int) { ++logged; };
  printer.OutputFileName = pdf_;
  printer.PrintFaxFile();
  EXPECT_EQ(0, logged);
  EXPECT_FALSE(std::filesystem::exists(pdf_));
}

TEST_F(FaxPrinterTest, FailedPageEndsTheJobAndLogsFailed) {
  writeFax(3, /*damagedSecond=*/true);
  TQkFaxPrinter printer;
  preparePrinter(printer);
  TQkFaxPrinterLog printLog;
  printLog.LogFileName = (dir_.path() / "FAXPRINT.LOG").string();
  printer.FaxPrinterLog = &printLog;
  std::vector<int> logged;
  printer.OnFaxPrintLog = [&](TQkCustomFaxPrinter&, int code) { logged.push_back(code); };
  EXPECT_THROW(printer.PrintFaxFile(), ECantMakeBitmap);
  EXPECT_EQ((std::vector<int>{kFaxPrintStarted, kFaxPrintFailed}), logged);
  EXPECT_EQ(0, printer.CurrentPage());
  EXPECT_EQ(1, pdfPages());  // the job was ended: page 1 in a whole file, no empty sheet

  std::string lines = readFile(printLog.LogFileName);
  EXPECT_EQ(0u, lines.find("Printing " + fax_ + " started at ")) << lines;
  EXPECT_NE(std::string::npos, lines.find("\r\nPrinting " + fax_ + " failed at ")) << lines;
  EXPECT_EQ(std::string::npos, lines.find("finished")) << lines;
  EXPECT_EQ("\r\n\r\n", lines.substr(lines.size() - 4));
}

// A PDF job cannot be cancelled from outside; this printer's job is
// cancelled, as from the spooler, once page 2 is under way.
class CancelledPrinter : public TQkFaxPrinter {
 public:
  bool cancel = false;

 protected:
  bool JobCancelled() const override { return cancel || TQkFaxPrinter::JobCancelled(); }
};

TEST_F(FaxPrinterTest, CancelledJobIsEndedAndLoggedAborted) {
  writeFax(3);
  CancelledPrinter printer;
  preparePrinter(printer);
  std::vector<int> logged;
  printer.OnFaxPrintLog = [&](TQkCustomFaxPrinter&, int code) { logged.push_back(code); };
  printer.OnNextPage = [&](TQkCustomFaxPrinter&, int page, int) { printer.cancel = page == 2; };
  printer.PrintFaxFile();
  EXPECT_EQ(1, pdfPages());
  EXPECT_EQ((std::vector<int>{kFaxPrintStarted, kFaxPrintAborted}), logged);
  EXPECT_EQ(0, printer.CurrentPage());
  EXPECT_EQ(0, printer.Progress());
}

class RecordingStatus : public TQkAbstractFaxPrinterStatus {
 public:
  std::vector<std::string> calls;
  void UpdateDisplay(bool first, bool last) override {
    calls.push_back(first ? "first" : last ? "last" : "progress");
  }
};

TEST_F(FaxPrinterTest, ProgressAndStatusDisplay) {
  writeFax(2);
  TQkFaxPrinter printer;
  preparePrinter(printer);
  RecordingStatus status;
  printer.StatusDisplay = &status;
  std::vector<int> progress;
  std::vector<std::pair<int, int>> pages;
  printer.OnFaxPrintStatus = [&](TQkCustomFaxPrinter&, int value) { progress.push_back(value); };
  printer.OnNextPage = [&](TQkCustomFaxPrinter&, int page, int count) { pages.emplace_back(page, count); };
  printer.PrintFaxFile();
  EXPECT_EQ((std::vector<int>{0, 4, 1, 2, 3, 4, 1, 2, 3, 0}), progress);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}), pages);
  // A hidden display hears only of the start and the end.
  EXPECT_EQ((std::vector<std::string>{"first", "last"}), status.calls);
  status.calls.clear();
  status.Visible = true;
  printer.PrintFaxFile();
  EXPECT_EQ(10u, status.calls.size());
  EXPECT_EQ("first", status.calls.front());
  EXPECT_EQ("last", status.calls.back());
}

TEST_F(FaxPrinterTest, UnscaledPageKeepsItsPixels) {
  writeFax(1);
  TQkFaxPrinter printer;
  preparePrinter(printer);
  printer.FaxHeader.Enabled = printer.FaxFooter.Enabled = false;
  printer.PrintScale = TFaxPrintScale::psNone;
  printer.PrintFaxFile();
  const int dpi = 100;
  Gray sheet = renderPage(1, dpi);
  QRect ink = inkBox(sheet, QRect(0, 0, sheet.width, sheet.height));
  // 1728 device pixels at the printer's resolution.
  double wantWidth = 1728.0 / printer.Printer().resolution() * dpi;
  EXPECT_NEAR(wantWidth, ink.width(), 3);
}

}  // namespace
}  // namespace qp::test
