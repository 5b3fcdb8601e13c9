// The settings window.
#include "applet/TfQuillpostCPanel.h"

#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidgetItem>

#include <array>
#include <filesystem>

#include "applet/AdminClient.h"
#include "applet/ServiceControl.h"
#include "applet/StoredValue.h"
#include "applet/TfAccount.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "comm/modem/ModemDBase.h"
#include "platform/DebugOutput.h"
#include "platform/MessageBox.h"
#include "platform/ProfileFile.h"
#include "platform/ServerLockFile.h"
#include "inet/AgRas.h"
#include "platform/WindowDirectory.h"
#include "store/RecLines.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "ui_TfQuillpostCPanel.h"

namespace qp {
namespace {

constexpr const char* kCaption = "Quillpost";
// Window class of the tray program's hidden window; RefreshServerStatus looks for it to tell
// whether a server is running.
constexpr const char* kTrayClass = "TfInvisible";
// Registry value under "Server" that marks the window as open while it runs.
constexpr const char* kLocalPanelUp = "Local Panel Up";
constexpr const char* kModemDatabase = "qkmodem.ini";
// The first status and log ticks come after one second; the status timer then settles on ten
// seconds.
constexpr int kFirstStatusMs = 1000;
constexpr int kStatusMs = 10000;
// Pending window events are handled after every so many listed mailboxes.
constexpr int kMailboxesPerEventPass = 64;
constexpr int kMailboxColumns = 6;
// Column 5 holds the record id as text. It is the key that mailboxItem searches and that the
// handlers read.
constexpr int kIdColumn = 5;
// Column 0 keeps the mailbox state 0, 1 or 2 under this role; lvAccountsClick and EditAccount read
// it back.
constexpr int kStateRole = Qt::UserRole;

// A failure the window goes on without: traced for whoever watches.
void traceIgnored(const std::string& what, const std::exception& error) {
  platform::OutputDebugString(("Quillpost settings: " + what + ": " + error.what()).c_str());
}

// The hourglass while a handler works.
class BusyCursor {
 public:
  // Restored on every way out of the scope, a return or an exception included.
  BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// Sets a flag for the life of a call.
class BusyFlag {
 public:
  // The flag is cleared, not restored, on the way out. LoadMailboxList, refreshQueue and
  // LogTimerTimer test it first and return, which keeps out a call reentered through processEvents
  // or a timer.
  explicit BusyFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyFlag() { flag_ = false; }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  bool& flag_;
};

// The state pictures of the mailbox list, made once per listing: checked
// in (0), checked out (1), group delivery (2).
std::array<QIcon, 3> mailboxStateIcons() {
  QStyle* style = QApplication::style();
  return {style->standardIcon(QStyle::SP_DialogApplyButton),
          style->standardIcon(QStyle::SP_DialogCancelButton), style->standardIcon(QStyle::SP_DirIcon)};
}

// A group-delivered mailbox is 2 whatever its conAll. Otherwise conAll 1 is checked in (0) and any
// other value is checked out (1).
int mailboxState(const TMailboxRecord& record) {
  if (record.GroupDelivered()) return 2;
  return record.conAll == 1 ? 0 : 1;
}

void setMailboxTexts(QTreeWidgetItem* item, const TMailboxRecord& record) {
  // Column order is login, address, first name, last name, server; the id goes in kIdColumn.
  const std::string* texts[] = {&record.popLogin, &record.address, &record.firstName,
                                &record.lastName, &record.popServer};
  for (int column = 0; column < 5; ++column) item->setText(column, QString::fromStdString(*texts[column]));
  item->setText(kIdColumn, QString::number(record.id));
}

// The address of the first well-formed recipient line; a malformed line
// is passed over, not taken as an empty recipient.
std::string firstRecipient(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    TRecInfo info;
    // ParseRecLine answering 0 is taken as a line that parsed; when no line parses, the address is
    // empty.
    if (ParseRecLine(line, info) == 0) return info.Address;
  }
  return {};
}

std::string queueLine(const TQueuedMessage& message, bool outgoing) {
  return "From: " + message.frid + " To: " + (outgoing ? firstRecipient(message.recipients) : message.toid) +
         " - " + message.subject;
}

std::vector<std::string> dialUpEntries() {
  TagRas ras;
  return ras.Entries();
}

std::string text(const QLineEdit* edit) { return edit->text().toStdString(); }

// True when dataPath holds the store's mailbox table.
bool storeFound(const std::string& dataPath) {
  // The error_code overload answers false for a path that is missing or cannot be examined,
  // instead of throwing.
  std::error_code missing;
  return !dataPath.empty() && std::filesystem::is_regular_file(ResolveStorePath(dataPath, kDirecTable), missing);
}

}  // namespace

// setUpForm runs in the binder's initializer so that the form's widgets exist before the binder is
// made over them.
TfQuillpostCPanel::TfQuillpostCPanel(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TfQuillpostCPanel>()), binder_(setUpForm(), SettingsTable()) {
  FormCreate();
}

// Puts the presence mark back however the window is closed.
TfQuillpostCPanel::~TfQuillpostCPanel() { FormDestroy(); }

QWidget* TfQuillpostCPanel::setUpForm() {
  // The timers exist under their names before the form is set up, so that
  // setting it up binds their handlers too.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  LogTimer = new QTimer(this);
  LogTimer->setObjectName("LogTimer");
  // setupUi also connects the on_<object>_<signal> slots by name, the timers' timeout slots among
  // them.
  ui_->setupUi(this);
  // The maximum size is checked when its typed text is left, not on every key.
  connect(ui_->cbMaxMsgSize->lineEdit(), &QLineEdit::editingFinished, this,
          &TfQuillpostCPanel::cbMaxMsgSizeExit);
  // The dialog itself is the form in which the binder finds its widgets.
  return this;
}

void TfQuillpostCPanel::FormCreate() {
  setWindowTitle("Quillpost Control Panel");
  // Centred on the primary screen's free area; with no screen the window stays where it is.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  edited_ = false;
  // 15 matches the fallback refreshSeconds uses for a text that is not a positive number.
  ui_->cbRefreshEvery->setCurrentText("15");
  ui_->lVersion->setText(QString("Version ") + QString::fromStdString(settings().FileVersion));
  // The two fax pages are kept, hidden, for the fax values they hold.
  ui_->pcMain->setTabVisible(ui_->pcMain->indexOf(ui_->tsFax), false);
  ui_->pcEvents->setTabVisible(ui_->pcEvents->indexOf(ui_->tsEventsFax), false);
  dataPath_ = settings().DataPath;
  try {
    // The presence mark only where there is a post office to administer:
    // looked at on a root without a store, the window leaves the root as
    // it found it, registry file included.
    markedUp_ = storeFound(dataPath_);
    if (markedUp_) {
      // Whether the mark existed before is kept, so FormDestroy can restore 0 instead of deleting
      // the value.
      panelUpWasStored_ = ReadStoredValue(kLocalPanelUp).state == StoredValue::State::Present;
      RegWriteInteger("Server", kLocalPanelUp, 1);
    }
    // Exactly one of the two start controls shows, chosen by the platform.
    ui_->cbRunAsService->setVisible(!IsWindowsNT());
    ui_->cbStartQuillpost->setVisible(IsWindowsNT());
  } catch (const std::exception& error) {
    // A failure here is told but does not stop the window from opening.
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
  if (dataPath_.empty()) {
    // Without a data path there is no store to open.
    platform::messageBox(kReinstallMessage, "Error", platform::MB_OK | platform::MB_ICONERROR);
  } else {
    LoadMailboxList();
  }
  // The store buttons follow the data path alone, not whether the mailbox list loaded.
  bool haveStore = !dataPath_.empty();
  for (QWidget* control : {static_cast<QWidget*>(ui_->bNewMailbox), static_cast<QWidget*>(ui_->bRefreshInQueue),
                           static_cast<QWidget*>(ui_->bRefreshOutQueue)})
    control->setEnabled(haveStore);
  ui_->lvAccounts->setContextMenuPolicy(Qt::CustomContextMenu);
  makeIconView();
  ui_->pcMain->setCurrentWidget(ui_->tsLocalMailboxes);
  // Kept so that pcMainChange can tell which page is being left.
  previousPage_ = ui_->pcMain->currentIndex();
  // Both timers first fire after one second; their handlers then set the lasting intervals.
  Timer1->setInterval(kFirstStatusMs);
  Timer1->start();
  LogTimer->setInterval(kFirstStatusMs);
  LogTimer->start();
}

void TfQuillpostCPanel::LoadMailboxList() {
  // Reentered calls, for instance through processEvents below, do nothing, and so do calls without
  // a data path.
  if (mailboxesBusy_ || dataPath_.empty()) return;
  BusyFlag busy(mailboxesBusy_);
  BusyCursor hourglass;
  std::vector<TMailboxRecord> mailboxes;
  try {
    // The list is read before anything is cleared, so a failed read leaves the old list showing.
    mailboxes = TDirectory(dataPath_).ListActive();
  } catch (const std::exception& error) {
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
    return;
  }
  QTreeWidget* list = ui_->lvAccounts;
  list->setUpdatesEnabled(false);
  list->clear();
  ui_->cbFaxEmail->clear();
  // The icons are made once for the whole listing, not once per item.
  const std::array<QIcon, 3> icons = mailboxStateIcons();
  QList<QTreeWidgetItem*> items;
  QStringList addresses;
  items.reserve(static_cast<qsizetype>(mailboxes.size()));
  int listed = 0;
  for (const TMailboxRecord& record : mailboxes) {
    // Items are built unattached and added in one call while the list does not repaint.
    auto* item = new QTreeWidgetItem();
    setMailboxTexts(item, record);
    int state = mailboxState(record);
    item->setData(0, kStateRole, state);
    item->setIcon(0, icons[static_cast<std::size_t>(state)]);
    items.push_back(item);
    addresses.push_back(item->text(1));
    // Every 64th mailbox lets pending events run, so a long listing does not freeze the window;
    // mailboxesBusy_ keeps this from starting a second listing.
    if (++listed % kMailboxesPerEventPass == 0) QApplication::processEvents();
  }
  list->addTopLevelItems(items);
  // The fax address combo gets the addresses in the list's order.
  ui_->cbFaxEmail->addItems(addresses);
  for (int column = 0; column < kMailboxColumns; ++column) list->resizeColumnToContents(column);
  list->setUpdatesEnabled(true);
  // Clearing the list dropped the selection; this brings the buttons and check box in line with
  // it.
  lvAccountsClick();
}

// Linear search by the id text in kIdColumn; answers null when no item carries that id.
QTreeWidgetItem* TfQuillpostCPanel::mailboxItem(long id) const {
  QString key = QString::number(id);
  QTreeWidget* list = ui_->lvAccounts;
  for (int row = 0; row < list->topLevelItemCount(); ++row)
    if (list->topLevelItem(row)->text(kIdColumn) == key) return list->topLevelItem(row);
  return nullptr;
}

// The first selected item, or null when none is selected.
QTreeWidgetItem* TfQuillpostCPanel::chosenMailbox() const {
  QList<QTreeWidgetItem*> chosen = ui_->lvAccounts->selectedItems();
  return chosen.isEmpty() ? nullptr : chosen.front();
}

void TfQuillpostCPanel::setItemState(QTreeWidgetItem* item, int state) {
  item->setData(0, kStateRole, state);
  item->setIcon(0, mailboxStateIcons()[static_cast<std::size_t>(state)]);
}

void TfQuillpostCPanel::lvAccountsClick() {
  QTreeWidgetItem* item = chosenMailbox();
  ui_->bDeleteMailbox->setEnabled(item != nullptr);
  ui_->bModifyMailbox->setEnabled(item != nullptr);
  // The check box's signals are blocked while it is set to match the item, and unblocked when the
  // blocker goes out of scope.
  QSignalBlocker detached(ui_->cbCheckedIn);
  if (!item) {
    ui_->cbCheckedIn->setEnabled(false);
    return;
  }
  int state = item->data(0, kStateRole).toInt();
  // A group mailbox (state 2) has no checked-in state: the box is disabled and keeps whatever
  // check it had.
  ui_->cbCheckedIn->setEnabled(state != 2);
  if (state != 2) ui_->cbCheckedIn->setChecked(state == 0);
}

void TfQuillpostCPanel::lvAccountsDblClick() {
  if (QTreeWidgetItem* item = chosenMailbox()) EditAccount(item->text(kIdColumn).toLong());
}

void TfQuillpostCPanel::cbCheckedInClick() {
  QTreeWidgetItem* item = chosenMailbox();
  if (!item) return;
  bool checkedIn = ui_->cbCheckedIn->isChecked();
  try {
    // The directory is written first. The item changes only when SetCheckedIn answers true; on
    // false or an error the item keeps its old state.
    if (!TDirectory(dataPath_).SetCheckedIn(item->text(kIdColumn).toLong(), checkedIn)) return;
  } catch (const std::exception& error) {
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
    return;
  }
  setItemState(item, checkedIn ? 0 : 1);
  // Repaints the view so the new icon shows at once.
  ui_->lvAccounts->viewport()->update();
}

void TfQuillpostCPanel::EditAccount(long id) {
  QTreeWidgetItem* item = chosenMailbox();
  // With nothing chosen there is nothing to open.
  if (!item || id == 0) return;
  // A checked-out mailbox (box unchecked, not a group) is refused with a request to check it in
  // first.
  if (!ui_->cbCheckedIn->isChecked() && item->data(0, kStateRole).toInt() != 2) {
    platform::messageBox(kCheckInFirst, kCaption, platform::MB_OK | platform::MB_ICONINFORMATION);
    return;
  }
  // A modal dialog on the stack; it brings the list up to date itself through ShowSavedMailbox and
  // DeleteMailboxById.
  TfAccount account(dataPath_, this);
  account.LoadAccount(id);
  account.exec();
}

long TfQuillpostCPanel::CreateMailboxRecord() {
  long id = 0;
  try {
    // 0 is returned when the blank record cannot be made, and NewMailbox stops on it.
    id = TDirectory(dataPath_).CreateBlank();
  } catch (const std::exception& error) {
    platform::messageBox(std::string("The new mailbox could not be made:\r\n") + error.what(), kCaption,
                         platform::MB_OK | platform::MB_ICONERROR);
    return 0;
  }
  auto* item = new QTreeWidgetItem(ui_->lvAccounts);
  // A placeholder "New" row, checked out (state 1), until the dialog's save fills in the real
  // texts.
  item->setText(0, "New");
  item->setText(kIdColumn, QString::number(id));
  setItemState(item, 1);
  // Made current so that ShowSavedMailbox's fallback to the chosen item finds this row.
  ui_->lvAccounts->setCurrentItem(item);
  return id;
}

void TfQuillpostCPanel::NewMailbox() {
  if (dataPath_.empty()) return;
  // Without a data path, no dialog or record is made.
  TfAccount account(dataPath_, this);
  long id = CreateMailboxRecord();
  if (id == 0) return;
  account.LoadAccount(id);
  // Marks the record as this dialog's own, so its Cancel offers the blank record for deletion.
  account.SetNewRecord(true);
  account.exec();
}

void TfQuillpostCPanel::DeleteMailbox() {
  if (QTreeWidgetItem* item = chosenMailbox()) DeleteMailboxById(item->text(kIdColumn).toLong());
}

bool TfQuillpostCPanel::DeleteMailboxById(long id) {
  // Id 0 is never deleted; the false answer lets TfAccount's Delete keep its dialog open.
  if (id == 0) return false;
  if (platform::messageBox(kDeleteAccountQuestion, kCaption, platform::MB_YESNO | platform::MB_ICONWARNING) !=
      platform::IDYES)
    return false;
  QTreeWidget* list = ui_->lvAccounts;
  // The row to choose next is found before deleting: the one below, or the one above when the
  // deleted row is last. Rows 0-2 with row 2 deleted choose row 1; a single row chooses none,
  // since row -1 gives null.
  QTreeWidgetItem* item = mailboxItem(id);
  QTreeWidgetItem* next = nullptr;
  if (item) {
    int row = list->indexOfTopLevelItem(item);
    next = list->topLevelItem(row + 1 < list->topLevelItemCount() ? row + 1 : row - 1);
  }
  try {
    // A false answer from Delete, or an error, leaves the list as it was.
    if (!TDirectory(dataPath_).Delete(id)) return false;
  } catch (const std::exception& error) {
    platform::messageBox(std::string("The mailbox could not be deleted:\r\n") + error.what(), kCaption,
                         platform::MB_OK | platform::MB_ICONERROR);
    return false;
  }
  // An id without a list item gives a null item, and deleting null does nothing.
  delete item;
  if (next) list->setCurrentItem(next);
  lvAccountsClick();
  return true;
}

void TfQuillpostCPanel::ShowSavedMailbox(const TMailboxRecord& record) {
  // A mailbox not found by its id falls back to the chosen row.
  QTreeWidgetItem* item = mailboxItem(record.id);
  if (!item) item = chosenMailbox();
  if (!item) return;
  setMailboxTexts(item, record);
  QSignalBlocker detached(ui_->cbCheckedIn);
  // A group mailbox shows state 2 with the box disabled and unchecked; any other saved mailbox
  // shows as checked in (0).
  bool group = record.GroupDelivered();
  ui_->cbCheckedIn->setEnabled(!group);
  ui_->cbCheckedIn->setChecked(!group);
  setItemState(item, group ? 2 : 0);
}

// The three styles without columns show the same items, selection and
// all, through a list view over the mailbox list's model; the mailbox list
// itself is the "Details" style.
void TfQuillpostCPanel::makeIconView() {
  auto* view = new QListView(ui_->tsLocalMailboxes);
  view->setObjectName("lvAccountsIcons");
  view->setModel(ui_->lvAccounts->model());
  view->setModelColumn(0);
  // Sharing the selection model keeps the chosen mailbox the same in both views, so handlers that
  // read chosenMailbox work from either.
  view->setSelectionModel(ui_->lvAccounts->selectionModel());
  view->setSelectionMode(ui_->lvAccounts->selectionMode());
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setMovement(QListView::Static);
  view->setResizeMode(QListView::Adjust);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  view->hide();
  // Placed right after the mailbox list in its layout; setAccountView shows only one of the two at
  // a time.
  ui_->vl2->insertWidget(ui_->vl2->indexOf(ui_->lvAccounts) + 1, view);
  // The list view's double-click and context menu go to the same handlers as the mailbox list's.
  connect(view, &QListView::doubleClicked, this, [this] { lvAccountsDblClick(); });
  connect(view, &QWidget::customContextMenuRequested, this,
          [this, view](const QPoint& at) { showAccountMenu(view->viewport()->mapToGlobal(at)); });
  iconView_ = view;
}

void TfQuillpostCPanel::setAccountView(int view) {
  accountView_ = view;
  const bool details = view == kDetailsView;
  ui_->lvAccounts->setVisible(details);
  iconView_->setVisible(!details);
  // The tree shows its own columns, so Details needs no further setup.
  if (details) return;
  if (view == kLargeIconsView) {
    // A grid of big icons, each with its caption below.
    iconView_->setViewMode(QListView::IconMode);
    iconView_->setIconSize(QSize(32, 32));
    iconView_->setGridSize(QSize(96, 64));
    iconView_->setFlow(QListView::LeftToRight);
    iconView_->setWrapping(true);
  } else if (view == kSmallIconsView) {
    // Small icons with their captions beside them, in rows that flow
    // across the width and wrap.
    iconView_->setViewMode(QListView::ListMode);
    iconView_->setIconSize(QSize(16, 16));
    iconView_->setGridSize(QSize(128, 22));
    iconView_->setFlow(QListView::LeftToRight);
    iconView_->setWrapping(true);
  } else {
    // One column of rows.
    iconView_->setViewMode(QListView::ListMode);
    iconView_->setIconSize(QSize(16, 16));
    iconView_->setGridSize(QSize());
    iconView_->setFlow(QListView::TopToBottom);
    iconView_->setWrapping(false);
  }
  // The view keeps the chosen item in sight in every style.
  if (QTreeWidgetItem* item = chosenMailbox())
    iconView_->scrollTo(ui_->lvAccounts->model()->index(ui_->lvAccounts->indexOfTopLevelItem(item), 0));
}

void TfQuillpostCPanel::refreshQueue(bool outgoing) {
  // One flag guards both queues, so refreshing one while the other refreshes does nothing.
  if (queueBusy_ || dataPath_.empty()) return;
  BusyFlag busy(queueBusy_);
  BusyCursor hourglass;
  std::vector<TQueuedMessage>& queue = outgoing ? outQueue_ : inQueue_;
  QListWidget* list = outgoing ? ui_->lbOutQueue : ui_->lbInQueue;
  // Both are emptied first: a failed read is told and leaves an empty list, not a stale one.
  queue.clear();
  list->clear();
  try {
    queue = outgoing ? ListOutgoingQueue(dataPath_) : ListIncomingQueue(dataPath_);
  } catch (const std::exception& error) {
    platform::messageBox(kQueueError + std::string(error.what()), kCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
  // Row n of the list is message n of the vector, which deleteQueued relies on.
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(queue.size()));
  for (const TQueuedMessage& message : queue) lines.push_back(QString::fromStdString(queueLine(message, outgoing)));
  list->addItems(lines);
  (outgoing ? ui_->bDeleteOutQueue : ui_->bDeleteInQueue)->setEnabled(false);
}

void TfQuillpostCPanel::deleteQueued(bool outgoing) {
  std::vector<TQueuedMessage>& queue = outgoing ? outQueue_ : inQueue_;
  QListWidget* list = outgoing ? ui_->lbOutQueue : ui_->lbInQueue;
  int row = list->currentRow();
  // A row outside the vector, including -1 when nothing is chosen, does nothing.
  if (row < 0 || static_cast<std::size_t>(row) >= queue.size()) return;
  if (platform::messageBox(kDeleteMessageQuestion, kCaption, platform::MB_OKCANCEL | platform::MB_ICONQUESTION) !=
      platform::IDOK)
    return;
  try {
    DeleteQueuedMessage(dataPath_, queue[static_cast<std::size_t>(row)].id);
  } catch (const std::exception& error) {
    platform::messageBox(std::string("The message could not be deleted:\r\n") + error.what(), kCaption,
                         platform::MB_OK | platform::MB_ICONERROR);
    return;
  }
  // The vector entry and the list row go together to keep their indexes aligned; nothing changes
  // when the delete fails.
  queue.erase(queue.begin() + row);
  delete list->takeItem(row);
}

void TfQuillpostCPanel::bRefreshOutQueueClick() { refreshQueue(true); }
void TfQuillpostCPanel::bRefreshInQueueClick() { refreshQueue(false); }
void TfQuillpostCPanel::bDeleteOutQueueClick() { deleteQueued(true); }
void TfQuillpostCPanel::bDeleteInQueueClick() { deleteQueued(false); }

void TfQuillpostCPanel::ReloadLogViews() {
  struct View {
    const char* kind;
    QCheckBox* shown;
    QListWidget* list;
  };
  // Entry n uses logTails_[n], so the order ISP, SMTP, POP pairs each view with its own tail.
  const View views[] = {{kLogISP, ui_->cbLogISPWin, ui_->lbStatus},
                        {kLogSMTP, ui_->cbLogSMTPWin, ui_->lbSMTP},
                        {kLogPOP, ui_->cbLogPOPWin, ui_->lbPOP}};
  // One moment for all three, so each log's file path is taken for the same time.
  auto now = std::chrono::system_clock::now();
  for (std::size_t at = 0; at < std::size(views); ++at) {
    const View& view = views[at];
    // A view whose window box is unchecked is not reloaded and keeps what it shows.
    if (!view.shown->isChecked()) continue;
    TLogTail& tail = logTails_[at];
    try {
      // Refresh answering false leaves the list untouched; an error is traced and the next log
      // goes on.
      if (!tail.Refresh(LogFilePath(view.kind, now))) continue;
    } catch (const std::exception& error) {
      traceIgnored(std::string(view.kind) + " log", error);
      continue;
    }
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(tail.Lines().size()));
    // Lines are added in reverse of the tail's order.
    for (auto line = tail.Lines().rbegin(); line != tail.Lines().rend(); ++line)
      lines.push_back(QString::fromStdString(*line));
    // Repainting is held while the list is replaced.
    view.list->setUpdatesEnabled(false);
    view.list->clear();
    view.list->addItems(lines);
    view.list->setUpdatesEnabled(true);
  }
}

int TfQuillpostCPanel::refreshSeconds() const {
  bool ok = false;
  // Examples: "30" gives 30, while "abc", "0" or "-5" give 15.
  int seconds = ui_->cbRefreshEvery->currentText().toInt(&ok);
  return ok && seconds > 0 ? seconds : 15;
}

void TfQuillpostCPanel::LogTimerTimer() {
  // A tick that comes during a reload is dropped.
  if (logBusy_) return;
  BusyFlag busy(logBusy_);
  ReloadLogViews();
  // The interval follows the combo from each tick on: "30" gives 30000 ms.
  LogTimer->setInterval(refreshSeconds() * 1000);
}

void TfQuillpostCPanel::cbRefreshEveryChange() {
  // The chosen interval holds from now on.
  LogTimer->setInterval(refreshSeconds() * 1000);
}

void TfQuillpostCPanel::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show loads the settings, so hiding and showing the window again does not reload
  // over edits.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfQuillpostCPanel::FormShow() {
  fillModemList();
  // The binder fills the controls before the dial-up rows and the MX flag; loadDomainFlag reads
  // the domain field, so it runs after the controls are filled.
  binder_.LoadAll();
  loadDialUp();
  // The slider's label is set from its loaded position.
  tbRouterTimeOutChange(ui_->tbRouterTimeOut->value());
  loadDomainFlag();
}

void TfQuillpostCPanel::fillModemList() {
  ui_->cbModemList->clear();
  // Opening the modem database makes the file when it is missing: a machine
  // without one shows an empty list and keeps having none.
  std::error_code missing;
  if (!std::filesystem::exists(platform::resolveProfilePath(kModemDatabase), missing)) return;
  try {
    comm::TQkModemDBase modems;
    modems.SetFileName(kModemDatabase);
    for (const std::string& name : modems.ModemNameList())
      ui_->cbModemList->addItem(QString::fromStdString(name));
  } catch (const std::exception& error) {
    traceIgnored("modem list", error);
  }
}

void TfQuillpostCPanel::loadDialUp() {
  std::vector<std::string> entries = dialUpEntries();
  // Remembered for SaveSettings, which writes the dial-up rows only when entries exist.
  hasDialUpEntries_ = !entries.empty();
  if (hasDialUpEntries_) {
    // Refilling the entries emits no index change.
    QSignalBlocker block(ui_->cbRASEntries);
    ui_->cbRASEntries->clear();
    for (const std::string& entry : entries) ui_->cbRASEntries->addItem(QString::fromStdString(entry));
    // The dial-up rows are read again now that the entries combo holds the phone book.
    for (const char* widget : {"gbRASActive", "cbRASEntries", "edRASPassword", "edRASLogin", "edRASDomain"})
      binder_.Load(widget);
  } else {
    // Without entries, the window shows a LAN connection and no password.
    ui_->edRASPassword->clear();
    ui_->rbRASLan->setChecked(true);
  }
  // The modem-only groups follow the chosen radio button.
  showDialUpGroups();
}

void TfQuillpostCPanel::loadDomainFlag() {
  // The data path for domains is read from DBPATH's "Data PATH", not taken from dataPath_.
  std::string dataPath = RegReadString("DBPATH", "Data PATH");
  std::string domain = text(ui_->edDefaultDomainName);
  // Without a data path or a domain there is no record to show.
  if (dataPath.empty() || domain.empty()) return;
  try {
    // Signals are blocked while the box is set from the store.
    QSignalBlocker block(ui_->cbIsMX);
    ui_->cbIsMX->setChecked(TDirectory(dataPath).DomainIsMx(domain));
  } catch (const std::exception& error) {
    traceIgnored("domain " + domain, error);
  }
}

void TfQuillpostCPanel::FormDestroy() {
  // Only a window that set the mark puts it back.
  if (!markedUp_) return;
  try {
    // The mark goes back to what it was before the window: 0, or absent.
    if (panelUpWasStored_) RegWriteInteger("Server", kLocalPanelUp, 0);
    else DeleteStoredValue(kLocalPanelUp);
  } catch (const std::exception& error) {
    // Errors are only traced here, because the window is being destroyed.
    traceIgnored(kLocalPanelUp, error);
  }
}

bool TfQuillpostCPanel::SaveSettings() {
  try {
    // Linux is the NT platform: the Windows 95/98 start-at-boot entry is
    // never written.
    binder_.SaveAll(BindSave::Window);
    // Dial-up rows are written only when the phone book has entries.
    if (!hasDialUpEntries_) return true;
    bool entryChosen = ui_->cbRASEntries->currentIndex() >= 0;
    // The entry name is written only when an entry is chosen.
    if (entryChosen) binder_.Save("cbRASEntries");
    for (const char* widget : {"edRASPassword", "edRASLogin", "edRASDomain"}) binder_.Save(widget);
    // With an entry chosen, gbRASActive is written from the radio buttons; with none, the value 0
    // is written in place of what they give.
    if (entryChosen) binder_.Save("gbRASActive");
    else binder_.Save("gbRASActive", BoundValue{false, {}, 0});
    return true;
  } catch (const std::exception& error) {
    // A failed write stops the rest, and values written before it stay; the false answer keeps the
    // window open.
    platform::messageBox(std::string("The settings could not all be saved:\r\n") + error.what(),
                         kCaption, platform::MB_OK | platform::MB_ICONERROR);
    return false;
  }
}

bool TfQuillpostCPanel::FormCloseQuery() { return SaveSettings(); }

void TfQuillpostCPanel::reject() {
  // Escape or the close box saves first; a failed save keeps the window open.
  if (FormCloseQuery()) QDialog::reject();
}

void TfQuillpostCPanel::mousePressEvent(QMouseEvent* event) {
  // Every press on the window's own surface beeps before the normal handling.
  QApplication::beep();
  QDialog::mousePressEvent(event);
}

void TfQuillpostCPanel::pcMainChange(int index) {
  // Leaving the connection page saves the settings; selecting the same page again does not.
  if (ui_->pcMain->widget(previousPage_) == ui_->tsRemoteConnection && index != previousPage_)
    tsConnectionExit();
  previousPage_ = index;
  // Coming to the mailboxes page reloads the list.
  if (ui_->pcMain->widget(index) == ui_->tsLocalMailboxes) LoadMailboxList();
}

void TfQuillpostCPanel::tsConnectionExit() { SaveSettings(); }

void TfQuillpostCPanel::bApplyNewSettingsClick() { SaveSettings(); }

bool TfQuillpostCPanel::hostFieldsDiffer() const {
  struct Field {
    const QLineEdit* edit;
    const char* value;
  };
  const Field fields[] = {{ui_->edPOPServer, "POP Host"},
                          {ui_->edPOPServer2, "POP Host 2"},
                          {ui_->edSMTPServer, "SMTP Host"},
                          {ui_->edPostOfficePath, "Data Path"},
                          {ui_->edDefaultDomainName, "Local Domain Name"}};
  // Any of the five fields differing from its stored "Server" string counts, whether it was edited
  // or not.
  for (const Field& field : fields)
    if (text(field.edit) != RegReadString("Server", field.value)) return true;
  return false;
}

void TfQuillpostCPanel::bCloseClick() {
  if (!SaveSettings()) return;
  // After a successful save, the restart notice shows when a host field was typed in or differs
  // from what is stored.
  if (edited_ || hostFieldsDiffer())
    platform::messageBox(kRestartNotice, kCaption, platform::MB_OK | platform::MB_ICONQUESTION);
  done(QDialog::Accepted);
}

void TfQuillpostCPanel::setServerStatus(const char* status, const char* button) {
  ui_->lServerStatus->setText(status);
  ui_->cbStartQuillpost->setText(button);
}

void TfQuillpostCPanel::RefreshServerStatus() {
  BusyFlag busy(statusBusy_);
  // Asked every time: the tray program may have ended since.
  trayFound_ = platform::findWindow(kTrayClass, "").has_value();
  // Only on NT is the service asked; state 4 is the one shown as running.
  const bool serviceRuns = IsWindowsNT() && ServiceGetState("", kServerServiceName) == 4;
  // A server of this machine root that neither the tray window nor the
  // service manager shows (vexo32 -N in a terminal) holds the server lock.
  foregroundServer_ = trayFound_ || serviceRuns ? 0 : platform::serverLockHolder();
  // The tray window or a foreground lock holder counts as up before the service state is
  // considered.
  if (trayFound_ || foregroundServer_ != 0) {
    setServerStatus("Quillpost up.", "Shut down Quillpost");
  } else if (IsWindowsNT()) {
    if (serviceRuns)
      setServerStatus("Quillpost NT service is running.", "Shut down Quillpost service");
    else
      setServerStatus("Quillpost NT service is not running.", "Start up Quillpost service");
  } else {
    setServerStatus("Quillpost down.", "Start up Quillpost");
  }
}

void TfQuillpostCPanel::Timer1Timer() {
  // Ticks that come while a status refresh runs are dropped; after the first tick, ticks come
  // every ten seconds.
  if (statusBusy_) return;
  RefreshServerStatus();
  Timer1->setInterval(kStatusMs);
}

void TfQuillpostCPanel::cbStartQuillpostClick() {
  // Starting and stopping go through the service manager, so nothing happens off NT.
  if (!IsWindowsNT()) return;
  // The state is read again so that the choice below uses what runs now.
  RefreshServerStatus();
  // A running tray program is warned about but does not stop the action.
  if (trayFound_)
    platform::messageBox(kTrayRunningWarning, kCaption, platform::MB_OK | platform::MB_ICONWARNING);
  // A foreground server is told about, and nothing is started or stopped.
  if (foregroundServer_ != 0) {
    platform::messageBox(ForegroundServerMessage(foregroundServer_), kCaption,
                         platform::MB_OK | platform::MB_ICONWARNING);
    return;
  }
  BusyCursor hourglass;
  int state = ServiceGetState("", kServerServiceName);
  // State 1 starts the service and state 4 stops it, each waited for and followed by a status
  // refresh. State -1 is told as not installed, and any other state does nothing.
  if (state == 1) {
    ServiceStartAndWait("", kServerServiceName);
    RefreshServerStatus();
  } else if (state == 4) {
    ServiceStopAndWait("", kServerServiceName);
    RefreshServerStatus();
  } else if (state == -1) {
    platform::messageBox(kServiceNotInstalled, kCaption, platform::MB_OK | platform::MB_ICONWARNING);
  }
}

std::string TfQuillpostCPanel::DeliverMailNow() {
  try {
    // An empty answer means the request failed and was already told here.
    return RequestCheckNow(AdminClientPort());
  } catch (const std::exception& error) {
    platform::messageBox(std::string(kDeliverErrorMessage) + error.what(), kCaption,
                         platform::MB_OK | platform::MB_ICONWARNING);
    return {};
  }
}

void TfQuillpostCPanel::Button5Click() {
  std::string result;
  {
    // The hourglass ends before the result box shows.
    BusyCursor hourglass;
    result = DeliverMailNow();
  }
  // Nothing more is shown when the request failed or answered nothing.
  if (!result.empty()) platform::messageBox(result, kCaption, platform::MB_OK);
}

void TfQuillpostCPanel::cbIsMXClick() {
  std::string dataPath = RegReadString("DBPATH", "Data PATH");
  std::string domain = text(ui_->edDefaultDomainName);
  // Without a data path or a domain the click changes nothing stored; errors are only traced.
  if (dataPath.empty() || domain.empty()) return;
  try {
    TDirectory(dataPath).SetDomainIsMx(domain, ui_->cbIsMX->isChecked());
  } catch (const std::exception& error) {
    traceIgnored("domain " + domain, error);
  }
}

void TfQuillpostCPanel::showDialUpGroups() {
  // The entry, login and domain groups show only for a modem connection.
  bool modem = ui_->rbRASModem->isChecked();
  ui_->gbDialUpEntry->setVisible(modem);
  ui_->gbDialUpLogin->setVisible(modem);
  ui_->gbDialUpDomain->setVisible(modem);
}

void TfQuillpostCPanel::gbRASActiveClick() {
  // Choosing modem without phone-book entries is turned back to LAN with a notice.
  if (ui_->rbRASModem->isChecked() && !TagRas().HasEntries()) {
    ui_->rbRASLan->setChecked(true);
    platform::messageBox(kNoDialUpMessage, kCaption, platform::MB_OK | platform::MB_ICONINFORMATION);
  }
  showDialUpGroups();
}

void TfQuillpostCPanel::cbLeaveMailOnISPPOPServerMouseUp() {
  if (ui_->cbLeaveMailOnISPPOPServer->isChecked())
    platform::messageBox(kLeaveMailMessage, kCaption, platform::MB_OK | platform::MB_ICONINFORMATION);
}

void TfQuillpostCPanel::cbMaxMsgSizeExit() {
  // Current gives nothing when the typed text yields no value; the text is then reset to "0" after
  // the warning.
  if (binder_.Current("cbMaxMsgSize")) return;
  platform::messageBox(kNumberOnlyMessage, kCaption, platform::MB_OK | platform::MB_ICONWARNING);
  ui_->cbMaxMsgSize->setEditText("0");
}

void TfQuillpostCPanel::tbRouterTimeOutChange(int position) {
  // Example: position 35 shows "35 seconds.".
  ui_->lRouterTimeOut->setText(QString::number(position) + " seconds.");
}

void TfQuillpostCPanel::cbModemListChange(int index) {
  // Index -1 (nothing chosen) reads no record.
  if (index < 0) return;
  try {
    comm::TQkModemDBase modems;
    modems.SetFileName(kModemDatabase);
    comm::TModemRecord record;
    // The init and config fields take the chosen modem's commands; an error is told and leaves
    // them as they were.
    modems.ReadModemRecord(ui_->cbModemList->itemText(index).toStdString(), record);
    ui_->edModemInit->setText(QString::fromStdString(record.InitCmd));
    ui_->edModemConfig->setText(QString::fromStdString(record.ConfigCmd));
  } catch (const std::exception& error) {
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
}

void TfQuillpostCPanel::BitBtn2Click() {
  // Starts from the current sound file text; only an existing file can be picked.
  QFileDialog dialog(this, "Sound file", ui_->edFaxSoundFile->text(), "Sound Files (*.WAV *.wav)");
  dialog.setDefaultSuffix("WAV");
  dialog.setFileMode(QFileDialog::ExistingFile);
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    ui_->edFaxSoundFile->setText(dialog.selectedFiles().first());
}

void TfQuillpostCPanel::saveAtOnce(const char* widget) {
  // These rows are written on the click itself; a failure is told and the control stays as
  // clicked.
  try {
    binder_.Save(widget);
  } catch (const std::exception& error) {
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
}

void TfQuillpostCPanel::on_pcMain_currentChanged(int index) { pcMainChange(index); }
void TfQuillpostCPanel::on_bApplyNewSettings_clicked() { bApplyNewSettingsClick(); }
void TfQuillpostCPanel::on_bClose_clicked() { bCloseClick(); }
void TfQuillpostCPanel::on_Button5_clicked() { Button5Click(); }
void TfQuillpostCPanel::on_cbStartQuillpost_clicked() { cbStartQuillpostClick(); }
void TfQuillpostCPanel::on_Timer1_timeout() { Timer1Timer(); }
void TfQuillpostCPanel::on_cbIsMX_clicked() { cbIsMXClick(); }
void TfQuillpostCPanel::on_rbRASModem_clicked() { gbRASActiveClick(); }
void TfQuillpostCPanel::on_rbRASLan_clicked() { gbRASActiveClick(); }
void TfQuillpostCPanel::on_cbLeaveMailOnISPPOPServer_clicked() { cbLeaveMailOnISPPOPServerMouseUp(); }
void TfQuillpostCPanel::on_tbRouterTimeOut_valueChanged(int position) { tbRouterTimeOutChange(position); }
void TfQuillpostCPanel::on_cbModemList_activated(int index) { cbModemListChange(index); }
void TfQuillpostCPanel::on_BitBtn2_clicked() { BitBtn2Click(); }
// Each of these check boxes writes its own row as soon as it is clicked.
void TfQuillpostCPanel::on_cbRouteToSMTPServer_clicked() { saveAtOnce("cbRouteToSMTPServer"); }
void TfQuillpostCPanel::on_cbStripDomName_clicked() { saveAtOnce("cbStripDomName"); }
void TfQuillpostCPanel::on_cbLogISPWin_clicked() { saveAtOnce("cbLogISPWin"); }
void TfQuillpostCPanel::on_cbLogSMTPWin_clicked() { saveAtOnce("cbLogSMTPWin"); }
void TfQuillpostCPanel::on_cbLogPOPWin_clicked() { saveAtOnce("cbLogPOPWin"); }
void TfQuillpostCPanel::on_cbLogISPFile_clicked() { saveAtOnce("cbLogISPFile"); }
void TfQuillpostCPanel::on_cbLogSMTPFile_clicked() { saveAtOnce("cbLogSMTPFile"); }
void TfQuillpostCPanel::on_cbLogPOPFile_clicked() { saveAtOnce("cbLogPOPFile"); }
// Typing in a host field marks the window as edited, for the restart notice at Close.
void TfQuillpostCPanel::on_edPOPServer_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edPOPServer2_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edSMTPServer_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edPostOfficePath_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edDefaultDomainName_textEdited() { edited_ = true; }

}  // namespace qp

namespace qp {

void TfQuillpostCPanel::on_LogTimer_timeout() { LogTimerTimer(); }
void TfQuillpostCPanel::on_cbRefreshEvery_currentIndexChanged() { cbRefreshEveryChange(); }
void TfQuillpostCPanel::on_lvAccounts_itemSelectionChanged() { lvAccountsClick(); }
void TfQuillpostCPanel::on_lvAccounts_itemDoubleClicked() { lvAccountsDblClick(); }
void TfQuillpostCPanel::on_cbCheckedIn_clicked() { cbCheckedInClick(); }
void TfQuillpostCPanel::on_bNewMailbox_clicked() { NewMailbox(); }
void TfQuillpostCPanel::on_bDeleteMailbox_clicked() { DeleteMailbox(); }
// Modify opens the chosen mailbox just as a double-click does.
void TfQuillpostCPanel::on_bModifyMailbox_clicked() { lvAccountsDblClick(); }
void TfQuillpostCPanel::on_bRefreshInQueue_clicked() { bRefreshInQueueClick(); }
void TfQuillpostCPanel::on_bRefreshOutQueue_clicked() { bRefreshOutQueueClick(); }
void TfQuillpostCPanel::on_bDeleteInQueue_clicked() { bDeleteInQueueClick(); }
void TfQuillpostCPanel::on_bDeleteOutQueue_clicked() { bDeleteOutQueueClick(); }
// The delete buttons follow whether a queue row is current.
void TfQuillpostCPanel::on_lbInQueue_itemSelectionChanged() {
  ui_->bDeleteInQueue->setEnabled(ui_->lbInQueue->currentRow() >= 0);
}
void TfQuillpostCPanel::on_lbOutQueue_itemSelectionChanged() {
  ui_->bDeleteOutQueue->setEnabled(ui_->lbOutQueue->currentRow() >= 0);
}

void TfQuillpostCPanel::on_lvAccounts_customContextMenuRequested(const QPoint& at) {
  // The point is mapped from the viewport to the screen for the menu.
  showAccountMenu(ui_->lvAccounts->viewport()->mapToGlobal(at));
}

void TfQuillpostCPanel::showAccountMenu(const QPoint& where) {
  QMenu menu(this);
  QMenu* view = menu.addMenu("View");
  // The group makes the four style checks exclusive; parented to the submenu, it goes away with
  // the menu.
  auto* styles = new QActionGroup(view);
  // Index n is the style passed to setAccountView, and the one equal to accountView_ shows as
  // checked.
  const char* names[] = {"Large icons", "Small icons", "List", "Details"};
  for (int style = 0; style < 4; ++style) {
    QAction* action = view->addAction(names[style], this, [this, style] { setAccountView(style); });
    action->setCheckable(true);
    action->setChecked(style == accountView_);
    styles->addAction(action);
  }
  menu.addSeparator();
  // New needs a data path; Delete and Modify need a chosen mailbox.
  menu.addAction("New Mailbox", this, [this] { NewMailbox(); })->setEnabled(!dataPath_.empty());
  bool chosen = chosenMailbox() != nullptr;
  menu.addAction("Delete Mailbox", this, [this] { DeleteMailbox(); })->setEnabled(chosen);
  menu.addAction("Modify Mailbox", this, [this] { lvAccountsDblClick(); })->setEnabled(chosen);
  // Blocks until the menu closes; a chosen action runs its handler.
  menu.exec(where);
}

}  // namespace qp
