// The notification area of the desktop shell: icons added, changed and
// removed by the window that owns them, as the shell's notify-icon call
// did.  Mouse actions on an icon come back to its owner window as the
// owner's callback message: wParam the icon's id, lParam the mouse message
// (WM_LBUTTONUP for a click, WM_LBUTTONDBLCLK for a double click,
// WM_RBUTTONUP for the context click).
//
// The icons are drawn by the toolkit's system tray icon.  When the desktop
// has no notification area (no display, the offscreen platform, a panel
// not yet started), adding an icon fails; the caller tries again later.
// Must be used on the GUI thread.
#pragma once

#include <QIcon>

#include <optional>
#include <string>
#include <vector>

#include "platform/WindowMessages.h"

namespace qp::platform {

// Notify-icon operations.
constexpr UINT NIM_ADD = 0;
constexpr UINT NIM_MODIFY = 1;
constexpr UINT NIM_DELETE = 2;

// Which fields of the record are valid.
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

// The longest tip the shell keeps, in bytes (the record holds 64 with the
// terminator).
constexpr std::size_t kMaxShellTipLength = 63;

struct NotifyIconData {
  HWND hwnd = 0;  // the owner window, which receives the callback message
  UINT id = 0;
  UINT flags = 0;
  UINT callbackMessage = 0;
  QIcon icon;
  std::string tip;
};

// Adds, modifies or deletes an icon.  False when the shell refused: no
// notification area, an add of an icon already there, a change or delete
// of one that is not.
bool ShellNotifyIcon(UINT operation, const NotifyIconData& data);

// Whether the desktop has a notification area now.
bool NotificationAreaAvailable();

// --- for tests of the programs that use the shell ---------------------------

// Makes the notification area count as present (true) or absent (false)
// whatever the desktop says; empty gives the desktop's answer back.
void OverrideNotificationArea(std::optional<bool> available);

struct ShownIcon {
  HWND hwnd = 0;
  UINT id = 0;
  std::string tip;
  bool hasIcon = false;
};
// The icons the shell shows now.
std::vector<ShownIcon> ShellIcons();

// Does what the shell does for a mouse action of the user on an icon:
// posts the owner its callback message.  False when the icon is not shown.
bool ShellMouseAction(HWND hwnd, UINT id, UINT mouseMessage);

}  // namespace qp::platform
