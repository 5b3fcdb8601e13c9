// The machine's default printer (see DefaultPrinter.h).
#include "comm/faxprint/DefaultPrinter.h"

#include <cups/cups.h>

#include <QPrinterInfo>

namespace qp::comm {

std::string DefaultPrinterName() {
  // Forget this thread's server: the next call reads the environment and
  // the client configuration again.
  cupsSetServer(nullptr);
  const QPrinterInfo printer = QPrinterInfo::defaultPrinter();
  return printer.isNull() ? std::string() : printer.printerName().toStdString();
}

int SubmitPrintFile(const std::string& printer, const std::string& file, const std::string& title,
                    std::string& reason) {
  const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), file.c_str(), title.c_str(), 0, nullptr);
  if (job > 0) return job;
  const char* said = cupsLastErrorString();
  reason = said != nullptr && *said != '\0' ? said : "the print system gave no reason";
  return 0;
}

}  // namespace qp::comm
