// The print log (see FaxPrinterParts.h).
#include "comm/faxprint/FaxPrinterParts.h"

#include <QDateTime>
#include <QLocale>
#include <filesystem>
#include <fstream>

#include "base/LogWriter.h"
#include "platform/MachineRoot.h"

namespace qp::comm {
namespace {

std::string now() {
  QDateTime dt = QDateTime::currentDateTime();
  return QLocale::system().toString(dt.date(), QLocale::ShortFormat).toStdString() + " " +
         dt.time().toString("hh:mm:ss").toStdString();
}

}  // namespace

void TQkFaxPrinterLog::UpdateLog(int code, const std::string& fileName) {
  if (LogFileName.empty()) return;
  std::string line = "Printing " + fileName;
  switch (code) {
    case kFaxPrintStarted: line += " started at " + now(); break;
    case kFaxPrintFinished: line += " finished at " + now() + "\r\n"; break;
    case kFaxPrintAborted: line += " aborted at " + now() + "\r\n"; break;
    case kFaxPrintFailed: line += " failed at " + now() + "\r\n"; break;
    default: return;
  }
  std::filesystem::path path(LogFileName);
  if (path.is_relative()) path = platform::windowsDirectory() / path;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << "\r\n";
  if (!out) WriteLog("FAX", "Cannot write the print log " + path.string());
}

}  // namespace qp::comm
