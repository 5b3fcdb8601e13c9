// The machine's default printer as the print system (CUPS) names it, asked
// anew for every print job.  The CUPS library remembers, per thread, the
// server it was first pointed at (CUPS_SERVER, the client configuration);
// a thread that prints again and again must not keep deciding on an old
// answer, so the library is told to look again before each question.
#pragma once

#include <string>

namespace qp::comm {

// The default printer's name; empty when the machine has none or its
// print system cannot be reached.  Needs the GUI application.
std::string DefaultPrinterName();

}  // namespace qp::comm
