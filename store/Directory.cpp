// Mailbox and domain look-ups and the creation of a mailbox.
#include "store/Directory.h"

#include "base/IdCounters.h"
#include "platform/AsciiText.h"
#include "store/StoreColumns.h"
#include "store/StoreLayout.h"
#include "store/StoreQueries.h"

namespace qp {

namespace {

TMailboxEntry ReadMailbox(const TStoreTable& direc) {
  using namespace col::direc;
  TMailboxEntry entry;
  entry.id = direc.Integer(kId);
  entry.address = direc.Text(kMUserId);
  entry.popLogin = direc.Text(kPopLogin);
  entry.password = direc.Text(kMPassword);
  entry.flag = direc.Text(kFlag);
  entry.isActive = direc.Integer(kIsActive) == 1;
  entry.conAll = direc.Integer(kConAll) == 1;
  return entry;
}

}  // namespace

TDirectory::TDirectory(std::string dataPath) : dataPath_(std::move(dataPath)) {}

TDirectory::~TDirectory() = default;

TStoreTable& TDirectory::Direc() {
  if (!direc_) direc_ = std::make_unique<TStoreTable>(dataPath_, kDirecTable);
  return *direc_;
}

TStoreTable& TDirectory::Domains() {
  if (!domains_) {
    domains_ = std::make_unique<TStoreTable>(dataPath_, kDomainTable);
    domains_->SelectTag(kTagDomName);
  }
  return *domains_;
}

std::optional<TMailboxEntry> TDirectory::FirstMatch(const std::string& query) {
  TStoreTable& direc = Direc();
  direc.Query(query);
  for (bool on = direc.First(); on; on = direc.Next())
    if (!direc.IsDeleted()) return ReadMailbox(direc);
  return std::nullopt;
}

std::optional<TMailboxEntry> TDirectory::FindByAddress(std::string_view address) {
  return FirstMatch(SmtpRecipientQuery(address));
}

std::optional<TMailboxEntry> TDirectory::FindByPopLogin(std::string_view login) {
  return FirstMatch(PopLoginQuery(login));
}

void TDirectory::SetPassword(long id, std::string_view password) {
  TStoreTable& direc = Direc();
  direc.Query(MailboxByIdQuery(id));
  for (bool on = direc.First(); on; on = direc.Next()) {
    if (direc.IsDeleted()) continue;
    direc.LockCurrent();
    try {
      direc.SetText(col::direc::kMPassword, password);
      direc.FlushAndUnlock();
    } catch (...) {
      direc.ReleaseLocks();
      throw;
    }
    return;
  }
  throw EStoreError("Mailbox " + std::to_string(id) + " is gone");
}

std::optional<TDomainEntry> TDirectory::FindDomain(std::string_view domain) {
  TStoreTable& domains = Domains();
  if (!domains.Seek(DomainSeekKey(domain))) return std::nullopt;
  TDomainEntry entry;
  entry.name = domains.Text(col::domain::kDomName);
  entry.isMx = domains.Integer(col::domain::kIsMx) == 1;
  return entry;
}

std::optional<TMailboxEntry> TDirectory::CreateMailbox(const TNewMailbox& mailbox) {
  // A new login never reaches a mailbox that exists: not by its address,
  // and not by a login that an inactive mailbox holds either.
  if (FindByAddress(mailbox.address)) return std::nullopt;
  if (FirstMatch(PopLoginTakenQuery(mailbox.popLogin))) return std::nullopt;
  if (!FindDomain(mailbox.domain)) {
    TStoreTable& domains = Domains();
    domains.StartAppend();
    domains.SetText(col::domain::kDomName, mailbox.domain);
    domains.SetInteger(col::domain::kIsMx, 0);
    domains.Append();
  }
  const int id = NextCounterID(dataPath_, kDirecCounter);
  if (id == 0) throw EStoreError("No mailbox identifier could be taken");
  using namespace col::direc;
  TStoreTable& direc = Direc();
  direc.StartAppend();
  direc.SetText(kPopLogin, AsciiLower(mailbox.popLogin));
  direc.SetText(kMUserId, mailbox.address);
  direc.SetInteger(kId, id);
  direc.SetInteger(kIsActive, 1);
  direc.SetInteger(kLocalOk, 1);
  direc.SetInteger(kConAll, mailbox.retrieveMail ? 1 : 0);
  if (!mailbox.retrieveMail) direc.SetText(kFlag, kGroupMailboxFlag);
  direc.SetText(kMPassword, mailbox.password);
  direc.Append();
  return ReadMailbox(direc);
}

}  // namespace qp
