// TfQuillpostCPanel: the applet's settings window.  Its pages edit the
// server's registry settings through the settings table (SettingBindings),
// show whether the server runs (the tray program's window or the NT
// service) and start or stop the service, and "Deliver Mail Now" asks the
// running server for an Internet pass through its admin port.
//
// "Local Mailboxes" lists the active mailboxes of the directory and
// creates, opens (in the account dialog, TfAccount), checks in or out and
// deletes them; "Queues" lists and deletes the queued records of
// MESSAGES.DBF; "Events" follows today's ISP, SMTP and POP logs.  All three
// work on the server's own tables and files while the server runs, each
// change made at once through the store layer.  A reload that is still
// running is never started again by a click or a timer.
//
// The window saves on "&Apply", "&Close", when the "Remote Connection"
// page is left and when it is closed.  A save that fails is reported and
// keeps the window open.
#pragma once

#include <QDialog>
#include <QTimer>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "applet/LogTail.h"
#include "applet/SettingBindings.h"
#include "store/Directory.h"
#include "store/MessageQueues.h"

class QListView;
class QListWidget;
class QTreeWidgetItem;

namespace Ui {
class TfQuillpostCPanel;
}

namespace qp {

// The mailbox list's view styles, as its "View" menu lists them.
inline constexpr int kLargeIconsView = 0;
inline constexpr int kSmallIconsView = 1;
inline constexpr int kListView = 2;
inline constexpr int kDetailsView = 3;

inline constexpr const char* kTrayRunningWarning =
    "Even though you're running NT, the Quillpost\r\napplication is already running.\r\n"
    "Please shut it down first. (From the tray icon.)";
// A server that runs in the foreground is stopped where it runs.
inline std::string ForegroundServerMessage(long pid) {
  return "Quillpost runs outside the service manager (process " + std::to_string(pid) +
         ").\r\nStop it where it runs (Ctrl-C) or with the admin command EXIT.";
}
inline constexpr const char* kServiceNotInstalled =
    "The Quillpost NT service is not installed.\r\nInstall it with \"vexo32 -I\" first.";
inline constexpr const char* kRestartNotice =
    "Your changes will take effect next time you restart Tarvel Quillpost.";
inline constexpr const char* kNoDialUpMessage =
    "You need to first install RAS/Dial-Up Networking on your computer.";
inline constexpr const char* kLeaveMailMessage =
    "You have selected to leave mail on the ISP POP server. Email for all accounts will be "
    "retrieved but not deleted from the remote server. This may result in duplicate messages.";
inline constexpr const char* kNumberOnlyMessage = "Please insert here a number only";
inline constexpr const char* kDeliverErrorMessage = "Error communicating with Quillpost.\r\nThe error is:";
inline constexpr const char* kCheckInFirst = "Please check in this user in before you modify his mailbox.";
inline constexpr const char* kDeleteAccountQuestion = "Do you really want to delete this account ?";
inline constexpr const char* kDeleteMessageQuestion = "Please confirm you want to delete \r\nthis message.";
inline constexpr const char* kQueueError = "Error reading queue: ";

class TfQuillpostCPanel : public QDialog {
  Q_OBJECT

 public:
  explicit TfQuillpostCPanel(QWidget* parent = nullptr);
  ~TfQuillpostCPanel() override;

  QTimer* Timer1 = nullptr;
  QTimer* LogTimer = nullptr;

  // The event handlers, bound by name to the controls.
  void FormCreate();
  void FormShow();
  void FormDestroy();
  bool FormCloseQuery();
  void pcMainChange(int index);
  void tsConnectionExit();
  void bApplyNewSettingsClick();
  void bCloseClick();
  void Button5Click();
  void cbStartQuillpostClick();
  void Timer1Timer();
  void cbIsMXClick();
  void gbRASActiveClick();
  void cbLeaveMailOnISPPOPServerMouseUp();
  void cbMaxMsgSizeExit();
  void tbRouterTimeOutChange(int position);
  void cbModemListChange(int index);
  void BitBtn2Click();

  // Lists the active mailboxes of DIREC.DBF, and their addresses as fax
  // recipients.
  void LoadMailboxList();
  // Appends a blank mailbox and a list item "New" for it; its ID, or 0
  // (after telling the administrator) when it could not be made.
  long CreateMailboxRecord();
  void NewMailbox();
  void EditAccount(long id);
  // Deletes the chosen mailbox after asking.
  void DeleteMailbox();
  // Deletes mailbox id after asking; true when it was deleted.
  bool DeleteMailboxById(long id);
  // Brings the list item of a mailbox the account dialog saved up to date.
  void ShowSavedMailbox(const TMailboxRecord& record);
  void cbCheckedInClick();
  void lvAccountsClick();
  void lvAccountsDblClick();
  void bRefreshOutQueueClick();
  void bRefreshInQueueClick();
  void bDeleteOutQueueClick();
  void bDeleteInQueueClick();
  void ReloadLogViews();
  void LogTimerTimer();
  void cbRefreshEveryChange();

  // Writes the settings; false (after telling the administrator) when a
  // write failed.
  bool SaveSettings();
  void RefreshServerStatus();
  // The server's answer to "ISPSRV CHECKNOW" (normally empty); a failure
  // is shown in a warning box and gives an empty result.
  std::string DeliverMailNow();

  bool TrayFound() const { return trayFound_; }
  // The mailbox list's view style (what the "View" menu chooses).
  void SetAccountView(int view) { setAccountView(view); }
  // The process id of a server that runs outside the tray and the service
  // manager (0: none), as the last status refresh found it.
  long ForegroundServer() const { return foregroundServer_; }
  bool HasDialUpEntries() const { return hasDialUpEntries_; }
  const SettingsBinder& Binder() const { return binder_; }

 public slots:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private slots:
  void on_pcMain_currentChanged(int index);
  void on_bApplyNewSettings_clicked();
  void on_bClose_clicked();
  void on_Button5_clicked();
  void on_cbStartQuillpost_clicked();
  void on_Timer1_timeout();
  void on_cbIsMX_clicked();
  void on_rbRASModem_clicked();
  void on_rbRASLan_clicked();
  void on_cbLeaveMailOnISPPOPServer_clicked();
  void on_tbRouterTimeOut_valueChanged(int position);
  void on_cbModemList_activated(int index);
  void on_BitBtn2_clicked();
  void on_cbRouteToSMTPServer_clicked();
  void on_cbStripDomName_clicked();
  void on_cbLogISPWin_clicked();
  void on_cbLogSMTPWin_clicked();
  void on_cbLogPOPWin_clicked();
  void on_cbLogISPFile_clicked();
  void on_cbLogSMTPFile_clicked();
  void on_cbLogPOPFile_clicked();
  void on_edPOPServer_textEdited();
  void on_edPOPServer2_textEdited();
  void on_edSMTPServer_textEdited();
  void on_edPostOfficePath_textEdited();
  void on_edDefaultDomainName_textEdited();
  void on_LogTimer_timeout();
  void on_cbRefreshEvery_currentIndexChanged();
  void on_lvAccounts_itemSelectionChanged();
  void on_lvAccounts_itemDoubleClicked();
  void on_lvAccounts_customContextMenuRequested(const QPoint& at);
  void on_cbCheckedIn_clicked();
  void on_bNewMailbox_clicked();
  void on_bDeleteMailbox_clicked();
  void on_bModifyMailbox_clicked();
  void on_bRefreshInQueue_clicked();
  void on_bRefreshOutQueue_clicked();
  void on_bDeleteInQueue_clicked();
  void on_bDeleteOutQueue_clicked();
  void on_lbInQueue_itemSelectionChanged();
  void on_lbOutQueue_itemSelectionChanged();

 private:
  // Makes the timers and the form's controls; binds the handlers by name.
  QWidget* setUpForm();
  void saveAtOnce(const char* widget);
  void fillModemList();
  void loadDialUp();
  void loadDomainFlag();
  void showDialUpGroups();
  bool hostFieldsDiffer() const;
  void setServerStatus(const char* status, const char* button);
  QTreeWidgetItem* mailboxItem(long id) const;
  QTreeWidgetItem* chosenMailbox() const;
  void setItemState(QTreeWidgetItem* item, int state);
  void makeIconView();
  void setAccountView(int view);
  void showAccountMenu(const QPoint& where);
  void refreshQueue(bool outgoing);
  void deleteQueued(bool outgoing);
  int refreshSeconds() const;

  std::unique_ptr<Ui::TfQuillpostCPanel> ui_;
  SettingsBinder binder_;
  std::string dataPath_;  // empty: no store to work on
  std::vector<TQueuedMessage> inQueue_;   // one per line of lbInQueue
  std::vector<TQueuedMessage> outQueue_;  // one per line of lbOutQueue
  std::array<TLogTail, 3> logTails_;      // ISP, SMTP, POP
  bool edited_ = false;
  bool statusBusy_ = false;
  bool logBusy_ = false;
  bool mailboxesBusy_ = false;
  bool queueBusy_ = false;
  int accountView_ = kDetailsView;
  QListView* iconView_ = nullptr;  // the styles without columns; owned by its page
  bool trayFound_ = false;
  long foregroundServer_ = 0;
  bool hasDialUpEntries_ = false;
  bool shown_ = false;
  bool markedUp_ = false;  // "Local Panel Up" written by this window
  bool panelUpWasStored_ = false;
  int previousPage_ = 0;
};

}  // namespace qp
