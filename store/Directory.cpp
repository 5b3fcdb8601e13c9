// The mailbox row codec, the sessions' look-ups and auto-creation, and the
// control panel's edits of the mailbox directory.
#include "store/Directory.h"

#include "base/IdCounters.h"
#include "platform/AsciiText.h"
#include "store/StoreColumns.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"

namespace qp {

namespace direc = col::direc;

namespace {

// The character columns of a mailbox row and the members that hold them.
struct TextColumn {
  std::string_view column;
  // A pointer to member, so one table row can both read and write the field.
  std::string TMailboxRecord::*member;
};

// ReadMailboxRow and WriteMailboxRow both walk this table, so a text column added here is read and
// written alike.
constexpr TextColumn kTextColumns[] = {
    {direc::kMUserId, &TMailboxRecord::address},      {direc::kPopLogin, &TMailboxRecord::popLogin},
    {direc::kMPassword, &TMailboxRecord::password},   {direc::kPopServer, &TMailboxRecord::popServer},
    {direc::kFirstName, &TMailboxRecord::firstName},  {direc::kLastName, &TMailboxRecord::lastName},
    {direc::kCscName, &TMailboxRecord::masquerade},   {direc::kFlag, &TMailboxRecord::flag},
};

}  // namespace

TMailboxRecord ReadMailboxRow(const TStoreTable& table) {
  TMailboxRecord record;
  record.id = table.Integer(direc::kId);
  record.isActive = table.Integer(direc::kIsActive);
  record.conAll = table.Integer(direc::kConAll);
  // All eight text columns are copied in table order through the member pointers.
  for (const auto& [column, member] : kTextColumns) record.*member = table.Text(column);
  // The memo field is split into lines, one forward address per line.
  record.forward = table.MemoLines(direc::kMMemo);
  return record;
}

// id and isActive are not written here; only StartMailboxRow sets them on a new row, so Write
// cannot change a mailbox's identity or active state.
void WriteMailboxRow(TStoreTable& table, const TMailboxRecord& record) {
  table.SetInteger(direc::kConAll, record.conAll);
  for (const auto& [column, member] : kTextColumns) table.SetText(column, record.*member);
  // Forward lines are joined with CR LF into the one memo field.
  table.SetText(direc::kMMemo, JoinMemoLinesCrLf(record.forward));
}

// The row is started and filled, but not appended; the caller sets any extra columns and then
// calls Append.
void StartMailboxRow(TStoreTable& table, const TMailboxRecord& record) {
  table.StartAppend();
  table.SetInteger(direc::kId, record.id);
  table.SetInteger(direc::kIsActive, record.isActive);
  WriteMailboxRow(table, record);
}

TDomainEntry ReadDomainRow(const TStoreTable& domains) {
  TDomainEntry entry;
  entry.name = domains.Text(col::domain::kDomName);
  // Only the value 1 counts as MX; 0 or any other value reads as false.
  entry.isMx = domains.Integer(col::domain::kIsMx) == 1;
  return entry;
}

void AppendDomainRow(TStoreTable& domains, const TDomainEntry& entry) {
  domains.StartAppend();
  domains.SetText(col::domain::kDomName, entry.name);
  domains.SetInteger(col::domain::kIsMx, entry.isMx ? 1 : 0);
  domains.Append();
}

namespace {

// Appends domain (not a local one) to domain.dbf unless it is there,
// letter case aside; an empty domain is never registered.  True when a
// record was appended.
bool registerDomain(TStoreTable& domains, std::string_view domain) {
  if (domain.empty()) return false;
  // The tag is selected each time, since the table may be positioned on another tag.
  domains.SelectTag(kTagDomName);
  if (domains.Seek(DomainSeekKey(domain))) return false;
  AppendDomainRow(domains, TDomainEntry{std::string(domain), false});
  return true;
}

// Opens domain.dbf on domain's record, registering the domain when it is
// missing.
void seekRegistered(TStoreTable& domains, std::string_view domain) {
  if (domain.empty()) throw EStoreError("no domain name given");
  // After registration the domain is sought again to position the table on its record; if it still
  // cannot be found, the call raises.
  registerDomain(domains, domain);
  if (!domains.Seek(DomainSeekKey(domain)))
    throw EStoreError("the domain " + std::string(domain) + " is not in " + std::string(kDomainTable));
}

// A new mailbox identifier; raises when the counter gives none.
long takeMailboxId(const std::string& dataPath) {
  // A counter result of 0 means no identifier was issued.
  const long id = NextCounterID(dataPath, kDirecCounter);
  if (id == 0) throw EStoreError("no mailbox identifier could be had from " + std::string(kCounterTable));
  return id;
}

// Opens DIREC.DBF on the live record id; false when there is none.
bool seekLive(TStoreTable& table, long id) {
  // Id 0 is never sought, so it always reads as absent.
  if (id == 0) return false;
  table.SelectTag(kTagDirecId);
  // A deleted row counts the same as a missing one.
  return table.Seek(std::to_string(id)) && !table.IsDeleted();
}

// Removes every line equal to address (letter case aside); true when one was.
bool dropAddress(std::vector<std::string>& lines, const std::string& address) {
  const std::string wanted = AsciiUpper(address);
  std::size_t before = lines.size();
  std::erase_if(lines, [&](const std::string& line) { return AsciiUpper(line) == wanted; });
  return lines.size() != before;
}

void removeFromForwardLists(const std::string& dataPath, const std::string& address) {
  TStoreTable table(dataPath, kDirecTable);
  for (bool on = table.First(); on; on = table.Next()) {
    if (table.IsDeleted()) continue;
    std::vector<std::string> lines = table.MemoLines(direc::kMMemo);
    // The unlocked first pass keeps rows that do not name the address from ever being locked.
    if (!dropAddress(lines, address)) continue;
    table.LockCurrent();
    // The memo is read again under the lock, so an edit made between the first read and the lock
    // is kept rather than overwritten; the address is then dropped once more.
    lines = table.MemoLines(direc::kMMemo);  // as read again under the lock
    dropAddress(lines, address);
    table.SetText(direc::kMMemo, JoinMemoLinesCrLf(lines));
    table.FlushAndUnlock();
  }
}

// Marks deleted the incoming records still waiting for address.
void dropWaitingMail(const std::string& dataPath, const std::string& address) {
  // An empty address leaves the messages table untouched.
  if (address.empty()) return;
  TStoreTable messages(dataPath, kMessagesTable);
  messages.Query(PopMailboxFillQuery(address));
  for (bool on = messages.First(); on; on = messages.Next()) {
    if (messages.IsDeleted()) continue;
    messages.LockCurrent();
    messages.MarkDeleted();
    messages.FlushAndUnlock();
  }
}

}  // namespace

TDirectory::TDirectory(std::string dataPath) : dataPath_(std::move(dataPath)) {}

TDirectory::~TDirectory() = default;

// --- the sessions' look-ups ----------------------------------------------------

TStoreTable& TDirectory::Direc() {
  // The table is opened on first use and kept, so later session look-ups reuse the same open
  // table.
  if (!direc_) direc_ = std::make_unique<TStoreTable>(dataPath_, kDirecTable);
  return *direc_;
}

TStoreTable& TDirectory::Domains() {
  if (!domains_) {
    domains_ = std::make_unique<TStoreTable>(dataPath_, kDomainTable);
    // The domain-name tag is selected once here, and FindDomain relies on it staying selected.
    domains_->SelectTag(kTagDomName);
  }
  return *domains_;
}

std::optional<TMailboxRecord> TDirectory::FirstMatch(const std::string& query) {
  TStoreTable& table = Direc();
  table.Query(query);
  // The query narrows the rows; the first row that is not deleted is the answer.
  for (bool on = table.First(); on; on = table.Next())
    if (!table.IsDeleted()) return ReadMailboxRow(table);
  return std::nullopt;
}

std::optional<TMailboxRecord> TDirectory::FindByAddress(std::string_view address) {
  return FirstMatch(SmtpRecipientQuery(address));
}

std::optional<TMailboxRecord> TDirectory::FindByPopLogin(std::string_view login) {
  return FirstMatch(PopLoginQuery(login));
}

void TDirectory::SetPassword(long id, std::string_view password) {
  TStoreTable& table = Direc();
  table.Query(MailboxByIdQuery(id));
  for (bool on = table.First(); on; on = table.Next()) {
    if (table.IsDeleted()) continue;
    // The first live match is locked and written; on failure its lock is released and the error
    // passed on. If no live match exists, the call raises.
    table.LockCurrent();
    try {
      table.SetText(direc::kMPassword, password);
      table.FlushAndUnlock();
    } catch (...) {
      table.ReleaseLocks();
      throw;
    }
    return;
  }
  throw EStoreError("Mailbox " + std::to_string(id) + " is gone");
}

std::optional<TDomainEntry> TDirectory::FindDomain(std::string_view domain) {
  TStoreTable& domains = Domains();
  if (!domains.Seek(DomainSeekKey(domain))) return std::nullopt;
  return ReadDomainRow(domains);
}

std::optional<TMailboxRecord> TDirectory::CreateMailbox(const TNewMailbox& mailbox) {
  // A new login never reaches a mailbox that exists: not by its address,
  // and not by a login that an inactive mailbox holds either.
  if (FindByAddress(mailbox.address)) return std::nullopt;
  // PopLoginTakenQuery is run separately from FindByAddress, so the address and the login are each
  // checked for a conflict.
  if (FirstMatch(PopLoginTakenQuery(mailbox.popLogin))) return std::nullopt;
  registerDomain(Domains(), mailbox.domain);
  TMailboxRecord record;
  record.id = takeMailboxId(dataPath_);
  record.address = mailbox.address;
  // Logins are stored lowercased.
  record.popLogin = AsciiLower(mailbox.popLogin);
  record.password = mailbox.password;
  record.isActive = 1;
  record.conAll = mailbox.retrieveMail ? 1 : 0;
  // A mailbox that does not retrieve mail gets kGroupMailboxFlag and conAll 0.
  if (!mailbox.retrieveMail) record.flag = kGroupMailboxFlag;
  TStoreTable& table = Direc();
  StartMailboxRow(table, record);
  table.SetInteger(direc::kLocalOk, 1);
  table.Append();
  // The row is read back after Append, so the returned record holds what the table stored.
  return ReadMailboxRow(table);
}

// --- the control panel's edits -------------------------------------------------

std::vector<TMailboxRecord> TDirectory::ListActive() const {
  std::vector<TMailboxRecord> mailboxes;
  // Each control-panel method opens its own table instead of direc_, so these const calls never
  // move the sessions' table position.
  TStoreTable table(dataPath_, kDirecTable);
  table.Query(ActiveMailboxesQuery());
  for (bool on = table.First(); on; on = table.Next())
    if (!table.IsDeleted()) mailboxes.push_back(ReadMailboxRow(table));
  return mailboxes;
}

std::optional<TMailboxRecord> TDirectory::Read(long id) const {
  TStoreTable table(dataPath_, kDirecTable);
  if (!seekLive(table, id)) return std::nullopt;
  return ReadMailboxRow(table);
}

long TDirectory::CreateBlank() const {
  // A blank row holds only id, conAll 1, isActive 1 and the mail system; every text column is
  // empty.
  TMailboxRecord record;
  record.id = takeMailboxId(dataPath_);
  record.conAll = 1;
  record.isActive = 1;
  TStoreTable table(dataPath_, kDirecTable);
  StartMailboxRow(table, record);
  table.SetText(direc::kMailSystem, kMailSystemInternet);
  table.Append();
  return record.id;
}

bool TDirectory::Write(const TMailboxRecord& record) const {
  TStoreTable table(dataPath_, kDirecTable);
  // Returns false when the mailbox was deleted in the meantime.
  if (!seekLive(table, record.id)) return false;
  table.LockCurrent();
  try {
    WriteMailboxRow(table, record);
    table.FlushAndUnlock();
  } catch (const std::exception&) {
    // The lock is released before the error is passed on.
    table.ReleaseLocks();
    throw;
  }
  return true;
}

bool TDirectory::SetCheckedIn(long id, bool checkedIn) const {
  TStoreTable table(dataPath_, kDirecTable);
  if (!seekLive(table, id)) return false;
  table.LockCurrent();
  table.SetInteger(direc::kConAll, checkedIn ? 1 : 0);
  table.FlushAndUnlock();
  return true;
}

bool TDirectory::AddressInUse(std::string_view login, std::string_view address, long id) const {
  TStoreTable table(dataPath_, kDirecTable);
  // Any live row that the query returns counts as in use.
  table.Query(AccountInUseQuery(login, address, static_cast<int>(id)));
  for (bool on = table.First(); on; on = table.Next())
    if (!table.IsDeleted()) return true;
  return false;
}

bool TDirectory::Delete(long id) const {
  // The record is read first, because its address is still needed after the row is marked deleted.
  std::optional<TMailboxRecord> doomed = Read(id);
  if (!doomed) return false;
  // Other mailboxes' forward lists are cleaned while the doomed row is still live.
  if (!doomed->address.empty()) removeFromForwardLists(dataPath_, doomed->address);
  {
    // The table is closed at the end of this block, before the messages table is opened.
    TStoreTable table(dataPath_, kDirecTable);
    // The row is sought again in a fresh table; if another edit deleted it in between, the call
    // returns false and waiting mail is left alone.
    if (!seekLive(table, id)) return false;
    table.LockCurrent();
    table.MarkDeleted();
    table.FlushAndUnlock();
  }
  // The address read before deletion selects the waiting messages to mark deleted.
  dropWaitingMail(dataPath_, doomed->address);
  return true;
}

bool TDirectory::RegisterDomain(std::string_view domain) const {
  TStoreTable table(dataPath_, kDomainTable);
  return registerDomain(table, domain);
}

bool TDirectory::DomainIsMx(std::string_view domain) const {
  TStoreTable table(dataPath_, kDomainTable);
  // Asking about an unregistered domain registers it with isMx false, so the answer is false and
  // the domain now exists.
  seekRegistered(table, domain);
  return ReadDomainRow(table).isMx;
}

void TDirectory::SetDomainIsMx(std::string_view domain, bool isMx) const {
  TStoreTable table(dataPath_, kDomainTable);
  seekRegistered(table, domain);
  // The lock applies to the record that seekRegistered left current.
  table.LockCurrent();
  table.SetInteger(col::domain::kIsMx, isMx ? 1 : 0);
  table.FlushAndUnlock();
}

}  // namespace qp
