// TfInvisible: the tray program's hidden main window.  It is never shown;
// it owns the notification-area icon (TrayIcon) with its menu PopUp
// ("Control Panel", a separator, "Shutdown") and a timer (Timer1, 3
// seconds) that puts the icon up once the shell accepts it.  Double
// clicking the icon or choosing "Control Panel" starts "control
// vexo32cpl.cpl", the command "control" taken from the program's own
// folder; "Shutdown" tells the program to end its message loop.
//
// The window is also a window of the window layer (class "TfInvisible",
// caption "Tarvel Quillpost Server"), published machine-wide so that the
// control panel finds the running tray server by its class; a WM_CLOSE
// posted to it from any thread (the admin command "EXIT") does what
// "Shutdown" does.
#pragma once

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QTimer>

#include <memory>
#include <string>

#include "platform/WindowDirectory.h"
#include "platform/WindowMessages.h"
#include "server/tray/TrayIcon.h"

namespace Ui {
class TfInvisible;
}

namespace qp {

inline constexpr const char* kInvisibleClass = "TfInvisible";
inline constexpr const char* kInvisibleCaption = "Tarvel Quillpost Server";
inline constexpr const char* kControlPanelArguments = "vexo32cpl.cpl";

class TfInvisible : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfInvisible(QWidget* parent = nullptr);
  ~TfInvisible() override;

  // The form's components.
  TTrayIcon* TrayIcon = nullptr;
  QTimer* Timer1 = nullptr;
  QMenu* PopUp() const;
  QAction* Administer1() const;
  QAction* Exit1() const;

  // The window-layer handle of the form.
  platform::HWND Handle() const { return handle_; }

  // The event handlers, bound by name to the components.
  void FormCreate();
  void Administer1Click();
  void TrayIconClick();
  void Exit1Click();
  void Timer1Timer();

  // The control panel command: "control" in the program's own folder.
  static std::string ControlPanelProgram();

 private slots:
  void on_Administer1_triggered();
  void on_Exit1_triggered();
  void on_TrayIcon_DblClick();
  void on_Timer1_timeout();

 private:
  void RunControlPanel();

  std::unique_ptr<Ui::TfInvisible> ui_;
  platform::HWND handle_ = 0;
  platform::WindowId published_;
};

// The program's icon, drawn (an envelope).
QIcon ProgramIcon();

}  // namespace qp
