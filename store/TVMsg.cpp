// Storing incoming mail: rules, forwarding list, one durable record and one
// message file per final recipient, routing of each copy.
#include "store/TVMsg.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "base/IdCounters.h"
#include "platform/AsciiText.h"
#include "store/Directory.h"
#include "store/DurableFile.h"
#include "store/MailRules.h"
#include "store/OpenTables.h"
#include "store/RecLines.h"
#include "store/StoreBatch.h"
#include "store/StoreDate.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAssigned = "Not Assigned";

std::atomic<TCopyRouter> copyRouter{nullptr};

}  // namespace

void SetCopyRouter(TCopyRouter router) { copyRouter = router; }

TTVMsg::TTVMsg() { Clear(); }
TTVMsg::~TTVMsg() = default;

void TTVMsg::Clear() {
  ID = 0;
  THREADID = 0;
  STATUS = RECEIPT = ISCC = ISBC = CNTREC = RECEIVED = ARCHIVED = 0;
  ADDCOVER = TOREL = REPLIED = DELETED = 0;
  MsgTYPE.clear();
  DTRECSTR.clear();
  DTCMPSTR.clear();
  FRNAME.clear();
  FRID.clear();
  TONAME.clear();
  TOID.clear();
  REPTOID.clear();
  SUBJECT.clear();
  INOUT.clear();
  FAXCOVER.clear();
  MAILLIST.clear();
  FLAGS.clear();
  REFRMSG.clear();
  const TDateTime now = std::chrono::system_clock::now();
  DATEREC = TIMEREC = DATECOMP = TIMECOMP = DATETOSND = TIMETOSND = now;
  ORIGTOID.Clear();
  CC.Clear();
  BCC.Clear();
  Memo.clear();
  ATTACH.clear();
  TOREC.clear();
  TRACE.clear();
  TOMSYSTEM = FRMSYSTEM = std::string(kMailSystemInternet);
  FOLDER1 = FOLDER2 = FOLDER3 = FOLDER4 = FOLDER5 = kNotAssigned;
}

int TTVMsg::GetID(TStoreBatch& batch) {
  if (ID == 0) ID = batch.NextId();
  return ID;
}

int TTVMsg::GetID() {
  if (ID == 0) {
    // A message stored under ID 0 would share its files and its
    // identifier with every other such message: refuse instead.
    int next = NextMessageID();
    if (next == 0) throw EStoreError("No message identifier could be taken from the counters.");
    ID = next;
  }
  return ID;
}

void TTVMsg::RunRules() { ApplyMailRules(*this); }

void TTVMsg::RelayToServer() {
  TCopyRouter router = copyRouter.load();
  if (router == nullptr) return;
  try {
    router(*this);
  } catch (const std::exception&) {
    // Routing never stops the store; its failure is only logged.
    LogCaught(kLogISP, "Routing of message " + std::to_string(ID));
  }
}

void TTVMsg::StoreMessage() {
  // A batch of this message's copies alone, durable before the return.
  TStoreBatch batch(GetDataPath(), 1);
  StoreMessage(batch);
  batch.Commit();
}

void TTVMsg::StoreMessage(TStoreBatch& batch) {
  if (ApplyRules) ApplyMailRules(*this, batch.tables());
  if (!isNew_) return;
  if (TrimAscii(TOID).empty()) throw EStoreError("The message has no recipient to store it for.");

  const std::vector<std::string> recipients = FinalRecipients(batch.tables());
  // Every copy carries the message's date, the caller's or the time of
  // storing.
  if (DTRECSTR.empty()) DTRECSTR = StoreDateTextNow();
  for (const std::string& address : recipients) StoreCopy(batch, address);
}

// The recipient mailbox's forwarding list, or TOID alone; also takes the
// mailbox's masquerade address and acts on the mail-check subjects.
namespace {

// Positions direc on the live mailbox record of address; false when there
// is none.
bool FindMailbox(TStoreTable& direc, const std::string& address) {
  direc.Query(StoreRecipientQuery(address));
  for (bool on = direc.First(); on; on = direc.Next()) {
    // A mailbox counts only while its record is not marked deleted.
    if (!direc.IsDeleted()) return true;
  }
  return false;
}

// The live mailbox record of address (none when there is none), read once
// for as long as the mailbox table is unchanged.
struct KeptMailbox {
  std::optional<TMailboxRecord> mailbox;
};

std::shared_ptr<const KeptMailbox> MailboxOf(TOpenTables& tables, const std::string& address) {
  const platform::TChangeStamp stamp = tables.Stamp({kDirecTable});
  const std::string key = "mailbox of " + AsciiUpper(address);
  if (auto kept = tables.Kept(key, stamp)) return std::static_pointer_cast<const KeptMailbox>(kept);
  auto found = std::make_shared<KeptMailbox>();
  TStoreTable& direc = tables.Get(kDirecTable);
  if (FindMailbox(direc, address)) found->mailbox = ReadMailboxRow(direc);
  tables.Keep(key, stamp, found);
  return found;
}

}  // namespace

std::vector<std::string> TTVMsg::FinalRecipients(TOpenTables& tables) {
  const std::string subject = AsciiUpper(SUBJECT);
  const bool mailCheck = subject == "SUSPEND MAIL CHECK" || subject == "RESUME MAIL CHECK";
  if (!mailCheck) {
    const std::shared_ptr<const KeptMailbox> found = MailboxOf(tables, TOID);
    if (!found->mailbox) return {TOID};
    return Recipients(*found->mailbox);
  }
  TStoreTable& direc = tables.Get(kDirecTable);
  if (!FindMailbox(direc, TOID)) return {TOID};
  const TMailboxRecord mailbox = ReadMailboxRow(direc);
  std::vector<std::string> recipients = Recipients(mailbox);
  // The message is stored all the same, also when the mailbox record
  // stays locked by someone else.
  try {
    direc.LockCurrent();
    direc.SetInteger(col::direc::kConAll, subject == "SUSPEND MAIL CHECK" ? 0 : 1);
    direc.FlushAndUnlock();
  } catch (const EStoreError&) {
    LogCaught(kLogISP, "Mail check switch of " + TOID);
    direc.ReleaseLocks();
  }
  return recipients;
}

// The forwarding list of the mailbox, or TOID alone; also takes the
// mailbox's masquerade address.
std::vector<std::string> TTVMsg::Recipients(const TMailboxRecord& mailbox) {
  masqueradeAddress_ = mailbox.masquerade;
  std::vector<std::string> recipients;
  for (const std::string& line : mailbox.forward) {
    std::string member(TrimAscii(line));
    if (!member.empty()) recipients.push_back(member);
  }
  if (recipients.empty()) recipients.push_back(TOID);
  return recipients;
}

// The attachment lines for the copy being stored.  A line naming another
// copy's file (the second and later members of a forwarding list) gets a
// file of this copy's own, so that removing one copy's files never takes
// away another's.
std::vector<std::string> TTVMsg::OwnAttachLines(TStoreBatch& batch) {
  const std::string& dataPath = batch.dataPath();
  std::vector<std::string> lines;
  const std::string ownPrefix = ZeroPadded(ID, 8);
  for (const std::string& line : ATTACH) {
    TAttInfo info;
    std::size_t dot = std::string::npos;
    if (ParseAttachLine(line, info) == 0) dot = info.StoredName.find('.');
    if (dot == std::string::npos || info.StoredName.substr(0, dot) == ownPrefix ||
        !IsIdentifierText(info.StoredName.substr(0, dot)) ||
        info.StoredName.find('/') != std::string::npos) {
      lines.push_back(line);
      continue;
    }
    std::string ownName = ownPrefix + info.StoredName.substr(dot);
    if (!batch.CopyFile(AttachmentFilePath(dataPath, info.StoredName),
                        AttachmentFilePath(dataPath, ownName))) {
      lines.push_back(line);
      continue;
    }
    lines.push_back(ReplaceStoredName(line, ownName));
  }
  return lines;
}

// The record of one incoming copy for address.
TMessageRecord TTVMsg::CopyRecord(const std::string& address,
                                  const std::vector<std::string>& attachLines) const {
  TMessageRecord record;
  record.id = ID;
  record.inout = std::string(kInOutIn);
  record.toid = address;
  record.dtrecstr = DTRECSTR;
  record.status = STATUS;
  record.frid = FRID;
  record.frmsystem = FRMSYSTEM;
  record.tomsystem = TOMSYSTEM;
  record.frname = FRNAME;
  record.subject = SUBJECT;
  record.reptoid = REPTOID;
  record.type = MsgTYPE;
  record.message = JoinMemoLinesCrLf(Memo);
  record.trace = JoinMemoLinesCrLf(TRACE);
  record.attach = JoinMemoLinesCrLf(attachLines);
  return record;
}

void TTVMsg::StoreCopy(TStoreBatch& batch, const std::string& address) {
  const int id = GetID(batch);
  // The files go first: the batch writes no record before they are durable.
  // The copy's message file goes to the store's spool folder, never beside
  // a pattern kept elsewhere (a shared temporary folder, say).
  if (!PATTERNMSGFILE.empty()) batch.CopyFile(PATTERNMSGFILE, batch.MessageFile(id));
  const std::vector<std::string> attachLines = OwnAttachLines(batch);
  batch.AddCopyRecord(CopyRecord(address, attachLines));
  // Routing sees the copy's identifier; its errors never stop the store.
  RelayToServer();
  ID = 0;
}

}  // namespace qp
