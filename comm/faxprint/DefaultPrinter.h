// The machine's default printer as the print system (CUPS) names it, asked
// anew for every print job.  The CUPS library remembers, per thread, the
// server it was first pointed at (CUPS_SERVER, the client configuration);
// a thread that prints again and again must not keep deciding on an old
// answer, so the library is told to look again before each question.
// The job itself is handed over here too, so that a printer that refuses
// it is known, with the print system's reason.
#pragma once

#include <string>

namespace qp::comm {

// The default printer's name; empty when the machine has none or its
// print system cannot be reached.  Needs the GUI application.
std::string DefaultPrinterName();

// Hands the PDF file to the printer as one job titled title; the job's
// number, or 0 when the print system refused it or could not be reached
// (reason then holds what it said).
int SubmitPrintFile(const std::string& printer, const std::string& file, const std::string& title,
                    std::string& reason);

}  // namespace qp::comm
