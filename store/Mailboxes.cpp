// The mailbox directory for the control panel, one short-lived table
// handle per call.
#include "store/Mailboxes.h"

#include "base/IdCounters.h"
#include "platform/AsciiText.h"
#include "store/StoreColumns.h"
#include "store/StoreError.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

namespace direc = col::direc;

constexpr std::string_view kInternetSystem = "Internet";

// Copies the current record's fields; the forward list is the memo split into separate lines.
TMailboxRecord readRecord(const TStoreTable& table) {
  TMailboxRecord record;
  record.id = table.Integer(direc::kId);
  record.address = table.Text(direc::kMUserId);
  record.popLogin = table.Text(direc::kPopLogin);
  record.password = table.Text(direc::kMPassword);
  record.popServer = table.Text(direc::kPopServer);
  record.firstName = table.Text(direc::kFirstName);
  record.lastName = table.Text(direc::kLastName);
  record.masquerade = table.Text(direc::kCscName);
  record.forward = table.MemoLines(direc::kMMemo);
  record.flag = table.Text(direc::kFlag);
  record.conAll = table.Integer(direc::kConAll);
  record.isActive = table.Integer(direc::kIsActive);
  return record;
}

// Opens DIREC.DBF on the live record id; false when there is none.
bool seekLive(TStoreTable& table, long id) {
  // An id of 0, the default of TMailboxRecord, counts as no mailbox, and the table is never
  // searched for it.
  if (id == 0) return false;
  table.SelectTag(kTagDirecId);
  return table.Seek(std::to_string(id)) && !table.IsDeleted();
}

// Removes every line equal to address (letter case aside); true when one was.
bool dropAddress(std::vector<std::string>& lines, const std::string& address) {
  const std::string wanted = AsciiUpper(address);
  std::size_t before = lines.size();
  // Both sides are upper-cased before comparing: for lines {"a@x", "A@X", "b@x"} and address
  // "a@x", only "b@x" is left and the result is true.
  std::erase_if(lines, [&](const std::string& line) { return AsciiUpper(line) == wanted; });
  return lines.size() != before;
}

void removeFromForwardLists(const std::string& dataPath, const std::string& address) {
  TStoreTable table(dataPath, kDirecTable);
  for (bool on = table.First(); on; on = table.Next()) {
    if (table.IsDeleted()) continue;
    std::vector<std::string> lines = table.MemoLines(direc::kMMemo);
    // The check without a lock skips every record that does not name the address, so only records
    // that do name it are locked.
    if (!dropAddress(lines, address)) continue;
    table.LockCurrent();
    // The first reading may be stale once the lock is held; filtering the fresh copy keeps another
    // writer's change instead of writing over it.
    lines = table.MemoLines(direc::kMMemo);  // as read again under the lock
    // Its result is not checked: the memo is written back even when the address went away
    // meanwhile.
    dropAddress(lines, address);
    table.SetText(direc::kMMemo, JoinMemoLinesCrLf(lines));
    table.FlushAndUnlock();
  }
}

// Marks deleted the incoming records still waiting for address.
void dropWaitingMail(const std::string& dataPath, const std::string& address) {
  // With an empty address there is no mail to drop, and the table is not opened.
  if (address.empty()) return;
  TStoreTable messages(dataPath, kMessagesTable);
  messages.Query(PopMailboxFillQuery(address));
  for (bool on = messages.First(); on; on = messages.Next()) {
    if (messages.IsDeleted()) continue;
    // Each waiting record is locked, marked deleted and flushed on its own, so a failure part way
    // leaves the records before it marked.
    messages.LockCurrent();
    messages.MarkDeleted();
    messages.FlushAndUnlock();
  }
}

}  // namespace

TMailboxes::TMailboxes(std::string dataPath) : dataPath_(std::move(dataPath)) {}

std::vector<TMailboxRecord> TMailboxes::ListActive() const {
  std::vector<TMailboxRecord> mailboxes;
  TStoreTable table(dataPath_, kDirecTable);
  table.Query(ActiveMailboxesQuery());
  for (bool on = table.First(); on; on = table.Next())
    if (!table.IsDeleted()) mailboxes.push_back(readRecord(table));
  return mailboxes;
}

std::optional<TMailboxRecord> TMailboxes::Read(long id) const {
  TStoreTable table(dataPath_, kDirecTable);
  if (!seekLive(table, id)) return std::nullopt;
  return readRecord(table);
}

long TMailboxes::Create() const {
  long id = NextCounterID(dataPath_, kDirecCounter);
  // NextCounterID gives 0 when the counter cannot be taken; that becomes an EStoreError, not a
  // record with id 0, which seekLive would never find.
  if (id == 0) throw EStoreError("no mailbox identifier could be had from " + std::string(kCounterTable));
  TStoreTable table(dataPath_, kDirecTable);
  table.StartAppend();
  table.SetInteger(direc::kId, id);
  // A new mailbox starts checked in and active, with mail system Internet; every other field stays
  // blank until Write fills it.
  table.SetInteger(direc::kConAll, 1);
  table.SetInteger(direc::kIsActive, 1);
  table.SetText(direc::kMailSystem, kInternetSystem);
  table.Append();
  return id;
}

bool TMailboxes::Write(const TMailboxRecord& record) const {
  TStoreTable table(dataPath_, kDirecTable);
  if (!seekLive(table, record.id)) return false;
  table.LockCurrent();
  try {
    table.SetText(direc::kPopLogin, record.popLogin);
    table.SetText(direc::kMPassword, record.password);
    table.SetText(direc::kPopServer, record.popServer);
    table.SetText(direc::kFirstName, record.firstName);
    table.SetText(direc::kLastName, record.lastName);
    table.SetText(direc::kMUserId, record.address);
    table.SetText(direc::kMMemo, JoinMemoLinesCrLf(record.forward));
    table.SetText(direc::kCscName, record.masquerade);
    table.SetInteger(direc::kConAll, record.conAll);
    table.SetText(direc::kFlag, record.flag);
    table.FlushAndUnlock();
  } catch (const std::exception&) {
    // A failed write releases the record lock before the error goes on, so the record is not left
    // locked for the server.
    table.ReleaseLocks();
    throw;
  }
  return true;
}

bool TMailboxes::SetCheckedIn(long id, bool checkedIn) const {
  TStoreTable table(dataPath_, kDirecTable);
  if (!seekLive(table, id)) return false;
  table.LockCurrent();
  table.SetInteger(direc::kConAll, checkedIn ? 1 : 0);
  table.FlushAndUnlock();
  return true;
}

bool TMailboxes::AddressInUse(std::string_view login, std::string_view address, long id) const {
  TStoreTable table(dataPath_, kDirecTable);
  table.Query(AccountInUseQuery(login, address, static_cast<int>(id)));
  for (bool on = table.First(); on; on = table.Next())
    if (!table.IsDeleted()) return true;
  return false;
}

bool TMailboxes::Delete(long id) const {
  // The record is read first for its address, which the later steps need once the record is marked
  // deleted.
  std::optional<TMailboxRecord> doomed = Read(id);
  if (!doomed) return false;
  if (!doomed->address.empty()) removeFromForwardLists(dataPath_, doomed->address);
  {
    TStoreTable table(dataPath_, kDirecTable);
    // Sought again on a fresh handle: a record deleted meanwhile gives false here.
    if (!seekLive(table, id)) return false;
    table.LockCurrent();
    table.MarkDeleted();
    table.FlushAndUnlock();
  }
  // Waiting mail is dropped only after the mark, and only for the address the record had when it
  // was read.
  dropWaitingMail(dataPath_, doomed->address);
  return true;
}

bool TMailboxes::RegisterDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  TStoreTable table(dataPath_, kDomainTable);
  table.SelectTag(kTagDomName);
  // A domain already present (its seek key is found) appends nothing and gives false.
  if (table.Seek(DomainSeekKey(domain))) return false;
  table.StartAppend();
  table.SetText(col::domain::kDomName, domain);
  table.SetInteger(col::domain::kIsMx, 0);
  table.Append();
  return true;
}

}  // namespace qp
