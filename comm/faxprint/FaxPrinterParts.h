// The companions of the fax printer: the header or footer settings of a
// printed page (TQkFaxPrinterMargin), the print log file
// (TQkFaxPrinterLog) and the abstract status display
// (TQkAbstractFaxPrinterStatus).
#pragma once

#include <QFont>
#include <string>

namespace qp::comm {

class TQkFaxPrinterMargin {
 public:
  std::string Caption;  // may hold the tags $D $F $N $P $T
  bool Enabled = true;

  const QFont& Font() const { return font_; }
  void SetFont(const QFont& font) { font_ = font; }  // copies the font
  int TextHeight() const { return textHeight_; }      // of the last drawn line
  void SetTextHeight(int height) { textHeight_ = height; }

 private:
  QFont font_;
  int textHeight_ = 0;
};

// Log codes of a print job.
inline constexpr int kFaxPrintStarted = 0;
inline constexpr int kFaxPrintFinished = 1;
inline constexpr int kFaxPrintAborted = 2;
inline constexpr int kFaxPrintFailed = 3;

class TQkFaxPrinterLog {
 public:
  virtual ~TQkFaxPrinterLog() = default;
  // A relative name lies in the Windows directory of the machine root.
  std::string LogFileName = "FAXPRINT.LOG";
  // Appends the line of code about the printing of fileName; nothing when
  // LogFileName is empty.
  virtual void UpdateLog(int code, const std::string& fileName);
};

class TQkAbstractFaxPrinterStatus {
 public:
  virtual ~TQkAbstractFaxPrinterStatus() = default;
  int Position = 0;
  bool Ctl3D = true;
  bool Visible = false;
  std::string Caption = "Print Status";
  // Shows the printer's state; first at the start of a job, last at its end.
  virtual void UpdateDisplay(bool first, bool last) = 0;
};

}  // namespace qp::comm
