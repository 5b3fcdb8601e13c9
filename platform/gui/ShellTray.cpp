// Notification-area icons drawn with the toolkit's system tray icon.
#include "platform/gui/ShellTray.h"

#include <QSystemTrayIcon>

#include <map>
#include <memory>
#include <utility>

namespace qp::platform {
namespace {

// One shown icon. The tray object is owned here, so erasing the map entry destroys it. A
// callbackMessage of 0 means no NIF_MESSAGE has been given yet, and postMouse() then posts
// nothing.
struct ShellIcon {
  std::unique_ptr<QSystemTrayIcon> tray;
  UINT callbackMessage = 0;
  std::string tip;
  bool hasIcon = false;
};

using IconKey = std::pair<HWND, UINT>;

// Only the GUI thread touches these.
std::map<IconKey, ShellIcon>& icons() {
  // Allocated once and never freed, so the table and its tray objects are not destroyed during
  // static destruction at exit.
  static auto* table = new std::map<IconKey, ShellIcon>;
  return *table;
}

// An empty value means the desktop's own answer is used.
std::optional<bool>& overrideFlag() {
  static std::optional<bool> flag;
  return flag;
}

// Looks the icon up by key on every call, so an activation that arrives after NIM_DELETE finds
// nothing and posts nothing. The posted message carries the icon id as wParam and the mouse
// message as lParam.
void postMouse(const IconKey& key, UINT mouseMessage) {
  auto it = icons().find(key);
  if (it == icons().end() || it->second.callbackMessage == 0) return;
  PostMessage(key.first, it->second.callbackMessage, key.second,
              static_cast<LPARAM>(mouseMessage));
}

// Copies only the fields whose NIF_ bit is set. The tip is cut to kMaxShellTipLength bytes, so a
// 100-byte tip keeps its first 63 bytes. hasIcon records whether the icon given was non-null.
void apply(ShellIcon& icon, const NotifyIconData& data) {
  if (data.flags & NIF_MESSAGE) icon.callbackMessage = data.callbackMessage;
  if (data.flags & NIF_ICON) {
    icon.tray->setIcon(data.icon);
    icon.hasIcon = !data.icon.isNull();
  }
  if (data.flags & NIF_TIP) {
    icon.tip = data.tip.substr(0, kMaxShellTipLength);
    icon.tray->setToolTip(QString::fromLocal8Bit(icon.tip.c_str()));
  }
}

}  // namespace

// A test override, when set, takes precedence over the toolkit's check.
bool NotificationAreaAvailable() {
  if (overrideFlag()) return *overrideFlag();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void OverrideNotificationArea(std::optional<bool> available) { overrideFlag() = available; }

// An icon is identified by its owner window and id together. NIM_ADD fails if that pair already
// exists, if there is no notification area, or if the owner is not a window.
bool ShellNotifyIcon(UINT operation, const NotifyIconData& data) {
  IconKey key{data.hwnd, data.id};
  auto it = icons().find(key);
  switch (operation) {
    case NIM_ADD: {
      if (it != icons().end() || !NotificationAreaAvailable() || !IsWindow(data.hwnd))
        return false;
      ShellIcon icon;
      icon.tray = std::make_unique<QSystemTrayIcon>();
      // The handler captures the key by value rather than a pointer into the map, so it stays
      // valid after later inserts and erases.
      QObject::connect(icon.tray.get(), &QSystemTrayIcon::activated,
                       [key](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                           case QSystemTrayIcon::Trigger: postMouse(key, WM_LBUTTONUP); break;
                           case QSystemTrayIcon::DoubleClick:
                             postMouse(key, WM_LBUTTONDBLCLK);
                             break;
                           case QSystemTrayIcon::Context: postMouse(key, WM_RBUTTONUP); break;
                           default: break;
                         }
                       });
      // Applied before show(), so the icon first appears with its image and tip already set.
      apply(icon, data);
      icon.tray->show();
      // Moving the unique_ptr keeps the same tray object, so the connection made above still
      // reaches it.
      icons().emplace(key, std::move(icon));
      return true;
    }
    case NIM_MODIFY:
      if (it == icons().end()) return false;
      apply(it->second, data);
      return true;
    case NIM_DELETE:
      if (it == icons().end()) return false;
      // Hidden first, then the erase destroys the tray object along with its connection.
      it->second.tray->hide();
      icons().erase(it);
      return true;
    default:
      return false;
  }
}

// Lists the icons in map order, sorted by owner window and then by id.
std::vector<ShownIcon> ShellIcons() {
  std::vector<ShownIcon> shown;
  for (const auto& [key, icon] : icons())
    shown.push_back(ShownIcon{key.first, key.second, icon.tip, icon.hasIcon});
  return shown;
}

// Returns true for any shown icon, even one without a callback message, where nothing is posted.
bool ShellMouseAction(HWND hwnd, UINT id, UINT mouseMessage) {
  IconKey key{hwnd, id};
  if (icons().find(key) == icons().end()) return false;
  postMouse(key, mouseMessage);
  return true;
}

}  // namespace qp::platform
