// TfAccount: the "Mailbox setting" dialog, which edits one mailbox of the
// directory: the owner's address and names, how the mailbox gets its mail
// (its own remote ISP POP3 account, or a group mailbox with a local login),
// its forward or member list and the address it masquerades as.
//
// The settings window opens it modally for a new or an existing mailbox.
// "Apply" and "Close" validate and save (a failure is told and keeps the
// dialog open), "Cancel" leaves without saving and takes back the blank
// record the window made for a new mailbox, "Delete" deletes the mailbox
// through the window.  A save registers the domains of the address and of
// the ISP login in domain.dbf and brings the window's list item up to date.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "store/Directory.h"

namespace Ui {
class TfAccount;
}

namespace qp {

class TfQuillpostCPanel;

inline constexpr const char* kAddressRequired = "The email address must be filled.";
inline constexpr const char* kOptionRequired = "At least one mailbox option must be chosen.";
inline constexpr const char* kISPLoginRequired =
    "Both the ISP POP Login and password fields must be filled.";
inline constexpr const char* kISPAccountExists = "An account with the same email or POP login already exists.";
inline constexpr const char* kGroupAccountExists = "An account with the same email or POP Login already exists.";
inline constexpr const char* kQKLoginRequired =
    "Both the Quillpost Login and password fields must be filled.";

class TfAccount : public QDialog {
  Q_OBJECT

 public:
  // owner: the settings window whose list shows the mailbox (may be null).
  TfAccount(const std::string& dataPath, TfQuillpostCPanel* owner);
  ~TfAccount() override;

  void FormCreate();
  void LoadAccount(long id);
  // False (after telling the administrator) when the record was not written.
  bool SaveAccount();
  // False after showing the first failure.
  bool ValidateAccount();
  void UpdateDomainsFromEAddress(const std::string& address);
  bool FormCloseQuery();
  void Button4Click();  // Apply
  void Button5Click();  // Close
  void Button6Click();  // Cancel
  void Button7Click();  // Delete
  void Button1Click();  // Add >>
  void Button3Click();  // << Remove
  void cbUsrAllMailRetrievalClick();
  void cbUsrAliasClick();
  void edUsrAddressChange();
  void edOpenMailAddressChange();

  // Set by the settings window for the record it made for this dialog.
  void SetNewRecord(bool isNew) { newRecord_ = isNew; }
  bool NewRecord() const { return newRecord_; }
  long Id() const { return id_; }
  const std::string& LastMessage() const { return lastMessage_; }

 public slots:
  void reject() override;

 private slots:
  void on_Button4_clicked();
  void on_Button5_clicked();
  void on_Button6_clicked();
  void on_Button7_clicked();
  void on_Button1_clicked();
  void on_Button3_clicked();
  void on_lbForwardMailbox_itemDoubleClicked();
  void on_lbForwardTo_itemDoubleClicked();
  void on_cbUsrAllMailRetrieval_clicked();
  void on_cbUsrAlias_clicked();
  void on_edUsrAddress_textChanged();
  void on_edOpenMailAddress_textChanged();

 private:
  bool fail(const char* message, QWidget* focus = nullptr);
  bool inUse(const std::string& login, const char* message, QWidget* focus);
  void setISPFieldsEnabled(bool enabled);
  void setLocalFieldsEnabled(bool enabled);
  TMailboxRecord fromFields() const;
  void closeWithoutSaving();

  std::unique_ptr<Ui::TfAccount> ui_;
  TDirectory directory_;
  TfQuillpostCPanel* owner_;
  long id_ = 0;
  bool validateOnClose_ = false;
  bool saveOnClose_ = false;
  bool newRecord_ = false;
  std::string lastMessage_;
};

// The domain a mailbox's ISP login names: "first_second_third" (three
// non-empty words) names second.third; any other login names localDomain.
std::string DomainFromISPLogin(const std::string& login, const std::string& localDomain);
// The domain of an address: the text after its first "@"; localDomain when
// it has none.
std::string DomainFromAddress(const std::string& address, const std::string& localDomain);

}  // namespace qp
