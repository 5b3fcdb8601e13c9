// The tray host: hidden main window, message loop of the main thread and
// the shutdown sequence.
//
// The desktop toolkit and the window layer share the main thread: the
// message pump runs the layer's queue inside the toolkit loop.  Without a
// display the toolkit runs offscreen, so the tray program still serves
// (its icon stays away until a notification area appears).
//
// Shutdown: the shutdown window is shown, stop-all is set and the servers
// are stopped in their order (local delivery, SMTP, POP3, admin,
// schedule).  Then, so that the process end cuts nothing in half, the
// host waits, within one grace period, for the work that holds a
// ShutdownGuard and for the servers' threads (their sessions closed),
// keeping the window drawn.
#include "server/tray/TrayHost.h"

#include <QApplication>

#include <cstdlib>
#include <memory>

#include "platform/MessageBox.h"
#include "platform/gui/MessagePump.h"
#include "platform/gui/QtMessageBox.h"
#include "platform/gui/ToolkitEnvironment.h"
#include "server/admin/AdminServer.h"
#include "base/LogWriter.h"
#include "base/ErrorLog.h"
#include "server/host/HostShutdown.h"
#include "server/tray/TfInvisible.h"
#include "server/tray/TfShutdown.h"

namespace qp {
namespace {

// Picks the toolkit's platform: a display when one is reachable, else
// offscreen (the toolkit tries the platforms of the list in order).
void chooseToolkitPlatform() {
  if (std::getenv("QT_QPA_PLATFORM") != nullptr) return;
  const char* platforms = "offscreen";
  if (std::getenv("DISPLAY") != nullptr)
    platforms = "xcb;wayland;offscreen";
  else if (std::getenv("WAYLAND_DISPLAY") != nullptr)
    platforms = "wayland;xcb;offscreen";
  ::setenv("QT_QPA_PLATFORM", platforms, 1);
}

int RunShutdown(std::unique_ptr<TfInvisible>& invisible) {
  try {
    auto shutdown = std::make_unique<TfShutdown>();
    shutdown->ShowCentred();
    ShutDownServers(StopOrder::Tray, [] { QCoreApplication::processEvents(); });
    invisible.reset();
    shutdown.reset();
  } catch (...) {
    // A failing step ends the program at once.
    LogCaught(kLogISP, "Shutdown failed");
    return 1;
  }
  return 0;
}

}  // namespace

TrayDesktop::TrayDesktop() {
  if (!QCoreApplication::instance()) {
    chooseToolkitPlatform();
    platform::prepareToolkitEnvironment();
    owned_ = std::make_unique<QApplication>(argc_, argv_);
    if (QGuiApplication::platformName() != "offscreen") platform::installQtMessageBoxPresenter();
  }
  // The hidden window is the program's life, not the windows shown.
  QApplication::setQuitOnLastWindowClosed(false);
}

TrayDesktop::~TrayDesktop() {
  if (owned_) platform::setMessageBoxPresenter(nullptr);
}

int RunTrayHost() {
  TrayDesktop desktop;
  platform::MessagePump pump;
  auto invisible = std::make_unique<TfInvisible>();
  // "EXIT" on the admin port does what the tray menu's "Shutdown" does.
  SetAdminExitHandler([hwnd = invisible->Handle()] {
    platform::PostMessage(hwnd, platform::WM_CLOSE, 0, 0);
  });
  // One that came while the servers were starting ends the loop at once.
  if (TakePendingAdminExit()) platform::PostMessage(invisible->Handle(), platform::WM_CLOSE, 0, 0);
  pump.Run();
  // From now on a further "EXIT" has nothing left to end.
  SetAdminExitHandler([] {});
  return RunShutdown(invisible);
}

}  // namespace qp
