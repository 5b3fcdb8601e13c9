// The tray host: the hidden main window TfInvisible with its notification
// area icon, the message loop of the main thread, and the shutdown window
// shown while the servers stop.  The program's main block calls
// RunTrayHost() on the tray path once the settings are loaded and the
// servers started; it returns when the program is told to end (tray menu
// "Shutdown" or the admin command "EXIT") after the shutdown sequence.
#pragma once

#include <memory>

class QApplication;

namespace qp {

// The desktop toolkit's application for the tray program, made before the
// settings are loaded so that their messages can be shown as windows.
// Without a reachable display the toolkit runs offscreen; message boxes are
// then written to standard error, since no one could press their buttons.
// A second scope finds the first one's application and adds nothing.
class TrayDesktop {
 public:
  TrayDesktop();
  ~TrayDesktop();
  TrayDesktop(const TrayDesktop&) = delete;
  TrayDesktop& operator=(const TrayDesktop&) = delete;

 private:
  // The toolkit keeps references to its command line for its lifetime.
  char name_[7] = "vexo32";
  char* argv_[2] = {name_, nullptr};
  int argc_ = 1;
  std::unique_ptr<QApplication> owned_;
};

// Creates the hidden main window, runs the main thread's message loop until
// the program is told to terminate, then runs the shutdown sequence (the
// shutdown window, stop-all, the servers stopped in order).  Returns the
// process exit status.  Must be called on the main thread.
int RunTrayHost();

}  // namespace qp
