// The mailbox account dialog.
#include "applet/TfAccount.h"

#include <QApplication>
#include <QCursor>
#include <QListWidget>

#include "applet/TfQuillpostCPanel.h"
#include "base/Settings.h"
#include "platform/MessageBox.h"
#include "ui_TfAccount.h"

namespace qp {
namespace {

constexpr const char* kErrorCaption = "Error";

std::string text(const QLineEdit* edit) { return edit->text().toStdString(); }
QString qt(const std::string& value) { return QString::fromStdString(value); }

// Whether list holds address as a whole line, letter case aside.
bool listHolds(const QListWidget* list, const QString& address) {
  for (int row = 0; row < list->count(); ++row)
    if (list->item(row)->text().compare(address, Qt::CaseInsensitive) == 0) return true;
  return false;
}

}  // namespace

// A login splits into words at "_" and needs exactly two of them: "pop_example_com" gives
// "example.com", while "pop_example" (one "_"), "a_b_c_d" (three) and "a__c" (an empty middle
// word) all give localDomain.
std::string DomainFromISPLogin(const std::string& login, const std::string& localDomain) {
  std::size_t first = login.find('_');
  if (first == std::string::npos) return localDomain;
  std::size_t second = login.find('_', first + 1);
  if (second == std::string::npos || login.find('_', second + 1) != std::string::npos) return localDomain;
  std::string one = login.substr(0, first);
  std::string two = login.substr(first + 1, second - first - 1);
  std::string three = login.substr(second + 1);
  if (one.empty() || two.empty() || three.empty()) return localDomain;
  return two + "." + three;
}

// Everything after the first "@" is taken, so "a@b@c" gives "b@c"; "joe" and "joe@" (nothing after
// the sign) give localDomain.
std::string DomainFromAddress(const std::string& address, const std::string& localDomain) {
  std::size_t at = address.find('@');
  if (at == std::string::npos || at + 1 == address.size()) return localDomain;
  return address.substr(at + 1);
}

TfAccount::TfAccount(const std::string& dataPath, TfQuillpostCPanel* owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TfAccount>()), directory_(dataPath), owner_(owner) {
  ui_->setupUi(this);
  // The hidden edUsrID holds the loaded record's id as text. SaveAccount refuses to write while it
  // is empty, so a dialog whose LoadAccount found no record saves nothing.
  ui_->edUsrID->setVisible(false);
  // Passwords show as "*".
  for (QLineEdit* password : {ui_->edUsrISPPassword, ui_->edUsrQKPassword})
    password->setStyleSheet("lineedit-password-character: 42");
  FormCreate();
}

TfAccount::~TfAccount() = default;

void TfAccount::FormCreate() {
  // Close validates by default; Delete and the leave-without-saving path turn this off.
  validateOnClose_ = true;
  // A failure to list the mailboxes is told and leaves the "Add" source list empty; the dialog
  // still opens.
  try {
    for (const TMailboxRecord& mailbox : directory_.ListActive())
      if (!mailbox.address.empty()) ui_->lbForwardMailbox->addItem(qt(mailbox.address));
  } catch (const std::exception& error) {
    platform::messageBox(std::string("The mailboxes could not be listed:\r\n") + error.what(),
                         kErrorCaption, platform::MB_OK | platform::MB_ICONERROR);
  }
  // Sets the masquerade title and note for the address field, which is still empty here.
  edUsrAddressChange();
}

void TfAccount::setISPFieldsEnabled(bool enabled) {
  ui_->edUsrISPPOPServer->setEnabled(enabled);
  ui_->edUsrISPLogin->setEnabled(enabled);
  ui_->edUsrISPPassword->setEnabled(enabled);
}

void TfAccount::setLocalFieldsEnabled(bool enabled) {
  ui_->edUsrQKLogin->setEnabled(enabled);
  ui_->edUsrQKPassword->setEnabled(enabled);
}

void TfAccount::LoadAccount(long id) {
  std::optional<TMailboxRecord> found;
  try {
    // A read error is told and leaves every field as it was. A missing record (no value) returns
    // silently, and id_ then stays 0, so a later save is refused.
    found = directory_.Read(id);
  } catch (const std::exception& error) {
    platform::messageBox(std::string("The mailbox could not be read:\r\n") + error.what(), kErrorCaption,
                         platform::MB_OK | platform::MB_ICONERROR);
    return;
  }
  if (!found) return;
  const TMailboxRecord& record = *found;
  id_ = record.id;
  ui_->edUsrID->setText(QString::number(record.id));
  ui_->edOpenMailAddress->setText(qt(record.masquerade));
  bool hasA = record.flag.find('A') != std::string::npos;
  // conAll 1 with flag " " takes the ISP branch with its option checked. conAll 0 with any flag
  // other than exactly "A" takes the ISP branch with the option unchecked. conAll 0 with flag "A"
  // takes the group branch. A record matching neither, such as conAll 1 with flag "A", leaves both
  // options and the login fields as the form had them.
  if ((record.conAll != 1 && record.flag != "A") || (record.conAll == 1 && !hasA)) {
    // Own ISP account, the radio chosen only when its mail is collected.
    ui_->cbUsrAllMailRetrieval->setChecked(record.conAll == 1);
    setISPFieldsEnabled(true);
    ui_->edUsrISPLogin->setText(qt(record.popLogin));
    ui_->edUsrISPPassword->setText(qt(record.password));
    ui_->edUsrISPPOPServer->setText(qt(record.popServer));
    setLocalFieldsEnabled(false);
  } else if (record.conAll == 0 && record.flag.rfind('A', 0) == 0) {
    ui_->cbUsrAlias->setChecked(true);
    setISPFieldsEnabled(false);
    ui_->edUsrISPLogin->clear();
    ui_->edUsrISPPassword->clear();
    ui_->edUsrISPPOPServer->clear();
    setLocalFieldsEnabled(true);
    // In a group mailbox, the record's POP login and password are the local Quillpost login and
    // password.
    ui_->edUsrQKLogin->setText(qt(record.popLogin));
    ui_->edUsrQKPassword->setText(qt(record.password));
  }
  // The remaining fields are filled whichever branch ran.
  ui_->edUsrFirstName->setText(qt(record.firstName));
  ui_->edUsrLastName->setText(qt(record.lastName));
  ui_->edUsrAddress->setText(qt(record.address));
  // The forward list is rebuilt from the record, with blank lines dropped.
  ui_->lbForwardTo->clear();
  for (const std::string& line : record.forward)
    if (!line.empty()) ui_->lbForwardTo->addItem(qt(line));
}

// Records the message for LastMessage, moves focus to the offending field when one is given, shows
// the message and answers false, so a check can end with return fail(...).
bool TfAccount::fail(const char* message, QWidget* focus) {
  lastMessage_ = message;
  if (focus) focus->setFocus();
  platform::messageBox(message, kErrorCaption, platform::MB_OK | platform::MB_ICONERROR);
  return false;
}

// The in-use check; an error while searching blocks the save too.
bool TfAccount::inUse(const std::string& login, const char* message, QWidget* focus) {
  // True stops the validation, both when AddressInUse (given the login, the address field and id_)
  // answers true and when the search throws. False comes only from a search that succeeded and
  // found the login and address unused.
  try {
    if (!directory_.AddressInUse(login, text(ui_->edUsrAddress), id_)) return false;
  } catch (const std::exception& error) {
    lastMessage_ = std::string("The mailbox directory could not be searched:\r\n") + error.what();
    platform::messageBox(lastMessage_, kErrorCaption, platform::MB_OK | platform::MB_ICONERROR);
    return true;
  }
  fail(message, focus);
  return true;
}

bool TfAccount::ValidateAccount() {
  // Cleared so that LastMessage reflects only this run.
  lastMessage_.clear();
  bool isp = ui_->cbUsrAllMailRetrieval->isChecked();
  bool group = ui_->cbUsrAlias->isChecked();
  // Checks run in a fixed order and stop at the first failure: the address, then a chosen option,
  // then the ISP login and password, then the in-use checks, then the local login and password.
  if (ui_->edUsrAddress->text().isEmpty()) return fail(kAddressRequired, ui_->edUsrAddress);
  if (!isp && !group) return fail(kOptionRequired);
  if (isp && (ui_->edUsrISPLogin->text().isEmpty() || ui_->edUsrISPPassword->text().isEmpty()))
    return fail(kISPLoginRequired);
  if (isp && inUse(text(ui_->edUsrISPLogin), kISPAccountExists, ui_->edUsrISPLogin)) return false;
  if (group && inUse(text(ui_->edUsrQKLogin), kGroupAccountExists, ui_->edUsrQKLogin)) return false;
  if (group && (ui_->edUsrQKLogin->text().isEmpty() || ui_->edUsrQKPassword->text().isEmpty()))
    return fail(kQKLoginRequired);
  return true;
}

TMailboxRecord TfAccount::fromFields() const {
  TMailboxRecord record;
  record.id = id_;
  // The chosen option decides which pair of login fields becomes the record's POP login and
  // password; the ISP server text is kept either way.
  bool group = ui_->cbUsrAlias->isChecked();
  record.popLogin = text(group ? ui_->edUsrQKLogin : ui_->edUsrISPLogin);
  record.password = text(group ? ui_->edUsrQKPassword : ui_->edUsrISPPassword);
  record.popServer = text(ui_->edUsrISPPOPServer);
  record.firstName = text(ui_->edUsrFirstName);
  record.lastName = text(ui_->edUsrLastName);
  record.address = text(ui_->edUsrAddress);
  for (int row = 0; row < ui_->lbForwardTo->count(); ++row)
    record.forward.push_back(ui_->lbForwardTo->item(row)->text().toStdString());
  record.masquerade = text(ui_->edOpenMailAddress);
  // An ISP mailbox gets conAll 1 and flag " ", a group one conAll 0 and flag "A". Both are cases
  // that LoadAccount maps back to their own branches.
  record.conAll = ui_->cbUsrAllMailRetrieval->isChecked() ? 1 : 0;
  record.flag = group ? "A" : " ";
  record.isActive = 1;
  return record;
}

bool TfAccount::SaveAccount() {
  // The wait cursor is restored before any message box, on success and on every caught failure.
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  std::string problem;
  TMailboxRecord record = fromFields();
  try {
    // Write is called only for a loaded record, with id_ nonzero and the hidden id filled. A write
    // answering false is told with the same message as a record that was never loaded.
    if (id_ == 0 || ui_->edUsrID->text().isEmpty() || !directory_.Write(record)) {
      problem = "the mailbox is no longer in the directory.";
    } else {
      // Domains are registered only after a successful write: first the address's domain, then the
      // one the ISP login names. Each falls back to the local domain name.
      UpdateDomainsFromEAddress(record.address);
      directory_.RegisterDomain(DomainFromISPLogin(text(ui_->edUsrISPLogin), settings().LocalDomainName));
    }
  } catch (const std::exception& error) {
    problem = error.what();
  }
  QApplication::restoreOverrideCursor();
  if (!problem.empty()) {
    lastMessage_ = "The mailbox could not be saved:\r\n" + problem;
    platform::messageBox(lastMessage_, kErrorCaption, platform::MB_OK | platform::MB_ICONERROR);
    return false;
  }
  // The settings window's list item is brought up to date only after the save succeeded.
  if (owner_) owner_->ShowSavedMailbox(record);
  return true;
}

void TfAccount::UpdateDomainsFromEAddress(const std::string& address) {
  directory_.RegisterDomain(DomainFromAddress(address, settings().LocalDomainName));
}

bool TfAccount::FormCloseQuery() {
  // Without saveOnClose_, which only Close sets, the dialog closes with nothing written.
  if (!saveOnClose_) return true;
  // validateOnClose_ can skip the validation, but the save itself still runs.
  if (validateOnClose_ && !ValidateAccount()) return false;
  if (!SaveAccount()) return false;
  // Once saved, the record is no longer the window's blank new one, so a later Cancel does not
  // offer it for deletion.
  newRecord_ = false;
  return true;
}

void TfAccount::Button4Click() {
  // Apply saves and keeps the dialog open; a failed check or save leaves newRecord_ as it was.
  if (!ValidateAccount()) return;
  if (SaveAccount()) newRecord_ = false;
}

void TfAccount::Button5Click() {
  saveOnClose_ = true;
  // The dialog is accepted only when both validation and save succeed.
  if (FormCloseQuery()) QDialog::done(QDialog::Accepted);
}

void TfAccount::closeWithoutSaving() {
  // Both flags are cleared first so that nothing on the way out validates or saves.
  validateOnClose_ = false;
  saveOnClose_ = false;
  QDialog::done(QDialog::Rejected);
}

void TfAccount::Button6Click() {
  // A record made for this dialog and never saved is offered for deletion
  // with the settings window's question; kept, it stays a blank mailbox.
  if (newRecord_ && owner_) owner_->DeleteMailboxById(id_);
  newRecord_ = false;
  closeWithoutSaving();
}

void TfAccount::Button7Click() {
  // Validation is off while the window asks and deletes. It is turned back on when the deletion is
  // declined or fails, and the dialog then stays open.
  validateOnClose_ = false;
  if (owner_ && owner_->DeleteMailboxById(id_)) {
    newRecord_ = false;
    closeWithoutSaving();
    return;
  }
  validateOnClose_ = true;
}

// Escape and the title bar's close box act as Cancel.
void TfAccount::reject() { Button6Click(); }

void TfAccount::Button1Click() {
  QListWidgetItem* chosen = ui_->lbForwardMailbox->currentItem();
  // Nothing chosen, or an address already in the forward list in any letter case, adds nothing.
  if (!chosen || listHolds(ui_->lbForwardTo, chosen->text())) return;
  ui_->lbForwardTo->addItem(chosen->text());
}

// Deleting the current item takes it out of the list; with no current item nothing happens.
void TfAccount::Button3Click() { delete ui_->lbForwardTo->currentItem(); }

void TfAccount::cbUsrAllMailRetrievalClick() {
  // The two options act as one choice: this one is set and the other cleared.
  ui_->cbUsrAllMailRetrieval->setChecked(true);
  ui_->cbUsrAlias->setChecked(false);
  // Each local field is moved across only when it holds text, so switching does not wipe an ISP
  // login that was already typed.
  if (!ui_->edUsrQKLogin->text().isEmpty()) {
    ui_->edUsrISPLogin->setText(ui_->edUsrQKLogin->text());
    ui_->edUsrQKLogin->clear();
  }
  if (!ui_->edUsrQKPassword->text().isEmpty()) {
    ui_->edUsrISPPassword->setText(ui_->edUsrQKPassword->text());
    ui_->edUsrQKPassword->clear();
  }
  setISPFieldsEnabled(true);
  setLocalFieldsEnabled(false);
}

void TfAccount::cbUsrAliasClick() {
  ui_->cbUsrAlias->setChecked(true);
  ui_->cbUsrAllMailRetrieval->setChecked(false);
  // The mirror of the ISP switch: the ISP login and password move to the local fields only when
  // they are not empty.
  if (!ui_->edUsrISPLogin->text().isEmpty()) {
    ui_->edUsrQKLogin->setText(ui_->edUsrISPLogin->text());
    ui_->edUsrISPLogin->clear();
  }
  if (!ui_->edUsrISPPassword->text().isEmpty()) {
    ui_->edUsrQKPassword->setText(ui_->edUsrISPPassword->text());
    ui_->edUsrISPPassword->clear();
  }
  setISPFieldsEnabled(false);
  setLocalFieldsEnabled(true);
}

void TfAccount::edUsrAddressChange() {
  ui_->gbMasquerade->setTitle("Address masquerading for " + ui_->edUsrAddress->text());
  // The note quotes the address too, so it is rebuilt along with the title.
  edOpenMailAddressChange();
}

void TfAccount::edOpenMailAddressChange() {
  QString address = ui_->edUsrAddress->text();
  QString masquerade = ui_->edOpenMailAddress->text();
  // Rebuilt from both fields on every edit of either of them.
  ui_->lMasqueradeNote->setText("The \"To:\" field on incoming messages to: " + address +
                                " will be changed to: " + masquerade + "\r\n" +
                                "The \"From:\" field on outgoing messages from: " + masquerade +
                                " will be changed to: " + address + "\r\n");
}

// Slots named on_<object>_<signal> are connected by setupUi and only forward to the handlers.
void TfAccount::on_Button4_clicked() { Button4Click(); }
void TfAccount::on_Button5_clicked() { Button5Click(); }
void TfAccount::on_Button6_clicked() { Button6Click(); }
void TfAccount::on_Button7_clicked() { Button7Click(); }
void TfAccount::on_Button1_clicked() { Button1Click(); }
void TfAccount::on_Button3_clicked() { Button3Click(); }
void TfAccount::on_lbForwardMailbox_itemDoubleClicked() { Button1Click(); }
void TfAccount::on_lbForwardTo_itemDoubleClicked() { Button3Click(); }
void TfAccount::on_cbUsrAllMailRetrieval_clicked() { cbUsrAllMailRetrievalClick(); }
void TfAccount::on_cbUsrAlias_clicked() { cbUsrAliasClick(); }
void TfAccount::on_edUsrAddress_textChanged() { edUsrAddressChange(); }
void TfAccount::on_edOpenMailAddress_textChanged() { edOpenMailAddressChange(); }

}  // namespace qp
