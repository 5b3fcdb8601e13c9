// The walk over the outgoing queue and the delivery of one record.
#include "server/outbound/OutboundDelivery.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>

#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "inet/MXResolver.h"
#include "platform/AsciiText.h"
#include "base/ErrorLog.h"
#include "server/host/ServerControl.h"
#include "server/outbound/FailureNotice.h"
#include "server/outbound/OpenedAhead.h"
#include "server/outbound/OutboundError.h"
#include "server/outbound/OutboundMessage.h"
#include "server/outbound/OutboundRecordReader.h"
#include "server/outbound/OutboundRecordWriter.h"
#include "server/outbound/OutboundSmtp.h"
#include "store/RecLines.h"
#include "store/StoreColumns.h"
#include "store/StoreDate.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

constexpr const char* kSection = "ISP";
constexpr int kLookupSeconds = 60;
// A message whose recipients have waited this long since it was queued is
// given up at its next temporary failure (Postfix's default queue
// lifetime).
constexpr int kQueueLifetimeDays = 5;
constexpr std::time_t kQueueLifetimeSeconds = kQueueLifetimeDays * 24 * 60 * 60;
// How long the servers of finished sessions are given to close after their
// QUIT before a host that refused the connection opened ahead is connected
// to again.
constexpr std::chrono::seconds kEndWait{5};

// A stop of the schedule server (or of everything) ends the pass between
// two sessions; the one under way has its waits ended by the same request.
bool PassStopped() { return StopAll.load() || ScheduleStopRequest.load(); }

struct TDomainGroup {
  std::string domain;
  std::vector<TmsMailAddress*> items;
};

// The domain of an address: the text after its first "@".  A final dot
// only says the name is complete: "Example.TEST." and "example.test" are
// one domain.  None without "@".
std::optional<std::string> DomainOf(const std::string& address) {
  const std::size_t at = address.find('@');
  if (at == std::string::npos) return std::nullopt;
  return StripTrailingDot(address.substr(at + 1));
}

// Walks Recipients, CC, BCC: addresses without "@" become "Bad Address".
std::vector<TDomainGroup> GroupByDomain(TmsMessage& message) {
  WriteLog(kLogISP, "Grouping by domain name");
  std::vector<TDomainGroup> groups;
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()}) {
    for (int i = 0; i < list->Count(); ++i) {
      TmsMailAddress& item = (*list)[i];
      const std::optional<std::string> domain = DomainOf(item.Address());
      if (!domain) {
        item.SetStatus(std::string(kStatusBadAddress));
        continue;
      }
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const TDomainGroup& g) { return AsciiIEquals(g.domain, *domain); });
      if (group == groups.end()) group = groups.insert(groups.end(), TDomainGroup{*domain, {}});
      group->items.push_back(&item);
    }
  }
  return groups;
}

// The domain of the message's first group, as GroupByDomain will find it;
// empty when it has none.
std::string FirstDomain(TmsMessage& message) {
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()}) {
    for (int i = 0; i < list->Count(); ++i)
      if (std::optional<std::string> domain = DomainOf((*list)[i].Address())) return *domain;
  }
  return {};
}

void SetStatus(const TDomainGroup& group, std::string_view status) {
  for (TmsMailAddress* item : group.items) item->SetStatus(std::string(status));
}

// A name server that did not answer at all (as opposed to one that
// answered with a failure).
class ENameServerSilent : public eISPError {
 public:
  using eISPError::eISPError;
};

// What one pass learns of the hosts: a domain's exchangers (or the failure
// of their lookup) and each exchanger's address are looked up once per
// pass, a name server that did not answer is not asked again in the pass,
// and a host that failed to connect or to greet is not tried again in the
// pass.
class THostCache {
 public:
  explicit THostCache(std::string nameServer) : nameServer_(std::move(nameServer)) {}
  const std::vector<TMXRec>& Hosts(const std::string& domain, bool& implicit) {
    const std::string key = AsciiLower(domain);
    auto found = known_.find(key);
    if (found == known_.end()) found = known_.emplace(key, LookUp(domain)).first;
    if (found->second.failure) throw *found->second.failure;
    implicit = found->second.implicit;
    return found->second.hosts;
  }
  TPassHosts& Exchangers() { return exchangers_; }
  // The hosts of domain as looked up earlier in the pass; none when it was
  // not, or its lookup failed.
  const std::vector<TMXRec>* Known(const std::string& domain) const {
    auto found = known_.find(AsciiLower(domain));
    if (found == known_.end() || found->second.failure) return nullptr;
    return &found->second.hosts;
  }

 private:
  struct Entry {
    std::vector<TMXRec> hosts;
    bool implicit = false;
    std::optional<eISPError> failure;  // the lookup's error, raised again for each group
  };
  Entry LookUp(const std::string& domain) {
    Entry entry;
    if (silentFailure_) {
      WriteLog(kLogISP, "Name server " + nameServer_ + " did not answer earlier in this pass: " + domain +
                            " not looked up.");
      entry.failure = silentFailure_;
      return entry;
    }
    try {
      entry.hosts = OutboundHosts(domain, nameServer_, entry.implicit);
    } catch (const ENameServerSilent& e) {
      entry.failure = silentFailure_ = e;
    } catch (const eISPError& e) {
      entry.failure = e;
    }
    return entry;
  }
  std::string nameServer_;
  std::map<std::string, Entry> known_;
  std::optional<eISPError> silentFailure_;  // the error of a name server that did not answer
  TPassHosts exchangers_;
};

// True once the record has waited its queue lifetime.  A date that cannot
// be read gives no age: such a record is kept, and the log says why.
bool Expired(const TOutboundRecord& record) {
  std::time_t received = 0;
  if (!StoreDateTime(record.received, received)) {
    WriteLog(kLogISP, "Message " + std::to_string(record.id) + " has no readable date of receipt (\"" +
                          record.received + "\"): it is kept however long it waits.");
    return false;
  }
  return std::time(nullptr) - received >= kQueueLifetimeSeconds;
}

std::vector<std::string> AddressesOf(const std::vector<TmsMailAddress*>& items) {
  std::vector<std::string> addresses;
  for (const TmsMailAddress* item : items) addresses.push_back(item->Address());
  return addresses;
}

// True when no recipient of the record has the message: none of this pass
// was accepted, and no line of the record (local, fax, or one sent in an
// earlier pass) is "Sent".
bool NoneReceived(TmsMessage& message, const TOutboundRecord& record) {
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()})
    for (int i = 0; i < list->Count(); ++i)
      if ((*list)[i].Status() == kStatusSent) return false;
  for (const std::string& line : record.torec) {
    TRecInfo info;
    if (ParseRecLine(line, info) == 0 && info.Status == kStatusSent) return false;
  }
  return true;
}

// The failures of the pass go to the sender in one notice, once every
// group of the record has had its turn: only then is it known whether any
// recipient received the message.  A notice that cannot be stored (a full
// disk), or that the pass does not try to store since the store cannot be
// written (halted), would be lost with the outcome: the recipients that
// failed in this pass wait instead, and the pass that fails them again
// tells the sender.
void StoreFailureReport(const TFailureReport& report, TmsMessage& message, const TOutboundRecord& record,
                        bool halted) {
  if (report.Empty()) return;
  if (!halted &&
      StoreFailureNotice(record, FailureNoticeBody(report, kQueueLifetimeDays, NoneReceived(message, record), record)))
    return;
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()})
    for (int i = 0; i < list->Count(); ++i)
      if ((*list)[i].Status() != kStatusSent) (*list)[i].SetStatus(std::string(kStatusReady));
  WriteLog(kLogISP, "Message " + std::to_string(record.id) +
                        ": the recipients that failed wait for the next pass, since their failure notice was not stored.");
}

std::string GiveUpText(const std::string& text) {
  return text + " (not delivered within " + std::to_string(kQueueLifetimeDays) + " days: given up)";
}

// A temporary failure of the group: its recipients that were waiting (or
// accepted for a message that was then not taken) wait for the next pass
// with no notice; once the message has waited its lifetime they end
// "Failed", named in the notice.  Refused recipients stay as
// they are.  True when the message was given up.
bool Defer(const TDomainGroup& group, const std::string& text, const TOutboundRecord& record,
           TFailureReport& report) {
  std::vector<TmsMailAddress*> waiting;
  for (TmsMailAddress* item : group.items)
    if (item->Status() == kStatusReady || item->Status() == kStatusSent) waiting.push_back(item);
  for (TmsMailAddress* item : waiting) item->SetStatus(std::string(kStatusReady));
  if (waiting.empty()) return false;
  if (!Expired(record)) {
    WriteLog(kLogISP, "Temporary failure for domain " + group.domain + ", recipients kept for the next pass: " + text);
    return false;
  }
  WriteLog(kLogISP, "Message " + std::to_string(record.id) + " given up for domain " + group.domain + " after " +
                        std::to_string(kQueueLifetimeDays) + " days: " + text);
  for (TmsMailAddress* item : waiting) item->SetStatus(std::string(kStatusFailed));
  report.groups.push_back({GiveUpText(text), AddressesOf(waiting)});
  return true;
}

// A 4xx reply to one RCPT: the address waits for the next pass, or ends
// "Failed" with the reply in the notice once the message has waited its
// lifetime.
void DeferRecipient(TmsMailAddress& item, const std::string& reply, const TOutboundRecord& record,
                    TFailureReport& report) {
  if (!Expired(record)) {
    WriteLog(kLogISP, item.Address() + " deferred, kept for the next pass: " + reply);
    return;
  }
  WriteLog(kLogISP, "Message " + std::to_string(record.id) + " given up for " + item.Address() + " after " +
                        std::to_string(kQueueLifetimeDays) + " days: " + reply);
  item.SetStatus(std::string(kStatusFailed));
  report.givenUp.push_back({item.Address(), reply});
}

// A failure of one exchanger before it took the message that the next one
// may not share: a 4xx reply, or a session that broke (lost, timed out, a
// reply that is none).
bool TemporaryBeforeData(const std::exception& e) {
  if (const auto* refusal = dynamic_cast<const eISPError*>(&e))
    return refusal->Class() == TIspErrorClass::TransientMessage || refusal->Class() == TIspErrorClass::TransientDomain;
  return dynamic_cast<const ESocketError*>(&e) != nullptr;
}

// What one exchanger made of the group's waiting recipients.
enum class TExchangerResult { Done, Temporary };

// The dialogue with the exchanger session is connected to, for the
// group's recipients still "Ready".  Temporary (with why) when it failed
// temporarily before it took the message: those recipients are "Ready"
// again for the next exchanger.  Raises the errors of the failure table
// otherwise.
TExchangerResult SendToExchanger(TOutboundSmtp& session, const TDomainGroup& group, const TPreparedRecord& prepared,
                                 std::string& why, TFailureReport& report) {
  TmsMessage& message = *prepared.message;
  const TOutboundRecord& record = prepared.record;
  std::vector<std::pair<TmsMailAddress*, std::string>> deferred;  // with the server's reply
  try {
    // A message that names no sender goes out from the envelope sender it
    // came with; one from the null sender goes out from the null sender.
    const std::string& sender = message.Sender().Address();
    session.Open(record.nullSender ? std::string() : sender.empty() ? record.returnPath : sender);
    bool accepted = false;
    for (TmsMailAddress* item : group.items) {
      if (item->Status() != kStatusReady) continue;
      switch (session.Recipient(StripTrailingDot(item->Address()))) {
        case TRecipientReply::Accepted:
          item->SetStatus(std::string(kStatusSent));
          accepted = true;
          break;
        case TRecipientReply::Deferred:
          deferred.emplace_back(item, session.LastReply());
          break;
        case TRecipientReply::Refused:
          item->SetStatus(std::string(kStatusBadAddress));
          WriteLog(kLogISP, "Message " + std::to_string(record.id) + ": " + item->Address() + " not accepted by " +
                                session.Host() + ": " + session.LastReply());
          report.refused.push_back({item->Address(), session.LastReply()});
          break;
      }
    }
    if (!accepted) {
      session.Quit();
      if (deferred.empty()) return TExchangerResult::Done;
      why = "Temporary refusal from " + session.Host() + ":" + deferred.back().second;
      WriteLog(kLogISP, session.Host() + " deferred every recipient, next exchanger: " + deferred.back().second);
      return TExchangerResult::Temporary;
    }
    for (const auto& [item, reply] : deferred) DeferRecipient(*item, reply, record, report);
    session.Data(prepared.Composed());
    WriteLog(kLogISP, "Message sent");
    return TExchangerResult::Done;
  } catch (const std::exception& e) {
    // The session broke before the message was taken, or the server
    // deferred it: the recipients the server had accepted have not
    // received it.
    for (TmsMailAddress* item : group.items)
      if (item->Status() == kStatusSent) item->SetStatus(std::string(kStatusReady));
    session.Close();
    if (!session.DataStarted() && TemporaryBeforeData(e)) {
      // The reason the group waits, should no exchanger take it: a
      // temporary refusal by its own words, any other failure whole.
      const auto* refusal = dynamic_cast<const eISPError*>(&e);
      why = refusal && refusal->Class() == TIspErrorClass::TransientMessage ? refusal->Detail() : e.what();
      WriteLog(kLogISP, "Temporary failure at " + session.Host() + ", next exchanger: " + e.what());
      return TExchangerResult::Temporary;
    }
    throw;
  }
}

// The group's sessions: each exchanger by preference, at most once, until
// one takes the message or refuses it for good; raises the errors of the
// failure table.  When every exchanger failed temporarily the recipients
// wait (a transient error).
void SendGroup(const TDomainGroup& group, THostCache& hostCache, int connectTimeout, const TPreparedRecord& prepared,
               const TSessionHooks& hooks, TFailureReport& report) {
  WriteLog(kLogISP, "Sending mail for domain: " + group.domain);
  bool implicit = false;
  const std::vector<TMXRec>& hosts = hostCache.Hosts(group.domain, implicit);
  std::string why;  // the last exchanger's temporary failure
  for (std::size_t next = 0; next < hosts.size() || (next == 0 && hosts.empty());) {
    TOutboundSmtp session(connectTimeout, hooks);
    try {
      next = session.Connect(hosts, group.domain, hostCache.Exchangers(), next) + 1;
    } catch (const eISPError& e) {
      // The exchangers left did not connect: an earlier one's temporary
      // failure is the group's.
      if (!why.empty() && e.Class() == TIspErrorClass::System) break;
      // A domain without exchangers whose own name has no address is as one
      // that names no server at all; one that did not answer may later.
      if (!implicit || !session.HostNotFound()) throw;
      session.Connect({}, group.domain, hostCache.Exchangers());
    }
    if (SendToExchanger(session, group, prepared, why, report) == TExchangerResult::Done) return;
  }
  throw eISPError(TIspErrorClass::TransientMessage, why);
}

// Handles the failure of one group; false when the record's remaining
// groups are to be skipped.
bool HandleGroupFailure(const TDomainGroup& group, const eISPError& failure, const TOutboundRecord& record,
                        TFailureReport& report) {
  const std::string text = failure.what();
  switch (failure.Class()) {
    case TIspErrorClass::System:
      // No exchanger could be reached: the record's other domains wait too,
      // unless the message has waited its lifetime.
      WriteLog(kLogISP, text);
      return Defer(group, text, record, report);
    case TIspErrorClass::TransientDomain:
    case TIspErrorClass::TransientMessage:
      Defer(group, text, record, report);
      return true;
    case TIspErrorClass::FatalDomain:
    case TIspErrorClass::FatalMessage: {
      // A recipient refused at RCPT is named in the notice with its own
      // reply already.
      std::vector<std::string> failed;
      for (const TmsMailAddress* item : group.items) {
        if (item->Status() == kStatusBadAddress) continue;
        WriteLog(kLogISP, "Message " + std::to_string(record.id) + ": " + item->Address() + " failed: " + text);
        failed.push_back(item->Address());
      }
      SetStatus(group, kStatusFailed);
      if (!failed.empty()) report.groups.push_back({text, failed});
      return true;
    }
  }
  return true;
}

void SendGroups(std::vector<TDomainGroup>& groups, THostCache& hostCache, int connectTimeout,
                const TPreparedRecord& prepared, const TSessionHooks& hooks, TFailureReport& report) {
  const TOutboundRecord& record = prepared.record;
  for (const TDomainGroup& group : groups) {
    if (PassStopped()) return;
    try {
      SendGroup(group, hostCache, connectTimeout, prepared, hooks, report);
    } catch (const eISPError& e) {
      // A lookup or session cut short by a stop says nothing of the domain:
      // its recipients wait for the next pass.
      if (PassStopped()) {
        WriteLog(kLogISP, e.what());
        return;
      }
      if (!HandleGroupFailure(group, e, record, report)) return;
    } catch (const EPassHalted& e) {
      // Nothing of the record's is sent from here on: its recipients wait.
      WriteLog(kLogISP, "Message " + std::to_string(record.id) + " for domain " + group.domain + " not sent: " +
                            e.what());
      return;
    } catch (const ETransientRefusal& e) {
      // The server deferred the message; the other groups go on.
      Defer(group, e.what(), record, report);
    } catch (const ETimedOutError& e) {
      // A server that stalled is passed over for the rest of the pass; the
      // other domains go on.
      WriteLog(kLogISP, e.what());
      if (PassStopped()) return;
      Defer(group, e.what(), record, report);
    } catch (const std::exception& e) {
      // The session broke (connection lost): the record's other domains
      // wait for the next pass too.  One cut short by a stop is no failure
      // of the domain, however long the message has waited.
      WriteLog(kLogISP, e.what());
      if (PassStopped()) return;
      if (!Defer(group, e.what(), record, report)) return;
    }
  }
}

// The record's Internet recipient lines the pass handled: one per item of
// Recipients, then CC, then BCC, as it waited and with its new status.
std::vector<TRecipientOutcome> InternetLines(TmsMessage& message) {
  std::vector<TRecipientOutcome> lines;
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()}) {
    for (int i = 0; i < list->Count(); ++i) {
      const TmsMailAddress& item = (*list)[i];
      lines.push_back({MakeRecipientLine(item.Name(), item.SndType(), item.Org(), kStatusReady, item.MailSystem(),
                                         item.Address(), item.LocalOK()),
                       BuildRecLine(item)});
    }
  }
  return lines;
}

// One walk over the outgoing queue, with the tables it keeps open and what
// it looked up (senders, exchangers, the settings it reads once).  The
// records come read and their messages built from the reader; one whose
// recipient lines changed since is prepared again here.  A
// record's outcome goes to the record writer once the next session has
// sent MAIL (before the next record's own outcome when that record had no
// session, and at the end of the walk), so that it is written while the
// next session waits for the network and the walk's reads do not wait for
// its lock: a killed process loses at most the one record whose sessions
// ended last, and its message is sent once more.  The writer also says
// each finished session's QUIT.  Once a session has sent MAIL, the
// connection of the next session is asked for, and made and greeted ahead
// by a thread of its own (TOpenedAhead).
class TOutboundPass {
 public:
  TOutboundPass(const std::string& dataPath, TStoreTable& messages, TOutboundRecordReader& reader)
      : dataPath_(dataPath),
        messages_(messages),
        reader_(reader),
        senders_(dataPath),
        hostCache_(RegReadString(kSection, "Name Server IP", kDefaultNameServer)),
        connectTimeout_(RegReadInteger(kSection, "ISP SMTP TIMEOUT", 120)),
        writer_(dataPath) {}
  ~TOutboundPass() { HandOver(); }
  TOutboundPass(const TOutboundPass&) = delete;
  TOutboundPass& operator=(const TOutboundPass&) = delete;

  // Handles the record the walk's cursor stands on, read ahead as prepared.
  void Deliver(TPreparedRecord prepared);
  // True once the outcome of a record could not be written: the walk ends.
  bool Halted() const { return writer_.Failed(); }

 private:
  TPreparedRecord Current(TPreparedRecord prepared);
  // The outcome of the record before, to the writer.
  void HandOver() {
    for (TRecordOutcome& outcome : unwritten_) writer_.Write(std::move(outcome));
    unwritten_.clear();
  }
  // Opens the connection of the session after the one for domain, to the
  // host it will try first, when the pass knows that host's address.
  void OpenNext(const std::string& domain);
  // The domain of the session after the one for domain: the record's next
  // group, or the first of the next record read ahead; empty when none.
  std::string NextDomain(const std::string& domain);

  const std::string& dataPath_;
  TStoreTable& messages_;
  TOutboundRecordReader& reader_;
  TSenderDirectory senders_;
  THostCache hostCache_;
  int connectTimeout_;
  TOutboundRecordWriter writer_;
  TOpenedAhead ahead_{[this](platform::UniqueFd fd, bool sayQuit) { writer_.CloseLater(std::move(fd), sayQuit); }};
  // A message's text goes out only once the record before it is in the
  // table file: a kill during the session then sends at most that one
  // message again.
  const TSessionHooks hooks_{
      .quitLater = [this](platform::UniqueFd fd) { writer_.CloseLater(std::move(fd), true); },
      .afterMail =
          [this](const std::string& domain) {
            HandOver();
            reader_.Refill();
            OpenNext(domain);
          },
      .beforeData =
          [this] {
            ahead_.Greet();
            HandOver();
            writer_.WaitWritten();
            if (writer_.Failed())
              throw EPassHalted("the outcome of a message before it could not be written; it waits for the next pass.");
          },
      .duringData = [this](const std::string& domain) { OpenNext(domain); },
      .afterQuit = [this] { ahead_.Greet(); },
      .takeOpened = [this](const std::string& host, const std::string& address) { return ahead_.Take(host, address); },
      .quitFinished = [this] { writer_.QuitWaiting(); },
      .endFinished = [this](const std::string& address) { writer_.EndWaiting(address, kEndWait); }};
  // The domains of the record's groups, in their order.
  std::vector<std::string> domains_;
  // The outcome of the record before while its successor's session runs:
  // none or one.  (A vector, not an optional: GCC 12 takes the vector
  // inside an optional for uninitialised when it inlines the destructor.)
  std::vector<TRecordOutcome> unwritten_;
};

// The record as it stands now: the one read ahead, or read again when its
// recipient lines changed after it was read (local delivery marked some,
// or another pass took it).
TPreparedRecord TOutboundPass::Current(TPreparedRecord prepared) {
  if (!prepared.gone && messages_.MemoLines(col::msg::kToRec) == prepared.record.torec) return prepared;
  return PrepareRecord(prepared.queued, messages_, dataPath_, senders_);
}

void TOutboundPass::Deliver(TPreparedRecord readAhead) {
  const TPreparedRecord prepared = Current(std::move(readAhead));
  if (prepared.recipientsBuilt) WriteLog(kLogISP, "Building recipient list.");
  if (prepared.buildError) std::rethrow_exception(prepared.buildError);  // it ends the walk
  const TOutboundRecord& record = prepared.record;
  TmsMessage& message = *prepared.message;
  if (message.Recipients().Count() + message.CC().Count() + message.BCC().Count() == 0) return;
  TRecordOutcome outcome;
  outcome.id = record.id;
  outcome.recNo = messages_.RecNo();
  TFailureReport report;
  try {
    std::vector<TDomainGroup> groups = GroupByDomain(message);
    domains_.clear();
    for (const TDomainGroup& group : groups) domains_.push_back(group.domain);
    SendGroups(groups, hostCache_, connectTimeout_, prepared, hooks_, report);
  } catch (const std::exception&) {
    // Each recipient keeps the outcome it has reached; the record leaves
    // the queue only once none of them waits.
    LogCaught(kLogISP, "Sending message " + std::to_string(record.id));
  }
  // The notice waits for the outcome before it: once that could not be
  // written the notice is not stored either, so the one message whose
  // outcome was lost is all that goes out again.
  if (!report.Empty()) {
    HandOver();
    writer_.WaitWritten();
  }
  StoreFailureReport(report, message, record, writer_.Failed());
  outcome.internetLines = InternetLines(message);
  HandOver();  // no session of this record got as far as MAIL
  unwritten_.push_back(std::move(outcome));
}

std::string TOutboundPass::NextDomain(const std::string& domain) {
  auto at = std::find_if(domains_.begin(), domains_.end(),
                         [&](const std::string& d) { return AsciiIEquals(d, domain); });
  if (at == domains_.end()) return {};
  if (++at != domains_.end()) return *at;
  std::string next;
  reader_.PeekNext([&](const TPreparedRecord& prepared) {
    if (!prepared.gone && !prepared.buildError && prepared.message) next = FirstDomain(*prepared.message);
  });
  return next;
}

void TOutboundPass::OpenNext(const std::string& domain) {
  if (PassStopped()) return;
  const std::string next = NextDomain(domain);
  if (next.empty()) return;
  const std::vector<TMXRec>* hosts = hostCache_.Known(next);
  if (hosts == nullptr) return;
  TPassHosts& exchangers = hostCache_.Exchangers();
  for (const TMXRec& host : *hosts) {
    const std::string key = AsciiLower(StripTrailingDot(host.Exchange));
    if (exchangers.Unreachable(key)) continue;
    if (exchangers.OneAtATime(key)) return;
    std::string address;
    if (exchangers.KnownAddress(key, address) && !exchangers.ThisServer(address))
      ahead_.Open(key, address, TOutboundSmtp::kSmtpPort);
    return;
  }
}

std::vector<TQueued> QueuedRecords(TStoreTable& messages) {
  std::vector<TQueued> queued;
  messages.SelectTag(kTagMailOut);
  for (bool on = messages.First(); on; on = messages.Next())
    queued.push_back({messages.Integer(col::msg::kId), messages.RecNo()});
  return queued;
}

}  // namespace

std::vector<TMXRec> OutboundHosts(const std::string& domain, const std::string& nameServer, bool& implicit) {
  implicit = false;
  std::vector<TMXRec> hosts;
  if (RegReadInteger(kSection, "ISP Direct MX", 0) == 0) {
    const std::string relay = RegReadString(kSection, "SMTP Host", "mail");
    hosts.push_back({0, relay});
    WriteLog(kLogISP, "Using " + relay + " as a relay");
    return hosts;
  }
  try {
    GetMXRecords(domain, hosts, nameServer, kLookupSeconds, &ScheduleStopRequest);
  } catch (const ENoSuchDomain&) {
    LogCaught(kLogISP, "MX lookup of " + domain);
    throw eISPError(TIspErrorClass::FatalDomain, "domain name " + domain +
                    " not supported by any of its authoritative servers.");
  } catch (const dns::ESocketError& e) {
    LogCaught(kLogISP, "MX lookup of " + domain);
    throw ENameServerSilent(TIspErrorClass::TransientDomain, "domain name server " + nameServer + "-" + e.what());
  } catch (const std::exception& e) {
    // A failure of the name server or a damaged answer: the hosts read
    // before the damage are used, else the domain waits.
    LogCaught(kLogISP, "MX lookup of " + domain);
    if (hosts.empty())
      throw eISPError(TIspErrorClass::TransientDomain, "domain name server " + nameServer + "-" + e.what());
  }
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const TMXRec& a, const TMXRec& b) { return a.Preference < b.Preference; });
  const bool nullMx = std::any_of(hosts.begin(), hosts.end(), [](const TMXRec& h) {
    return h.Exchange.empty() || h.Exchange == ".";
  });
  if (nullMx)
    throw eISPError(TIspErrorClass::FatalDomain, "domain name " + domain + " accepts no mail (null MX).");
  // A domain without exchangers takes its mail itself.
  if (hosts.empty()) {
    hosts.push_back({0, domain});
    implicit = true;
  }
  return hosts;
}

void SendOutgoingMail() {
  const std::string dataPath = GetDataPath();
  std::unique_ptr<TStoreTable> messages;
  try {
    messages = std::make_unique<TStoreTable>(dataPath, kMessagesTable);
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Opening the outgoing queue");
    return;
  }
  WriteLog(kLogISP, "");
  WriteLog(kLogISP, "Starting to check mail to send");
  TOutboundRecordReader reader(dataPath, QueuedRecords(*messages));
  messages->SelectTag(kTagMessageId);
  TOutboundPass pass(dataPath, *messages, reader);
  while (std::optional<TPreparedRecord> prepared = reader.Next()) {
    if (PassStopped()) {
      WriteLog(kLogISP, "Received a request to stop while sending mail; the rest stays queued.");
      break;
    }
    if (pass.Halted()) {
      WriteLog(kLogISP, "The outgoing queue cannot be written: the rest stays queued for the next pass.");
      break;
    }
    if (!GoToRecord(*messages, prepared->queued.id, prepared->queued.recNo)) continue;
    pass.Deliver(std::move(*prepared));
  }
}

}  // namespace qp
