// TTrayIcon: the small component behind the tray program's icon in the
// notification area.  A hidden callback window of its own receives the
// shell's mouse messages (callback message WM_USER, the mouse message in
// lParam): a left button release fires Click, a left double click fires
// DblClick, a right button release pops up PopupMenu at the cursor (without
// waiting for a choice) and fires RightClick.  ToolTip keeps at most 62
// characters.
//
// Active shows or removes the icon.  When the shell has no notification
// area yet the icon stays away; ReshowIcon, which the owner calls from a
// timer, puts it up once the shell accepts it.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include "platform/WindowMessages.h"

namespace qp {

class TTrayIcon : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool Active READ Active WRITE SetActive)
  Q_PROPERTY(bool ShowDesigning READ ShowDesigning WRITE SetShowDesigning)
  Q_PROPERTY(QIcon Icon READ Icon WRITE SetIcon)
  Q_PROPERTY(QString ToolTip READ ToolTip WRITE SetToolTip)

 public:
  static constexpr int kMaxToolTip = 62;

  explicit TTrayIcon(QObject* owner = nullptr);
  ~TTrayIcon() override;

  bool Active() const { return active_; }
  void SetActive(bool value);
  // Showing the icon while a form is designed; there is no designer here,
  // so the value is only kept.
  bool ShowDesigning() const { return showDesigning_; }
  void SetShowDesigning(bool value) { showDesigning_ = value; }
  QIcon Icon() const { return icon_; }
  void SetIcon(const QIcon& icon);
  QString ToolTip() const { return toolTip_; }
  void SetToolTip(const QString& text);
  QMenu* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(QMenu* menu) { popupMenu_ = menu; }

  // Removes the icon and adds it again; true when the shell accepted it.
  bool ReshowIcon();

  // The callback window that the shell posts the mouse messages to.
  platform::HWND CallbackWindow() const { return window_; }

 signals:
  void Click();
  void DblClick();
  void RightClick(Qt::MouseButton button, QPoint position);

 private:
  bool AddIcon();
  bool ModifyIcon();
  bool DeleteIcon();
  platform::LRESULT WndProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                            platform::LPARAM lParam);
  void DoRightClick();

  bool active_ = false;
  bool showDesigning_ = false;
  bool shown_ = false;
  QIcon icon_;
  QString toolTip_;
  QPointer<QMenu> popupMenu_;
  platform::HWND window_ = 0;
};

}  // namespace qp
