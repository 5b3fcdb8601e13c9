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

}  // namespace qp::comm
