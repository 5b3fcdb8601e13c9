// Message boxes: the installed presenter draws the window; without one, or in
// no-UI mode, the message goes to standard error and the default button is
// answered at once.
#include "platform/MessageBox.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace qp::platform {

namespace {
std::mutex gPresenterMutex;
MessageBoxPresenter gPresenter;
std::atomic<bool> gNoUi{false};
}  // namespace

void writeMessageToStandardError(const std::string& text, const std::string& caption) {
  std::string line = caption.empty() ? text : caption + ": " + text;
  // Line breaks inside the message become blanks so that one message is one line.
  std::string flat;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    flat += (line[i] == '\r' || line[i] == '\n') ? ' ' : line[i];
  }
  flat += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, flat.data(), flat.size());
  (void)ignored;
}

void setMessageBoxPresenter(MessageBoxPresenter presenter) {
  std::lock_guard<std::mutex> lock(gPresenterMutex);
  gPresenter = std::move(presenter);
}

void setNoUiMode(bool on) { gNoUi = on; }
bool noUiMode() { return gNoUi; }

int defaultButton(unsigned flags) {
  switch (flags & 0xF) {
    case MB_OKCANCEL: return IDOK;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    case MB_ABORT: return IDABORT;
    default: return IDOK;
  }
}

int messageBox(const std::string& text, const std::string& caption, unsigned flags) {
  MessageBoxPresenter presenter;
  if (!gNoUi) {
    std::lock_guard<std::mutex> lock(gPresenterMutex);
    presenter = gPresenter;
  }
  if (!presenter) {
    writeMessageToStandardError(text, caption);
    return defaultButton(flags);
  }
  return presenter(text, caption, flags);
}

}  // namespace qp::platform
