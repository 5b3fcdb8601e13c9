// The hidden main window of the tray program.
#include "server/tray/TfInvisible.h"

#include <QPainter>
#include <QPixmap>

#include <unistd.h>

#include <filesystem>

#include "base/GeneralRoutines.h"
#include "ui_TfInvisible.h"

namespace qp {
namespace {

// Timer1 fires every 3 seconds until ReshowIcon reports that the shell accepted the icon;
// Timer1Timer then stops it, so no further retries happen after one success.
constexpr int kReshowIntervalMs = 3000;

// The check lets the constructor run more than once in a process without registering the class
// twice.
void registerWindowClass() {
  if (!platform::IsClassRegistered(kInvisibleClass))
    platform::RegisterClass(kInvisibleClass, platform::DefWindowProc);
}

// On failure the folder is an empty path, so ControlPanelProgram yields the bare name "control",
// which access() then resolves against the current directory.
std::filesystem::path programFolder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

// The transparent fill leaves only the envelope opaque: a 26x18 body at (3,8), and two lines from
// its top corners meeting at (16,19) that draw the flap.
QIcon ProgramIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(30, 60, 120), 2));
  painter.setBrush(QColor(250, 240, 200));
  painter.drawRect(3, 8, 26, 18);
  painter.drawLine(3, 8, 16, 19);
  painter.drawLine(29, 8, 16, 19);
  painter.end();
  return QIcon(pixmap);
}

TfInvisible::TfInvisible(QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::TfInvisible>()) {
  // The components exist under their names before the form is set up, so
  // that setting it up binds the handlers to them by name.
  TrayIcon = new TTrayIcon(this);
  TrayIcon->setObjectName("TrayIcon");
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kReshowIntervalMs);
  ui_->setupUi(this);
  // The icon and the menu are handed over only after setupUi, because PopUp exists only once the
  // form is set up.
  TrayIcon->SetIcon(ProgramIcon());
  TrayIcon->SetPopupMenu(ui_->PopUp);
  Timer1->start();

  registerWindowClass();
  // The window procedure captures this, so a WM_CLOSE posted from another thread runs Exit1Click
  // on the thread that pumps this window; every other message goes to the default procedure.
  handle_ = platform::CreateWindow(
      kInvisibleClass, kInvisibleCaption,
      [this](platform::HWND h, platform::UINT m, platform::WPARAM w, platform::LPARAM l) {
        if (m == platform::WM_CLOSE) {
          Exit1Click();
          // WM_CLOSE is answered here with 0 and not passed on, so ending the loop is the only
          // effect.
          return platform::LRESULT(0);
        }
        return platform::DefWindowProc(h, m, w, l);
      });
  // The window is published under the same class and caption it was created with, so a lookup by
  // class finds it; the destructor unpublishes it.
  published_ = platform::publishWindow(kInvisibleClass, kInvisibleCaption);
  FormCreate();
}

TfInvisible::~TfInvisible() {
  // Unpublishing comes before destroying, so the directory never names a handle that is already
  // gone.
  if (!published_.empty()) platform::unpublish(published_);
  if (handle_) platform::DestroyWindow(handle_);
}

QMenu* TfInvisible::PopUp() const { return ui_->PopUp; }
QAction* TfInvisible::Administer1() const { return ui_->Administer1; }
QAction* TfInvisible::Exit1() const { return ui_->Exit1; }

// FormCreate runs last in the constructor; if the shell refuses this first AddIcon, the running
// timer keeps retrying.
void TfInvisible::FormCreate() { TrayIcon->SetActive(true); }

void TfInvisible::Administer1Click() { RunControlPanel(); }

void TfInvisible::TrayIconClick() { RunControlPanel(); }

void TfInvisible::Exit1Click() { platform::PostQuitMessage(0); }

void TfInvisible::Timer1Timer() {
  if (TrayIcon->ReshowIcon()) Timer1->stop();
}

std::string TfInvisible::ControlPanelProgram() { return (programFolder() / "control").string(); }

void TfInvisible::RunControlPanel() {
  // The control panel may not be installed; then nothing happens.
  std::string program = ControlPanelProgram();
  // A missing or non-executable control program returns silently instead of starting a command
  // that would fail.
  if (::access(program.c_str(), X_OK) != 0) return;
  // The program path is quoted so that a folder with spaces stays one argument.
  RunCommandLine("\"" + program + "\" " + kControlPanelArguments, false, false);
}

// setupUi connects slots named on_<object>_<signal> by object name, which is why the constructor
// names TrayIcon and Timer1 before calling it.
void TfInvisible::on_Administer1_triggered() { Administer1Click(); }
void TfInvisible::on_Exit1_triggered() { Exit1Click(); }
void TfInvisible::on_TrayIcon_DblClick() { TrayIconClick(); }
void TfInvisible::on_Timer1_timeout() { Timer1Timer(); }

}  // namespace qp
