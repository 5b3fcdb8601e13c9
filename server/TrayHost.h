// The tray host: the hidden main window TfInvisible with its notification
// area icon, the message loop of the main thread, and the shutdown window
// shown while the servers stop.  The program's main block calls
// RunTrayHost() on the tray path once the settings are loaded and the
// servers started; it returns when the program is told to end (tray menu
// "Shutdown" or the admin command "EXIT") after the shutdown sequence.
#pragma once

namespace qp {

// Creates the hidden main window, runs the main thread's message loop until
// the program is told to terminate, then runs the shutdown sequence (the
// shutdown window, stop-all, the servers stopped in order).  Returns the
// process exit status.  Must be called on the main thread.
int RunTrayHost();

}  // namespace qp
