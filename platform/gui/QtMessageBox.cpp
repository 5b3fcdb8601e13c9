// Qt message boxes for messageBox(): the button set and icon of the flags,
// the pressed button mapped back to the Windows result codes.
#include "platform/gui/QtMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "platform/MessageBox.h"

namespace qp::platform {

namespace {

// Pairs a Qt standard button with its Windows result code. showOnThisThread() searches kButtons in
// order to translate the button the user pressed.
struct ButtonMap {
  QMessageBox::StandardButton button;
  int result;
};

const ButtonMap kButtons[] = {
    {QMessageBox::Ok, IDOK},         {QMessageBox::Cancel, IDCANCEL}, {QMessageBox::Abort, IDABORT},
    {QMessageBox::Retry, IDRETRY},   {QMessageBox::Ignore, IDIGNORE}, {QMessageBox::Yes, IDYES},
    {QMessageBox::No, IDNO},
};

// The low four bits of the flags choose the button set. Any value not listed falls back to a
// single Ok button.
QMessageBox::StandardButtons buttonsFor(unsigned flags) {
  switch (flags & 0xF) {
    case MB_OKCANCEL: return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_ABORTRETRYIGNORE: return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case MB_YESNOCANCEL: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MB_YESNO: return QMessageBox::Yes | QMessageBox::No;
    case MB_RETRYCANCEL: return QMessageBox::Retry | QMessageBox::Cancel;
    case MB_ABORT: return QMessageBox::Abort;
    default: return QMessageBox::Ok;
  }
}

// Bits 0xF0 of the flags choose the icon. Any other value shows no icon.
QMessageBox::Icon iconFor(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// exec() returns the standard button that was pressed. That value is compared against each entry
// of kButtons, and the first match decides the result.
int showOnThisThread(const std::string& text, const std::string& caption, unsigned flags) {
  QMessageBox box(iconFor(flags), QString::fromStdString(caption), QString::fromStdString(text),
                  buttonsFor(flags));
  box.setObjectName("QuillpostMessageBox");
  int pressed = box.exec();
  for (const auto& b : kButtons)
    if (b.button == pressed) return b.result;
  return defaultButton(flags);  // closed without a button
}

}  // namespace

// There are three paths. Without a QApplication (none at all, or only a core application), the
// text goes to standard error and the default button is returned. On the application's thread, the
// box is shown directly. From any other thread, a blocking queued call runs the box on the
// application's thread while this thread waits, so capturing locals by reference is sound.
int showQtMessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !qobject_cast<QApplication*>(app)) {
    writeMessageToStandardError(text, caption);
    return defaultButton(flags);
  }
  if (QThread::currentThread() == app->thread()) return showOnThisThread(text, caption, flags);
  // Starts as the default button, so this value is returned if the queued call never runs.
  int result = defaultButton(flags);
  QMetaObject::invokeMethod(
      app, [&] { result = showOnThisThread(text, caption, flags); }, Qt::BlockingQueuedConnection);
  return result;
}

// Registers showQtMessageBox as the process-wide presenter used by messageBox().
void installQtMessageBoxPresenter() { setMessageBoxPresenter(showQtMessageBox); }

}  // namespace qp::platform
