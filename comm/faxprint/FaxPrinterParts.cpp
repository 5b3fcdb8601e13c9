// The print log (see FaxPrinterParts.h).
#include "comm/faxprint/FaxPrinterParts.h"

#include "comm/core/HistoryFile.h"

namespace qp::comm {

void TQkFaxPrinterLog::UpdateLog(int code, const std::string& fileName) {
  // With no log file name nothing is written, whatever the code.
  if (LogFileName.empty()) return;
  std::string line = "Printing " + fileName;
  switch (code) {
    case kFaxPrintStarted: line += " started at " + DateTimeText(); break;
    // Finished, aborted and failed lines carry their own "\r\n" on top of the one added below, so
    // a blank line follows each job's last line.
    case kFaxPrintFinished: line += " finished at " + DateTimeText() + "\r\n"; break;
    case kFaxPrintAborted: line += " aborted at " + DateTimeText() + "\r\n"; break;
    case kFaxPrintFailed: line += " failed at " + DateTimeText() + "\r\n"; break;
    default: return;
  }
  AppendToHistory(LogFileName, line + "\r\n");
}

}  // namespace qp::comm
