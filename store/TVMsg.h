// TTVMsg: a message as the mailbox objects hold it, and StoreMessage, the
// one road by which incoming mail enters the local mailboxes.
//
// The public members mirror the columns of a MESSAGES.DBF record (Memo is
// the MESSAGE column, MsgTYPE the TYPE column); each stored copy is written
// as a TMessageRecord.  StoreMessage applies the recipient's
// mail rules, resolves the recipient mailbox's forwarding list and writes
// one incoming record per final recipient, each with its own identifier and
// its own copy of the message file, offering each copy to routing before
// the record is appended.  Files are durable no later than the record that
// names them (synchronised before it, or in the same commit journal entry
// in a journaled batch), and every record is on disk before StoreMessage
// returns, so a crash never leaves a record pointing at a missing file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mail/MailAddress.h"
#include "store/MessageRecord.h"
#include "store/StoreError.h"

namespace qp {

class TOpenTables;
class TStoreBatch;
class TStoreTable;

using TDateTime = std::chrono::system_clock::time_point;

class TTVMsg;
struct TMailboxRecord;

// Routing of stored copies to another SMTP server lives with the servers:
// the host installs its router here before the servers start and removes
// it (nullptr) after they stop.  Without a router no copy is routed.
using TCopyRouter = void (*)(TTVMsg&);
void SetCopyRouter(TCopyRouter router);

class TTVMsg {
 public:
  TTVMsg();
  ~TTVMsg();
  TTVMsg(const TTVMsg&) = delete;
  TTVMsg& operator=(const TTVMsg&) = delete;

  // Integers 0 (so the next store takes a new ID), strings empty, dates
  // now, lists emptied, TOMSYSTEM/FRMSYSTEM "Internet", folders "Not
  // Assigned".  The Booleans, PATTERNMSGFILE and the masquerade address
  // keep their values.
  void Clear();

  // The identifier; takes the next message identifier first when it is 0.
  // Raises EStoreError when the counter hands out none.
  int GetID();
  // The same, taking the identifier from the batch.
  int GetID(TStoreBatch& batch);
  int ID = 0;

  // Stores the message for its recipient (see the file comment).  Only a
  // message that a mailbox created as its New message is stored.  Errors
  // of the tables and files raise EStoreError; copies stored before the
  // error stay.
  void StoreMessage();
  // The same into a batch: the copies are durable once the batch's Commit
  // has returned.
  void StoreMessage(TStoreBatch& batch);

  // The mail rules of the recipient mailbox (the mail rules hook).
  void RunRules();
  // Offers the stored copy to the copy router, when one is installed;
  // never raises (a router's error is logged).
  void RelayToServer();

  int THREADID = 0;
  std::string MsgTYPE;
  TDateTime DATEREC, TIMEREC;
  std::string DTRECSTR;
  TDateTime DATECOMP, TIMECOMP;
  std::string DTCMPSTR, FRNAME, FRID, TONAME, TOID;
  bool ApplyRules = true;
  bool ApplyScript = false;
  TmsAddressList ORIGTOID, CC, BCC;
  std::string REPTOID, SUBJECT;
  std::vector<std::string> Memo;
  std::vector<std::string> ATTACH, TOREC;
  std::string TOMSYSTEM = "Internet", FRMSYSTEM = "Internet";
  TDateTime DATETOSND, TIMETOSND;
  std::string INOUT;
  int STATUS = 0, RECEIPT = 0, ISCC = 0, ISBC = 0, CNTREC = 0, RECEIVED = 0, ARCHIVED = 0;
  std::string FAXCOVER;
  int ADDCOVER = 0, TOREL = 0;
  std::vector<std::string> TRACE;
  std::string MAILLIST, FLAGS, REFRMSG;
  int REPLIED = 0, DELETED = 0;
  std::string FOLDER1 = "Not Assigned", FOLDER2 = "Not Assigned", FOLDER3 = "Not Assigned",
              FOLDER4 = "Not Assigned", FOLDER5 = "Not Assigned";
  // The message file copied for every stored copy, under the copy's ID in
  // the store's spool folder; empty or missing: no file is copied.
  std::string PATTERNMSGFILE;
  bool Selected = false;

  // State the mailbox, the rules and routing work with.
  bool IsNew() const { return isNew_; }
  void SetIsNew(bool value) { isNew_ = value; }
  bool Alert() const { return alert_; }
  void SetAlert(bool value) { alert_ = value; }
  bool DeleteMark() const { return deleteMark_; }
  void SetDeleteMark(bool value) { deleteMark_ = value; }
  const std::string& MasqueradeAddress() const { return masqueradeAddress_; }
  void SetMasqueradeAddress(const std::string& value) { masqueradeAddress_ = value; }

 private:
  std::vector<std::string> FinalRecipients(TOpenTables& tables);
  std::vector<std::string> Recipients(const TMailboxRecord& mailbox);
  TMessageRecord CopyRecord(const std::string& address,
                            const std::vector<std::string>& attachLines) const;
  void StoreCopy(TStoreBatch& batch, const std::string& address);
  std::vector<std::string> OwnAttachLines(TStoreBatch& batch);

  bool isNew_ = false;
  bool alert_ = false;
  bool deleteMark_ = false;
  std::string masqueradeAddress_;
};

}  // namespace qp
