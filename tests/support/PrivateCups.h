// A print system of the test's own: a CUPS scheduler (cupsd) run from a
// fresh folder with its own configuration, spool, cache, state and logs,
// listening only on a unix socket there.  Its printers are file-backed
// "Generic PDF" printers: every job they print ends up as a PDF file in
// the folder, which poppler's tools read back.  While the object lives,
// CUPS_SERVER points this process (and the lpadmin and lpstat it runs) at
// the scheduler; the scheduler is stopped by its process id at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/TestEnv.h"

namespace qp::test {

class PrivateCups {
 public:
  // running false: no scheduler at all, and CUPS_SERVER names a socket
  // nobody listens on (a machine whose print system is down or missing).
  explicit PrivateCups(bool running = true);
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Adds an enabled printer that writes each job to Output(name), and
  // makes it the default printer when asked.
  void AddPrinter(const std::string& name, bool makeDefault);
  std::filesystem::path Output(const std::string& name) const;
  // Makes the printer refuse new jobs, giving reason (cupsreject).
  void RejectJobs(const std::string& name, const std::string& reason);

  // Waits until the printer has no job left to do and has completed at
  // least jobs; false when that did not happen within limit.
  bool WaitForCompletedJobs(const std::string& printer, int jobs,
                            std::chrono::seconds limit = std::chrono::seconds(120));
  // The completed jobs as lpstat lists them, one a line.
  std::string CompletedJobs(const std::string& printer) const;
  // The scheduler's error log, for the message of a failed check.
  std::string Log() const;

 private:
  void WriteConfiguration() const;
  void WaitForSocket(std::chrono::seconds limit);

  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> cupsd_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace qp::test
