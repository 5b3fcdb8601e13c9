// Message boxes.  A GUI program installs a presenter that shows the box as a
// window; without one, or in no-UI mode (the service path, which has nobody
// to press a button), the message is written to standard error as one line
// "caption: text" and the box's default button is returned at once, so a
// service never blocks on a message.
#pragma once

#include <functional>
#include <string>

namespace qp::platform {

// Buttons (low four bits) and icons, as in the Windows flags.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
// Not a Windows button set: the single button Abort.
constexpr unsigned MB_ABORT = 0xF;

// Results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

using MessageBoxPresenter =
    std::function<int(const std::string& text, const std::string& caption, unsigned flags)>;

// Installs (or, with an empty function, removes) the window presenter.
void setMessageBoxPresenter(MessageBoxPresenter presenter);

// No-UI mode: every message goes to standard error, whatever is installed.
void setNoUiMode(bool on);
bool noUiMode();

// Shows the message; returns the pressed button (the default button when it
// was written to standard error).
int messageBox(const std::string& text, const std::string& caption, unsigned flags = MB_OK);

// The button a box of these flags returns when nobody can answer it.
int defaultButton(unsigned flags);

// Writes the message to standard error as one line "caption: text" (line
// breaks inside it become blanks), as a box shown where nobody can see it.
void writeMessageToStandardError(const std::string& text, const std::string& caption);

}  // namespace qp::platform
