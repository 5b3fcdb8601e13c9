// The settings window.
#include "applet/TfQuillpostCPanel.h"

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidgetItem>

#include <array>

#include "applet/AdminClient.h"
#include "applet/DialUpEntries.h"
#include "applet/DomainFlag.h"
#include "applet/ServiceControl.h"
#include "applet/StoredValue.h"
#include "base/CBTable.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "comm/modem/ModemDBase.h"
#include "platform/DebugOutput.h"
#include "platform/MessageBox.h"
#include "platform/WindowDirectory.h"
#include "ui_TfQuillpostCPanel.h"

namespace qp {
namespace {

constexpr const char* kCaption = "Quillpost";
constexpr const char* kTrayClass = "TfInvisible";
constexpr const char* kLocalPanelUp = "Local Panel Up";
constexpr const char* kModemDatabase = "qkmodem.ini";
constexpr int kFirstStatusMs = 1000;
constexpr int kStatusMs = 10000;

// A failure the window goes on without: traced for whoever watches.
void traceIgnored(const std::string& what, const std::exception& error) {
  platform::OutputDebugString(("Quillpost settings: " + what + ": " + error.what()).c_str());
}

// The hourglass while a handler works.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// Sets a flag for the life of a call.
class BusyFlag {
 public:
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

int mailboxState(TCBTable& table) {
  if (table.FieldAsString("FLAG").find('A') != std::string::npos) return 2;
  return table.FieldAsInteger("CONALL") == 1 ? 0 : 1;
}

std::string text(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

TfQuillpostCPanel::TfQuillpostCPanel(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TfQuillpostCPanel>()), binder_(setUpForm(), SettingsTable()) {
  FormCreate();
}

TfQuillpostCPanel::~TfQuillpostCPanel() { FormDestroy(); }

QWidget* TfQuillpostCPanel::setUpForm() {
  // The timers exist under their names before the form is set up, so that
  // setting it up binds their handlers too.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  LogTimer = new QTimer(this);
  LogTimer->setObjectName("LogTimer");
  ui_->setupUi(this);
  connect(ui_->cbMaxMsgSize->lineEdit(), &QLineEdit::editingFinished, this,
          &TfQuillpostCPanel::cbMaxMsgSizeExit);
  return this;
}

void TfQuillpostCPanel::FormCreate() {
  setWindowTitle("Quillpost Control Panel");
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  edited_ = false;
  ui_->cbRefreshEvery->setCurrentText("15");
  ui_->lVersion->setText(QString("Version ") + QString::fromStdString(settings().FileVersion));
  // The two fax pages are kept, hidden, for the fax values they hold.
  ui_->pcMain->setTabVisible(ui_->pcMain->indexOf(ui_->tsFax), false);
  ui_->pcEvents->setTabVisible(ui_->pcEvents->indexOf(ui_->tsEventsFax), false);
  try {
    panelUpWasStored_ = ReadStoredValue(kLocalPanelUp).state == StoredValue::State::Present;
    RegWriteInteger("Server", kLocalPanelUp, 1);
    ui_->cbRunAsService->setVisible(!IsWindowsNT());
    ui_->cbStartQuillpost->setVisible(IsWindowsNT());
  } catch (const std::exception& error) {
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
  const std::string& dataPath = settings().DataPath;
  if (dataPath.empty()) {
    // Without a data path there is no store to open.
    platform::messageBox(kReinstallMessage, "Error", platform::MB_OK | platform::MB_ICONERROR);
  } else {
    try {
      mailboxTable_ = std::make_unique<TCBTable>();
      mailboxTable_->SetDatabase(dataPath);
      mailboxTable_->SetTableName("DIREC.DBF");
      mailboxTable_->SetIndexName("DIREC_ID");
      mailboxTable_->SetActive(true);
      LoadMailboxList();
    } catch (const std::exception& error) {
      mailboxTable_.reset();
      platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
    }
  }
  ui_->pcMain->setCurrentWidget(ui_->tsLocalMailboxes);
  previousPage_ = ui_->pcMain->currentIndex();
  Timer1->setInterval(kFirstStatusMs);
  Timer1->start();
  LogTimer->setInterval(kFirstStatusMs);
}

void TfQuillpostCPanel::LoadMailboxList() {
  BusyCursor hourglass;
  ui_->lvAccounts->clear();
  const std::array<QIcon, 3> icons = mailboxStateIcons();
  TCBTable& table = *mailboxTable_;
  table.SetQuery("ISACTIVE=1");
  table.ExecQuery();
  for (table.First(); !table.Eof(); table.Next()) {
    if (table.IsDeleted()) continue;
    auto* item = new QTreeWidgetItem(ui_->lvAccounts);
    const char* columns[] = {"POPLOGIN", "MUSERID", "FIRSTNAME", "LASTNAME", "POPSERVER"};
    for (int column = 0; column < 5; ++column)
      item->setText(column, QString::fromStdString(table.FieldAsString(columns[column])));
    item->setText(5, QString::number(table.FieldAsInteger("ID")));
    item->setIcon(0, icons[static_cast<std::size_t>(mailboxState(table))]);
    ui_->cbFaxEmail->addItem(item->text(1));
    QApplication::processEvents();
  }
  for (int column = 0; column < ui_->lvAccounts->columnCount(); ++column)
    ui_->lvAccounts->resizeColumnToContents(column);
}

void TfQuillpostCPanel::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfQuillpostCPanel::FormShow() {
  fillModemList();
  binder_.LoadAll();
  loadDialUp();
  tbRouterTimeOutChange(ui_->tbRouterTimeOut->value());
  loadDomainFlag();
}

void TfQuillpostCPanel::fillModemList() {
  try {
    comm::TQkModemDBase modems;
    modems.SetFileName(kModemDatabase);
    ui_->cbModemList->clear();
    for (const std::string& name : modems.ModemNameList())
      ui_->cbModemList->addItem(QString::fromStdString(name));
  } catch (const std::exception& error) {
    traceIgnored("modem list", error);
  }
}

void TfQuillpostCPanel::loadDialUp() {
  std::vector<std::string> entries = DialUpEntries();
  hasDialUpEntries_ = !entries.empty();
  if (hasDialUpEntries_) {
    QSignalBlocker block(ui_->cbRASEntries);
    ui_->cbRASEntries->clear();
    for (const std::string& entry : entries) ui_->cbRASEntries->addItem(QString::fromStdString(entry));
    for (const char* widget : {"gbRASActive", "cbRASEntries", "edRASPassword", "edRASLogin", "edRASDomain"})
      binder_.Load(widget);
  } else {
    ui_->edRASPassword->clear();
    ui_->rbRASLan->setChecked(true);
  }
  showDialUpGroups();
}

void TfQuillpostCPanel::loadDomainFlag() {
  std::string dataPath = RegReadString("DBPATH", "Data PATH");
  std::string domain = text(ui_->edDefaultDomainName);
  // Without a data path or a domain there is no record to show.
  if (dataPath.empty() || domain.empty()) return;
  try {
    QSignalBlocker block(ui_->cbIsMX);
    ui_->cbIsMX->setChecked(LoadDomainIsMX(dataPath, domain));
  } catch (const std::exception& error) {
    traceIgnored("domain " + domain, error);
  }
}

void TfQuillpostCPanel::FormDestroy() {
  mailboxTable_.reset();
  try {
    // The mark goes back to what it was before the window: 0, or absent.
    if (panelUpWasStored_) RegWriteInteger("Server", kLocalPanelUp, 0);
    else DeleteStoredValue(kLocalPanelUp);
  } catch (const std::exception& error) {
    traceIgnored(kLocalPanelUp, error);
  }
}

bool TfQuillpostCPanel::SaveSettings() {
  try {
    // Linux is the NT platform: the Windows 95/98 start-at-boot entry is
    // never written.
    binder_.SaveAll(BindSave::Window);
    if (!hasDialUpEntries_) return true;
    bool entryChosen = ui_->cbRASEntries->currentIndex() >= 0;
    if (entryChosen) binder_.Save("cbRASEntries");
    for (const char* widget : {"edRASPassword", "edRASLogin", "edRASDomain"}) binder_.Save(widget);
    if (entryChosen) binder_.Save("gbRASActive");
    else binder_.Save("gbRASActive", BoundValue{false, {}, 0});
    return true;
  } catch (const std::exception& error) {
    platform::messageBox(std::string("The settings could not all be saved:\r\n") + error.what(),
                         kCaption, platform::MB_OK | platform::MB_ICONERROR);
    return false;
  }
}

bool TfQuillpostCPanel::FormCloseQuery() { return SaveSettings(); }

void TfQuillpostCPanel::reject() {
  if (FormCloseQuery()) QDialog::reject();
}

void TfQuillpostCPanel::mousePressEvent(QMouseEvent* event) {
  QApplication::beep();
  QDialog::mousePressEvent(event);
}

void TfQuillpostCPanel::pcMainChange(int index) {
  if (ui_->pcMain->widget(previousPage_) == ui_->tsRemoteConnection && index != previousPage_)
    tsConnectionExit();
  previousPage_ = index;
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
  for (const Field& field : fields)
    if (text(field.edit) != RegReadString("Server", field.value)) return true;
  return false;
}

void TfQuillpostCPanel::bCloseClick() {
  if (!SaveSettings()) return;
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
  if (trayFound_) {
    setServerStatus("Quillpost up.", "Shut down Quillpost");
  } else if (IsWindowsNT()) {
    if (ServiceGetState("", kServerServiceName) == 4)
      setServerStatus("Quillpost NT service is running.", "Shut down Quillpost service");
    else
      setServerStatus("Quillpost NT service is not running.", "Start up Quillpost service");
  } else {
    setServerStatus("Quillpost down.", "Start up Quillpost");
  }
}

void TfQuillpostCPanel::Timer1Timer() {
  if (statusBusy_) return;
  RefreshServerStatus();
  Timer1->setInterval(kStatusMs);
}

void TfQuillpostCPanel::cbStartQuillpostClick() {
  if (!IsWindowsNT()) return;
  RefreshServerStatus();
  if (trayFound_)
    platform::messageBox(kTrayRunningWarning, kCaption, platform::MB_OK | platform::MB_ICONWARNING);
  BusyCursor hourglass;
  int state = ServiceGetState("", kServerServiceName);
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
    BusyCursor hourglass;
    result = DeliverMailNow();
  }
  if (!result.empty()) platform::messageBox(result, kCaption, platform::MB_OK);
}

void TfQuillpostCPanel::cbIsMXClick() {
  std::string dataPath = RegReadString("DBPATH", "Data PATH");
  std::string domain = text(ui_->edDefaultDomainName);
  if (dataPath.empty() || domain.empty()) return;
  try {
    SetDomainIsMX(dataPath, domain, ui_->cbIsMX->isChecked());
  } catch (const std::exception& error) {
    traceIgnored("domain " + domain, error);
  }
}

void TfQuillpostCPanel::showDialUpGroups() {
  bool modem = ui_->rbRASModem->isChecked();
  ui_->gbDialUpEntry->setVisible(modem);
  ui_->gbDialUpLogin->setVisible(modem);
  ui_->gbDialUpDomain->setVisible(modem);
}

void TfQuillpostCPanel::gbRASActiveClick() {
  if (ui_->rbRASModem->isChecked() && DialUpEntries().empty()) {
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
  if (binder_.Current("cbMaxMsgSize")) return;
  platform::messageBox(kNumberOnlyMessage, kCaption, platform::MB_OK | platform::MB_ICONWARNING);
  ui_->cbMaxMsgSize->setEditText("0");
}

void TfQuillpostCPanel::tbRouterTimeOutChange(int position) {
  ui_->lRouterTimeOut->setText(QString::number(position) + " seconds.");
}

void TfQuillpostCPanel::cbModemListChange(int index) {
  if (index < 0) return;
  try {
    comm::TQkModemDBase modems;
    modems.SetFileName(kModemDatabase);
    comm::TModemRecord record;
    modems.ReadModemRecord(ui_->cbModemList->itemText(index).toStdString(), record);
    ui_->edModemInit->setText(QString::fromStdString(record.InitCmd));
    ui_->edModemConfig->setText(QString::fromStdString(record.ConfigCmd));
  } catch (const std::exception& error) {
    platform::messageBox(error.what(), kCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
}

void TfQuillpostCPanel::BitBtn2Click() {
  QFileDialog dialog(this, "Sound file", ui_->edFaxSoundFile->text(), "Sound Files (*.WAV *.wav)");
  dialog.setDefaultSuffix("WAV");
  dialog.setFileMode(QFileDialog::ExistingFile);
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    ui_->edFaxSoundFile->setText(dialog.selectedFiles().first());
}

void TfQuillpostCPanel::saveAtOnce(const char* widget) {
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
void TfQuillpostCPanel::on_cbRouteToSMTPServer_clicked() { saveAtOnce("cbRouteToSMTPServer"); }
void TfQuillpostCPanel::on_cbStripDomName_clicked() { saveAtOnce("cbStripDomName"); }
void TfQuillpostCPanel::on_cbLogISPWin_clicked() { saveAtOnce("cbLogISPWin"); }
void TfQuillpostCPanel::on_cbLogSMTPWin_clicked() { saveAtOnce("cbLogSMTPWin"); }
void TfQuillpostCPanel::on_cbLogPOPWin_clicked() { saveAtOnce("cbLogPOPWin"); }
void TfQuillpostCPanel::on_cbLogISPFile_clicked() { saveAtOnce("cbLogISPFile"); }
void TfQuillpostCPanel::on_cbLogSMTPFile_clicked() { saveAtOnce("cbLogSMTPFile"); }
void TfQuillpostCPanel::on_cbLogPOPFile_clicked() { saveAtOnce("cbLogPOPFile"); }
void TfQuillpostCPanel::on_edPOPServer_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edPOPServer2_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edSMTPServer_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edPostOfficePath_textEdited() { edited_ = true; }
void TfQuillpostCPanel::on_edDefaultDomainName_textEdited() { edited_ = true; }

}  // namespace qp
