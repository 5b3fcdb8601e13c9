// The applet list and the control-panel messages.  The host calls every
// entry on its one thread; the list, the host's window and the application
// object made for the applet's window live from LibraryMain to CPL_EXIT.
#include "applet/Applet.h"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstring>
#include <vector>

#include "applet/TfQuillpostCPanel.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "platform/gui/QtMessageBox.h"
#include "platform/gui/ToolkitEnvironment.h"

namespace qp {
namespace {

struct AppletLibraryState {
  std::vector<std::unique_ptr<TApplet>> applets;
  platform::HWND controlPanelWindow = 0;
  std::unique_ptr<QApplication> application;
  // False when the machine root had no settings at load: the applet then
  // reads and writes none (a read would make the registry and its folders).
  bool settingsFound = false;
};

AppletLibraryState& library() {
  static AppletLibraryState state;
  return state;
}

// The application object for a host that has none of its own.
void ensureApplication() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "control";
  static char* argv[] = {name, nullptr};
  platform::prepareToolkitEnvironment(platform::userToolkitRuntimeFolder());
  library().application = std::make_unique<QApplication>(argc, argv);
  platform::installQtMessageBoxPresenter();
}

void copyText(char* buffer, std::size_t size, const std::string& text) {
  std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

QIcon TApplet::Icon() const { return iconName_ == "WORLD" ? WorldIcon() : QIcon(); }

void RegisterApplet(std::unique_ptr<TApplet> applet) { library().applets.push_back(std::move(applet)); }

int AppletCount() { return static_cast<int>(library().applets.size()); }

const TApplet* AppletAt(long index) {
  auto& applets = library().applets;
  if (index < 0 || index >= static_cast<long>(applets.size())) return nullptr;
  return applets[static_cast<std::size_t>(index)].get();
}

void FreeApplets() { library().applets.clear(); }

void FillNewCplInfo(const TApplet& applet, platform::NEWCPLINFO& info) {
  std::memset(&info, 0, sizeof info);
  info.dwSize = sizeof info;
  copyText(info.szName, sizeof info.szName, applet.Name());
  copyText(info.szInfo, sizeof info.szInfo, applet.Info());
}

void RunApplet(const TApplet& applet) {
  ensureApplication();
  if (!library().settingsFound) {
    // Nothing to show or keep: the window would only write a registry of
    // defaults into a machine root that was never set up.
    platform::messageBox(kReinstallMessage, "Error", platform::MB_ABORT | platform::MB_ICONERROR);
    return;
  }
  std::unique_ptr<QDialog> form = applet.CreateForm(nullptr);
  form->setWindowTitle(QString::fromStdString(applet.Name()));
  form->setWindowIcon(applet.Icon());
  form->exec();
}

void LibraryMain() {
  library().settingsFound = platform::keyExists(platform::Hive::LocalMachine, kSettingsKey);
  if (library().settingsFound) LoadSettings(SettingsLoad::kReadOnly);
  RegisterApplet(std::make_unique<TApplet>(
      [](QWidget* parent) { return std::make_unique<TfQuillpostCPanel>(parent); }, "Quillpost",
      "Quillpost Settings", "WORLD"));
}

platform::LRESULT AppletEntry(platform::HWND window, platform::UINT message, platform::LPARAM param1,
                              platform::LPARAM param2) {
  switch (message) {
    case platform::CPL_INIT:
      library().controlPanelWindow = window;
      return 1;
    case platform::CPL_GETCOUNT: return AppletCount();
    case platform::CPL_SELECT:
      if (QApplication::instance()) QApplication::beep();
      return 0;
    case platform::CPL_DBLCLK:
      if (const TApplet* applet = AppletAt(param1)) RunApplet(*applet);
      return 0;
    case platform::CPL_EXIT:
      FreeApplets();
      library().application.reset();
      return 0;
    case platform::CPL_NEWINQUIRE: {
      const TApplet* applet = AppletAt(param1);
      if (applet && param2) FillNewCplInfo(*applet, *reinterpret_cast<platform::NEWCPLINFO*>(param2));
      return 0;
    }
    default: return 0;
  }
}

QIcon WorldIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(20, 70, 40), 1.5));
  painter.setBrush(QColor(90, 150, 220));
  painter.drawEllipse(QRectF(2, 2, 28, 28));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QRectF(10, 2, 12, 28));
  painter.drawLine(QPointF(2, 16), QPointF(30, 16));
  painter.drawLine(QPointF(5, 9), QPointF(27, 9));
  painter.drawLine(QPointF(5, 23), QPointF(27, 23));
  painter.end();
  return QIcon(pixmap);
}

}  // namespace qp
