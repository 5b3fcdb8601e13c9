// The message box presenter of GUI programs: shows messageBox() calls as Qt
// message boxes.  A call from another thread is shown by the GUI thread and
// waits for the answer; without a QApplication the message goes to standard
// error as it would without a presenter.
#pragma once

#include <string>

namespace qp::platform {

// Installs the Qt presenter for this process (see MessageBox.h).
void installQtMessageBoxPresenter();

// Shows one box now (the presenter's work); returns the pressed button.
int showQtMessageBox(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace qp::platform
