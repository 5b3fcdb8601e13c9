// The fax printer (see FaxPrinter.h).
#include "comm/faxprint/FaxPrinter.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPrinterInfo>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/LogWriter.h"
#include "comm/core/HistoryFile.h"
#include "comm/core/QkExceptions.h"
#include "comm/faxprint/DefaultPrinter.h"

namespace qp::comm {
namespace {

// Pixels per inch of a decoded fax page: 204 across; 196 down, since the
// unpacker doubles the lines of a standard-resolution page.
constexpr double kFaxDotsAcross = 204.0;
constexpr double kFaxLinesDown = 196.0;

}  // namespace

// The bytes are copied unchanged, so each bitmap line must already be in Format_Mono's layout
// (leftmost pixel in the most significant bit). bytesPerLine must not exceed the image's line of
// (width + 31) / 32 * 4 bytes.
QImage FaxBitmapToImage(const FaxBitmap& bitmap) {
  QImage image(bitmap.width, bitmap.height, QImage::Format_Mono);
  // Colour index 0 is white and 1 is black, so a set bit prints as a black pixel.
  image.setColorCount(2);
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  for (int y = 0; y < bitmap.height; ++y) {
    std::memcpy(image.scanLine(y), bitmap.line(y), static_cast<std::size_t>(bitmap.bytesPerLine));
  }
  return image;
}

TQkCustomFaxPrinter::TQkCustomFaxPrinter() = default;

TQkCustomFaxPrinter::~TQkCustomFaxPrinter() = default;

// Created on first use, and at that point it takes the caption set so far as its document name.
// Without a GUI application it throws EQkException and nothing is created.
QPrinter& TQkCustomFaxPrinter::Printer() {
  if (!printer_) {
    if (!QGuiApplication::instance()) throw EQkException("Printing needs the GUI application");
    printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer_->setDocName(QString::fromStdString(caption_));
  }
  return *printer_;
}

// Once the printer exists its document name is the source, so a name set on the printer directly
// also shows here.
std::string TQkCustomFaxPrinter::Caption() const {
  return printer_ ? printer_->docName().toStdString() : caption_;
}

void TQkCustomFaxPrinter::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (printer_) printer_->setDocName(QString::fromStdString(caption));
}

void TQkCustomFaxPrinter::SetFileName(const std::string& name) {
  // The same name again reads the file again too: it may have changed, and
  // the page range must not stay at that of an earlier print.
  fileName_ = name;
  // Cleared before the unpacker is asked. If it finds no pages, the range stays 0 to 0 and
  // PrintFaxFile returns false at once.
  pageCount_ = 0;
  fine_ = wide_ = false;
  FirstPageToPrint = LastPageToPrint = 0;
  unpacker_.SetInFileName(name);
  pageCount_ = unpacker_.NumPages();
  if (pageCount_ > 0) {
    fine_ = unpacker_.PageFine();
    wide_ = unpacker_.PageWide();
    FirstPageToPrint = 1;
    LastPageToPrint = pageCount_;
  }
}

// A tag runs from '$' to the next space. Only its first letter counts and the rest is dropped. For
// example, "Page $P of $N" for page 2 of 5 gives "Page 2 of 5", and "$Pg x" gives "2 x".
std::string TQkCustomFaxPrinter::ExpandTags(const std::string& caption, int page) const {
  std::string out;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] != '$') {
      out += caption[i];
      continue;
    }
    // find gives npos when no space follows, and the min clamps that to the end of the caption.
    std::size_t end = std::min(caption.find(' ', i), caption.size());
    char letter = end > i + 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(caption[i + 1]))) : 0;
    switch (letter) {
      case 'D': out += ShortDateText(); break;
      case 'F': out += fileName_; break;
      case 'N': out += std::to_string(pageCount_); break;
      case 'P': out += std::to_string(page); break;
      case 'T': out += LongTimeText(); break;
      default: break;  // an unknown tag is removed
    }
    // The loop's ++i then lands on the space, which is copied as usual.
    i = end - 1;
  }
  return out;
}

// Halves the font in multi-page mode, since cells are half the sheet. When the font is sized in
// pixels, pointSizeF is not positive, so the pixel size is halved instead.
void TQkCustomFaxPrinter::printMargin(QPainter& canvas, int page, QRect& rect,
                                      TQkFaxPrinterMargin& margin, bool top) {
  QFont font = margin.Font();
  if (MultiPage) {
    if (font.pointSizeF() > 0) {
      font.setPointSizeF(font.pointSizeF() / 2);
    } else if (font.pixelSize() > 0) {
      font.setPixelSize(std::max(1, font.pixelSize() / 2));
    }
  }
  canvas.setFont(font);
  // Measured against the printer so the height is in its device pixels. Only printPage calls this,
  // after printer_ exists.
  const int height = QFontMetrics(font, printer_.get()).height();
  margin.SetTextHeight(height);
  // QRect's bottom is inclusive, so a bottom of 999 and a height of 40 give a band from 960 to
  // 999.
  QRect band(rect.left(), top ? rect.top() : rect.bottom() - height + 1, rect.width(), height);
  canvas.save();
  canvas.setClipRect(band);
  canvas.drawText(band, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                  QString::fromStdString(ExpandTags(margin.Caption, page)));
  canvas.restore();
  if (top) {
    // The rule sits 2 pixels past the text, and the picture starts 1 pixel past the rule. For
    // example, top 0 and height 40 put the line at 42 and the picture at 43.
    rect.setTop(rect.top() + height + 2);
    canvas.drawLine(rect.left(), rect.top(), rect.right(), rect.top());
    rect.setTop(rect.top() + 1);
  } else {
    rect.setBottom(rect.bottom() - height - 2);
    canvas.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
    rect.setBottom(rect.bottom() - 1);
  }
}

void TQkCustomFaxPrinter::PrintHeader(QPainter& canvas, int page, QRect& rect) {
  printMargin(canvas, page, rect, FaxHeader, true);
}

void TQkCustomFaxPrinter::PrintFooter(QPainter& canvas, int page, QRect& rect) {
  printMargin(canvas, page, rect, FaxFooter, false);
}

void TQkCustomFaxPrinter::log(int code) {
  if (OnFaxPrintLog) OnFaxPrintLog(*this, code);
  if (FaxPrinterLog) FaxPrinterLog->UpdateLog(code, fileName_);
}

// Lets queued events run, including the user's cancelling of the job, between the steps of a long
// print.
void TQkCustomFaxPrinter::letMessagesRun() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

void TQkCustomFaxPrinter::setProgress(int value) {
  progress_ = value;
  if (OnFaxPrintStatus) OnFaxPrintStatus(*this, value);
  // The display is updated only while it is visible. finish updates it in any case.
  if (StatusDisplay && StatusDisplay->Visible) StatusDisplay->UpdateDisplay(false, false);
  letMessagesRun();
}

void TQkCustomFaxPrinter::finish() {
  progress_ = 0;
  if (StatusDisplay) StatusDisplay->UpdateDisplay(false, true);
  if (OnFaxPrintStatus) OnFaxPrintStatus(*this, 0);
  currentPage_ = 0;
}

// False before the printer exists. Aborted and Error both end the job the same way.
bool TQkCustomFaxPrinter::JobCancelled() const {
  if (!printer_) return false;
  return printer_->printerState() == QPrinter::Aborted || printer_->printerState() == QPrinter::Error;
}

// Printer() may throw EQkException, which PrintFaxFile logs as "failed". Output always goes to a
// PDF file; the default printer is looked up again for each job.
TQkCustomFaxPrinter::Output TQkCustomFaxPrinter::chooseOutput() {
  Printer();
  Output output;
  output.printer = DefaultPrinterName();
  output.pdf = OutputFileName;
  // For example, "in/fax1.qkf" becomes "in/fax1.pdf".
  if (output.pdf.empty()) output.pdf = std::filesystem::path(fileName_).replace_extension(".pdf").string();
  printer_->setOutputFormat(QPrinter::PdfFormat);
  printer_->setOutputFileName(QString::fromStdString(output.pdf));
  if (!output.printer.empty()) {
    // The sheet of the printer's own paper.
    const QPrinterInfo info = QPrinterInfo::printerInfo(QString::fromStdString(output.printer));
    // Where the printer reports no valid default paper size, the QPrinter keeps its own.
    if (!info.isNull() && info.defaultPageSize().isValid()) printer_->setPageSize(info.defaultPageSize());
  }
  return output;
}

bool TQkCustomFaxPrinter::handOver(const Output& output) {
  if (output.printer.empty()) {
    WriteLog("FAX", "No default printer: fax " + fileName_ + " written to " + output.pdf);
    return false;
  }
  std::string reason;
  if (SubmitPrintFile(output.printer, output.pdf, caption_, reason) == 0) {
    WriteLog("FAX", "The printer " + output.printer + " did not take fax " + fileName_ + ": " + reason);
    WriteLog("FAX", "Fax " + fileName_ + " written to " + output.pdf);
    return false;
  }
  std::error_code failed;
  // remove returns false without an error when the file is already gone, so only a real failure is
  // logged. The job still counts as taken.
  if (!std::filesystem::remove(output.pdf, failed) && failed)
    WriteLog("FAX", "Cannot remove the printed copy " + output.pdf + ": " + failed.message());
  WriteLog("FAX", "Fax " + fileName_ + " printed on printer " + output.printer);
  return true;
}

QRect TQkCustomFaxPrinter::targetRect(int page) const {
  // The painter's origin is the top left of the printable area, so only this area's size is used,
  // starting at 0,0.
  QRect paper = printer_->pageLayout().paintRectPixels(printer_->resolution());
  QRect whole(0, 0, paper.width(), paper.height());
  if (!MultiPage) return whole;
  const bool landscape = printer_->pageLayout().orientation() == QPageLayout::Landscape;
  const int rows = landscape ? 1 : 2;
  // Portrait gives a 2 by 2 grid and landscape a 2 by 1 grid, filled row by row. For example, in
  // portrait with FirstPageToPrint 1, page 4 gives index 3, which is the bottom right cell.
  const int index = (page - FirstPageToPrint) % (2 * rows);
  const int width = whole.width() / 2;
  const int height = whole.height() / rows;
  QRect cell((index % 2) * width, (index / 2) * height, width, height);
  return cell.adjusted(2, 2, -2, -2);
}

QSize TQkCustomFaxPrinter::imageSize(const FaxBitmap& bitmap, const QRect& rect) const {
  if (PrintScale == TFaxPrintScale::psNone) {
    return QSize(bitmap.width, std::min(bitmap.height, rect.height()));
  }
  // The page's height over its width, in inches on paper.
  const double aspect = (bitmap.height / kFaxLinesDown) / (bitmap.width / kFaxDotsAcross);
  int width = static_cast<int>(std::lround(rect.width() * 0.93));
  int height = static_cast<int>(std::lround(width * aspect));
  // For example, a rect of 4800 by 5000 gives a width of 4464 and a height of 5915. That is too
  // tall, so the height becomes 5000 and the width about 3773.
  if (height > rect.height()) {
    height = rect.height();
    width = static_cast<int>(std::lround(height / aspect));
  }
  return QSize(width, height);
}

// False once the job was cancelled. Decoding errors are not caught here, so they reach
// PrintFaxFile.
bool TQkCustomFaxPrinter::printPage(QPainter& canvas, int page, bool newSheet) {
  if (OnNextPage) OnNextPage(*this, page, pageCount_);
  setProgress(kFaxPrintDecoding);
  // Decoded before its sheet is begun, so that a page that cannot be
  // decoded leaves no empty sheet behind.
  FaxBitmap bitmap = unpacker_.UnpackPageToBitmap(page);
  letMessagesRun();
  if (JobCancelled()) return false;
  // canvas.begin starts the first sheet, so a new sheet is begun only for later pages.
  if (newSheet) printer_->newPage();
  setProgress(kFaxPrintDecoded);
  QRect rect = targetRect(page);
  // Each margin takes its room from rect, so the picture is sized in what is left.
  if (FaxHeader.Enabled) PrintHeader(canvas, page, rect);
  if (FaxFooter.Enabled) PrintFooter(canvas, page, rect);
  const QSize size = imageSize(bitmap, rect);
  setProgress(kFaxPrintSending);
  if (!JobCancelled()) {
    QImage image = FaxBitmapToImage(bitmap);
    if (PrintScale == TFaxPrintScale::psNone) {
      // The source rectangle starts at the bitmap's top, so with psNone a page taller than rect
      // loses its bottom.
      canvas.drawImage(rect.topLeft(), image, QRect(QPoint(0, 0), size));
    } else {
      canvas.drawImage(QRect(rect.topLeft(), size), image);
    }
  }
  setProgress(kFaxPrintSent);
  return !JobCancelled();
}

bool TQkCustomFaxPrinter::PrintFaxFile() {
  if (pageCount_ <= 0) {
    currentPage_ = 0;
    return false;
  }
  progress_ = 0;
  if (StatusDisplay) StatusDisplay->UpdateDisplay(true, false);
  if (OnFaxPrintStatus) OnFaxPrintStatus(*this, 0);
  log(kFaxPrintStarted);
  QPainter canvas;
  Output output;
  try {
    output = chooseOutput();
  } catch (const EQkException& error) {
    WriteLog("FAX", "Printing " + fileName_ + " failed: " + error.what());
    log(kFaxPrintFailed);
    finish();
    throw;
  }
  // printer_ exists here because chooseOutput called Printer() without throwing.
  if (!canvas.begin(printer_.get())) {
    WriteLog("FAX", "Printing " + fileName_ + " failed: the print job could not be started");
    log(kFaxPrintFailed);
    finish();
    throw EQkException("Cannot start the print job for " + fileName_);
  }
  // Must match targetRect's cell count: 2 in landscape and 4 in portrait.
  const int perSheet =
      MultiPage ? (printer_->pageLayout().orientation() == QPageLayout::Landscape ? 2 : 4) : 1;
  try {
    for (int page = FirstPageToPrint; page <= LastPageToPrint; ++page) {
      currentPage_ = page;
      letMessagesRun();
      // For example, with 4 per sheet and FirstPageToPrint 1, pages 5, 9 and so on start new
      // sheets.
      bool newSheet = page > FirstPageToPrint && (page - FirstPageToPrint) % perSheet == 0;
      // A cancelled job still ends the painter, so the pages drawn so far stay in the PDF file,
      // which is not handed to the printer.
      if (JobCancelled() || !printPage(canvas, page, newSheet)) {
        WriteLog("FAX", "Printing " + fileName_ + " was cancelled at page " + std::to_string(page));
        canvas.end();
        log(kFaxPrintAborted);
        finish();
        return false;
      }
    }
  } catch (const std::exception& error) {
    WriteLog("FAX", "Printing " + fileName_ + " failed: " + error.what());
    canvas.end();
    log(kFaxPrintFailed);
    finish();
    throw;
  }
  // A job that cannot be finished is never handed over.
  if (!canvas.end()) {
    WriteLog("FAX", "Printing " + fileName_ + " failed: the print job could not be finished");
    log(kFaxPrintFailed);
    finish();
    throw EQkException("Cannot finish the print job for " + fileName_);
  }
  // Logged as finished even when handOver returns false and the pages stay in the PDF file.
  const bool taken = handOver(output);
  log(kFaxPrintFinished);
  finish();
  return taken;
}

}  // namespace qp::comm
