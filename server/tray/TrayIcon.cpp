// The tray icon component: a callback window and the shell's notify-icon
// calls.
#include "server/tray/TrayIcon.h"

#include <QCursor>

#include "platform/gui/ShellTray.h"

namespace qp {
namespace {

// One class is registered per process and shared by the callback window of every TTrayIcon.
constexpr const char* kCallbackClass = "TTrayIconCallback";

void registerCallbackClass() {
  if (!platform::IsClassRegistered(kCallbackClass))
    platform::RegisterClass(kCallbackClass, platform::DefWindowProc);
}

}  // namespace

TTrayIcon::TTrayIcon(QObject* owner) : QObject(owner) {
  registerCallbackClass();
  // Each icon has its own callback window with an empty caption; the lambda routes every message
  // to this object's WndProc.
  window_ = platform::CreateWindow(
      kCallbackClass, "",
      [this](platform::HWND h, platform::UINT m, platform::WPARAM w, platform::LPARAM l) {
        return WndProc(h, m, w, l);
      });
}

TTrayIcon::~TTrayIcon() {
  // The shell is asked to delete the icon only if it last accepted it.
  if (shown_) DeleteIcon();
  if (window_) platform::DestroyWindow(window_);
}

void TTrayIcon::SetActive(bool value) {
  active_ = value;
  // Turning the icon off calls DeleteIcon even when it was never shown, which also clears shown_.
  if (value)
    AddIcon();
  else
    DeleteIcon();
}

void TTrayIcon::SetIcon(const QIcon& icon) {
  icon_ = icon;
  // While inactive, the new icon is only kept; the next AddIcon sends it.
  if (active_) ModifyIcon();
}

void TTrayIcon::SetToolTip(const QString& text) {
  // Longer text is cut to its first 62 characters; for example, 70 characters keep 62.
  toolTip_ = text.left(kMaxToolTip);
  if (active_) ModifyIcon();
}

bool TTrayIcon::ReshowIcon() {
  // Deleting first means an icon already present is not added a second time; the result is
  // AddIcon's answer alone.
  DeleteIcon();
  return AddIcon();
}

namespace {

platform::NotifyIconData iconData(platform::HWND window, const QIcon& icon, const QString& tip) {
  platform::NotifyIconData data;
  data.hwnd = window;
  // Id 0 is fixed, so each callback window carries one icon and add, modify and delete all address
  // the same one.
  data.id = 0;
  data.flags = platform::NIF_MESSAGE | platform::NIF_ICON;
  data.callbackMessage = platform::WM_USER;
  data.icon = icon;
  // With an empty tooltip NIF_TIP stays clear, so no tip text is sent.
  if (!tip.isEmpty()) {
    data.flags |= platform::NIF_TIP;
    data.tip = tip.toStdString();
  }
  return data;
}

}  // namespace

bool TTrayIcon::AddIcon() {
  // shown_ follows the shell's answer, so a refused add leaves it false and the destructor skips
  // deletion.
  shown_ = platform::ShellNotifyIcon(platform::NIM_ADD, iconData(window_, icon_, toolTip_));
  return shown_;
}

bool TTrayIcon::ModifyIcon() {
  return platform::ShellNotifyIcon(platform::NIM_MODIFY, iconData(window_, icon_, toolTip_));
}

bool TTrayIcon::DeleteIcon() {
  // shown_ is cleared whether or not the shell reports the delete as done.
  shown_ = false;
  return platform::ShellNotifyIcon(platform::NIM_DELETE, iconData(window_, icon_, toolTip_));
}

platform::LRESULT TTrayIcon::WndProc(platform::HWND hwnd, platform::UINT message,
                                     platform::WPARAM wParam, platform::LPARAM lParam) {
  // Only WM_USER, the callback message set in iconData, carries shell mouse events; lParam holds
  // the mouse message itself.
  if (message != platform::WM_USER) return platform::DefWindowProc(hwnd, message, wParam, lParam);
  switch (static_cast<platform::UINT>(lParam)) {
    case platform::WM_LBUTTONUP: emit Click(); break;
    case platform::WM_LBUTTONDBLCLK: emit DblClick(); break;
    case platform::WM_RBUTTONUP: DoRightClick(); break;
    default: break;
  }
  return 0;
}

void TTrayIcon::DoRightClick() {
  QPoint position = QCursor::pos();
  if (popupMenu_) {
    // Pending window-layer messages are handled before the menu opens.
    platform::ProcessPendingMessages();
    popupMenu_->popup(position);
  }
  // RightClick fires even when there is no menu to pop up.
  emit RightClick(Qt::RightButton, position);
}

}  // namespace qp
