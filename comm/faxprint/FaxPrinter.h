// The fax printer: prints the pages of a QKF fax file on the machine's
// default printer, or into a PDF file where the machine has no default
// printer, with an optional header and footer line on each page and one or
// several fax pages a sheet.  TQkCustomFaxPrinter holds the work; TQkFaxPrinter is
// the component the fax service owns.
//
// A page is scaled to the sheet with its proportions kept ("fit to page"
// uses 93 % of the width unless the page is too long for the height left
// by the header and footer, and then the full height).  Every way out of a
// print job ends the job and logs what happened: "finished", "aborted" when
// it was cancelled, "failed" when a page could not be printed.
#pragma once

#include <QImage>
#include <QPrinter>
#include <QRect>
#include <functional>
#include <memory>
#include <string>

#include "comm/core/QkBaseComponent.h"
#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/QkFaxUnpacker.h"
#include "comm/faxprint/FaxPrinterParts.h"

class QPainter;

namespace qp::comm {

enum class TFaxPrintScale { psNone, psFitToPage };

// Progress values.
inline constexpr int kFaxPrintDecoding = 4;
inline constexpr int kFaxPrintDecoded = 1;
inline constexpr int kFaxPrintSending = 2;
inline constexpr int kFaxPrintSent = 3;

class TQkCustomFaxPrinter : public TQkBaseComponent {
 public:
  using TNextPageEvent = std::function<void(TQkCustomFaxPrinter& sender, int page, int pages)>;
  using TFaxPrintLogEvent = std::function<void(TQkCustomFaxPrinter& sender, int code)>;
  using TFaxPrintStatusEvent = std::function<void(TQkCustomFaxPrinter& sender, int progress)>;

  TQkCustomFaxPrinter();
  ~TQkCustomFaxPrinter() override;

  // The print job's title, kept as the printer's document name.
  std::string Caption() const;
  void SetCaption(const std::string& caption);

  TQkFaxPrinterMargin FaxHeader;
  TQkFaxPrinterMargin FaxFooter;
  TQkFaxPrinterLog* FaxPrinterLog = nullptr;               // not owned
  TQkAbstractFaxPrinterStatus* StatusDisplay = nullptr;    // not owned
  bool MultiPage = false;
  TFaxPrintScale PrintScale = TFaxPrintScale::psFitToPage;
  TNextPageEvent OnNextPage;
  TFaxPrintLogEvent OnFaxPrintLog;
  TFaxPrintStatusEvent OnFaxPrintStatus;

  // Setting the name (again, too) reads the page count and page 1's
  // resolution and width, and makes the page range 1 to the page count.
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& name);

  int PageCount() const { return pageCount_; }
  int CurrentPage() const { return currentPage_; }
  int FirstPageToPrint = 0;
  int LastPageToPrint = 0;
  bool FirstPageFine() const { return fine_; }
  bool FirstPageWide() const { return wide_; }
  int Progress() const { return progress_; }

  // The printer the pages go to, made at first use (which needs the GUI
  // application).  The pages are drawn into the PDF file OutputFileName
  // (empty: the fax file's name with ".pdf").  Each job asks the print
  // system for its default printer again and hands the file to it as the
  // job (the file is then removed); where there is none, or it refuses the
  // job (logged with its reason), the PDF file stays.  The FAX log says
  // which it was.
  QPrinter& Printer();
  std::string OutputFileName;

  // Prints pages FirstPageToPrint to LastPageToPrint.  A page that cannot
  // be decoded raises the unpacker's exception after the job was ended and
  // "failed" logged.  True when the print system took the job; false when
  // the pages stayed in the PDF file, the job was cancelled or there was
  // nothing to print.
  bool PrintFaxFile();

  // The caption with its tags expanded for page (one pass: a value put in
  // is never searched for tags again).
  std::string ExpandTags(const std::string& caption, int page) const;

 protected:
  // Draw the header (footer) at the top (bottom) of rect and take its room.
  virtual void PrintHeader(QPainter& canvas, int page, QRect& rect);
  virtual void PrintFooter(QPainter& canvas, int page, QRect& rect);
  // True once the print job was cancelled (from the spooler) or failed.
  virtual bool JobCancelled() const;

 private:
  void printMargin(QPainter& canvas, int page, QRect& rect, TQkFaxPrinterMargin& margin, bool top);
  void log(int code);
  void setProgress(int value);
  void finish();
  void letMessagesRun();
  // Where a job goes: the default printer (empty: none) and the PDF file
  // the pages are drawn into.
  struct Output {
    std::string printer;
    std::string pdf;
  };
  // Points the printer at the job's PDF file.
  Output chooseOutput();
  // Gives the drawn job to the default printer, or leaves it in the PDF
  // file where there is none or it refused the job, and logs where it
  // went; true when the print system took it.
  bool handOver(const Output& output);
  bool printPage(QPainter& canvas, int page, bool newSheet);
  QRect targetRect(int page) const;
  QSize imageSize(const FaxBitmap& bitmap, const QRect& rect) const;

  std::unique_ptr<QPrinter> printer_;
  std::string caption_ = "Qk Fax Printer";
  TQkFaxUnpacker unpacker_;
  std::string fileName_;
  int pageCount_ = 0;
  int currentPage_ = 0;
  bool fine_ = false;
  bool wide_ = false;
  int progress_ = 0;
};

class TQkFaxPrinter : public TQkCustomFaxPrinter {
 public:
  TQkFaxPrinter() = default;
};

// A fax bitmap as a one-bit image (white 0, black 1).
QImage FaxBitmapToImage(const FaxBitmap& bitmap);

}  // namespace qp::comm
