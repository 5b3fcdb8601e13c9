// The walk over the outgoing queue and the delivery of one record.
#include "server/outbound/OutboundDelivery.h"

#include <algorithm>
#include <map>

#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "inet/MXResolver.h"
#include "platform/AsciiText.h"
#include "base/ErrorLog.h"
#include "server/host/ServerControl.h"
#include "server/outbound/FailureNotice.h"
#include "server/outbound/OutboundError.h"
#include "server/outbound/OutboundMessage.h"
#include "server/outbound/OutboundSmtp.h"
#include "server/outbound/ScopedFile.h"
#include "store/RecLines.h"
#include "store/StoreColumns.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

constexpr const char* kSection = "ISP";
constexpr int kLookupSeconds = 60;

// A stop of the schedule server (or of everything) ends the pass between
// two sessions; the one under way has its waits ended by the same request.
bool PassStopped() { return StopAll.load() || ScheduleStopRequest.load(); }

struct TDomainGroup {
  std::string domain;
  std::vector<TmsMailAddress*> items;
};

// Walks Recipients, CC, BCC: addresses without "@" become "Bad Address".
std::vector<TDomainGroup> GroupByDomain(TmsMessage& message) {
  WriteLog(kLogISP, "Grouping by domain name");
  std::vector<TDomainGroup> groups;
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()}) {
    for (int i = 0; i < list->Count(); ++i) {
      TmsMailAddress& item = (*list)[i];
      const std::size_t at = item.Address().find('@');
      if (at == std::string::npos) {
        item.SetStatus(std::string(kStatusBadAddress));
        continue;
      }
      const std::string domain = item.Address().substr(at + 1);
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const TDomainGroup& g) { return AsciiIEquals(g.domain, domain); });
      if (group == groups.end()) group = groups.insert(groups.end(), TDomainGroup{domain, {}});
      group->items.push_back(&item);
    }
  }
  return groups;
}

void SetStatus(const TDomainGroup& group, std::string_view status) {
  for (TmsMailAddress* item : group.items) item->SetStatus(std::string(status));
}

// The hosts of the domains met in one pass: a domain's exchangers are
// looked up once per pass.
class THostCache {
 public:
  explicit THostCache(std::string nameServer) : nameServer_(std::move(nameServer)) {}
  const std::vector<TMXRec>& Hosts(const std::string& domain, bool& implicit) {
    const std::string key = AsciiLower(domain);
    auto found = known_.find(key);
    if (found == known_.end()) {
      Entry entry;
      entry.hosts = OutboundHosts(domain, nameServer_, entry.implicit);
      found = known_.emplace(key, std::move(entry)).first;
    }
    implicit = found->second.implicit;
    return found->second.hosts;
  }

 private:
  struct Entry {
    std::vector<TMXRec> hosts;
    bool implicit = false;
  };
  std::string nameServer_;
  std::map<std::string, Entry> known_;
};

// One SMTP session for one group; raises the errors of the failure table.
void SendGroup(const TDomainGroup& group, THostCache& hostCache, int connectTimeout, TmsMessage& message,
               const TOutboundRecord& record) {
  WriteLog(kLogISP, "Sending mail for domain: " + group.domain);
  bool implicit = false;
  const std::vector<TMXRec>& hosts = hostCache.Hosts(group.domain, implicit);
  TOutboundSmtp session(connectTimeout);
  try {
    session.Connect(hosts, group.domain);
  } catch (const eISPError&) {
    // A domain without exchangers that takes no mail itself is as one that
    // names no server at all.
    if (!implicit) throw;
    session.Connect({}, group.domain);
  }
  try {
    session.Open(message.Sender().Address());
    bool accepted = false;
    for (TmsMailAddress* item : group.items) {
      if (session.Recipient(item->Address())) {
        item->SetStatus(std::string(kStatusSent));
        accepted = true;
      } else {
        item->SetStatus(std::string(kStatusBadAddress));
        StoreFailureNotice(record, RefusedRecipientNotice(item->Address(), record));
      }
    }
    if (!accepted) {
      session.Quit();
      return;
    }
    const TScopedFile file(ComposeForSending(message));
    session.Data(file.name());
    WriteLog(kLogISP, "Message sent");
  } catch (const eISPError&) {
    session.Close();  // the caller decides by the error's class
    throw;
  } catch (...) {
    // The session broke before the message was taken, or the server
    // deferred it: the recipients the server had accepted have not
    // received it and wait for the next pass.
    for (TmsMailAddress* item : group.items)
      if (item->Status() == kStatusSent) item->SetStatus(std::string(kStatusReady));
    session.Close();
    throw;
  }
}

// Handles the failure of one group; false when the record's remaining
// groups are to be skipped.
bool HandleGroupFailure(const TDomainGroup& group, const std::string& text, const TOutboundRecord& record) {
  switch (ClassOfIspError(text)) {
    case TIspErrorClass::System:
      WriteLog(kLogISP, text);
      return false;
    case TIspErrorClass::None:
      StoreFailureNotice(record, WholeMessageNotice(text, record));
      return true;
    default:
      SetStatus(group, kStatusFailed);
      StoreFailureNotice(record, WholeMessageNotice(text, record));
      return true;
  }
}

void SendGroups(std::vector<TDomainGroup>& groups, THostCache& hostCache, int connectTimeout, TmsMessage& message,
                const TOutboundRecord& record) {
  for (const TDomainGroup& group : groups) {
    if (PassStopped()) return;
    try {
      SendGroup(group, hostCache, connectTimeout, message, record);
    } catch (const eISPError& e) {
      // A lookup or session cut short by a stop says nothing of the domain:
      // its recipients wait for the next pass.
      if (PassStopped()) {
        WriteLog(kLogISP, e.what());
        return;
      }
      if (!HandleGroupFailure(group, e.what(), record)) return;
    } catch (const ETransientRefusal& e) {
      // The group's recipients are Ready again; the other groups go on.
      WriteLog(kLogISP, e.what());
    } catch (const std::exception& e) {
      WriteLog(kLogISP, e.what());
      return;
    }
  }
}

// One walk over the outgoing queue, with the tables it keeps open and what
// it looked up (senders, exchangers, the settings it reads once).  A
// record's new recipient lines reach the table file at once (a killed
// process loses none) and the disk every kFlushEvery records and at the
// end of the walk: after a power loss at most those records' messages
// would be sent once more, never lost.
class TOutboundPass {
 public:
  static constexpr int kFlushEvery = 100;

  TOutboundPass(const std::string& dataPath, TStoreTable& messages)
      : dataPath_(dataPath),
        messages_(messages),
        senders_(dataPath),
        hostCache_(RegReadString(kSection, "Name Server IP", kDefaultNameServer)),
        connectTimeout_(RegReadInteger(kSection, "ISP SMTP TIMEOUT", 120)) {}
  ~TOutboundPass() {
    try {
      messages_.Flush();
    } catch (const std::exception&) {
      LogCaught(kLogISP, "Writing the outgoing queue to disk");
    }
  }
  TOutboundPass(const TOutboundPass&) = delete;
  TOutboundPass& operator=(const TOutboundPass&) = delete;

  void Deliver();

 private:
  void WriteRecipientLines(TmsMessage& message);
  void EndRecord();
  void Written();

  const std::string& dataPath_;
  TStoreTable& messages_;
  TSenderDirectory senders_;
  THostCache hostCache_;
  int connectTimeout_;
  int unflushed_ = 0;
};

void TOutboundPass::Deliver() {
  const TOutboundRecord record = ReadOutboundRecord(messages_);
  TmsMessage message;
  BuildOutboundMessage(record, dataPath_, senders_, message);  // its errors end the walk
  if (message.Recipients().Count() + message.CC().Count() + message.BCC().Count() == 0) return;
  try {
    std::vector<TDomainGroup> groups = GroupByDomain(message);
    SendGroups(groups, hostCache_, connectTimeout_, message, record);
    WriteRecipientLines(message);
  } catch (const std::exception& e) {
    WriteLog(kLogISP, e.what());
    messages_.ReleaseLocks();
    EndRecord();
  }
}

// TOREC again from the record as it stands now, under its lock: the local
// and fax lines as they are (local delivery may have marked them
// meanwhile), then this pass's Internet lines.
void TOutboundPass::WriteRecipientLines(TmsMessage& message) {
  messages_.LockCurrent();
  std::vector<std::string> lines;
  for (const std::string& line : messages_.MemoLines(col::msg::kToRec))
    if (line.find(kLocalMark) != std::string::npos || line.find(kFaxMark) != std::string::npos)
      lines.push_back(line);
  for (TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()})
    for (int i = 0; i < list->Count(); ++i) lines.push_back(BuildRecLine((*list)[i]));
  const bool waiting = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(kReadyMark) != std::string::npos;
  });
  messages_.SetText(col::msg::kToRec, JoinMemoLinesCr(lines));
  if (!waiting) messages_.SetInteger(col::msg::kStatus, 0);
  Written();
}

void TOutboundPass::EndRecord() {
  messages_.LockCurrent();
  messages_.SetInteger(col::msg::kStatus, 0);
  Written();
}

void TOutboundPass::Written() {
  messages_.Unlock();
  if (++unflushed_ < kFlushEvery) return;
  messages_.Flush();
  unflushed_ = 0;
}

std::vector<long> QueuedIds(TStoreTable& messages) {
  std::vector<long> ids;
  messages.SelectTag(kTagMailOut);
  for (bool on = messages.First(); on; on = messages.Next()) ids.push_back(messages.Integer(col::msg::kId));
  return ids;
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
  bool answered = true;
  try {
    GetMXRecords(domain, hosts, nameServer, kLookupSeconds, &ScheduleStopRequest);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (text.find("Winsock") != std::string::npos)
      throw eISPError(std::string(kTransientDomain) + "domain name server " + nameServer + "-" + text);
    // Other lookup errors: the hosts found so far stay.
    LogCaught(kLogISP, "MX lookup of " + domain);
    answered = false;
  }
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const TMXRec& a, const TMXRec& b) { return a.Preference < b.Preference; });
  const bool nullMx = std::any_of(hosts.begin(), hosts.end(), [](const TMXRec& h) {
    return h.Exchange.empty() || h.Exchange == ".";
  });
  if (nullMx)
    throw eISPError(std::string(kFatalDomain) + "domain name " + domain + " accepts no mail (null MX).");
  // A domain without exchangers takes its mail itself.
  if (hosts.empty() && answered) {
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
  const std::vector<long> ids = QueuedIds(*messages);
  messages->SelectTag(kTagMessageId);
  TOutboundPass pass(dataPath, *messages);
  for (long id : ids) {
    if (PassStopped()) {
      WriteLog(kLogISP, "Received a request to stop while sending mail; the rest stays queued.");
      break;
    }
    if (!messages->Seek(std::to_string(id))) continue;
    pass.Deliver();
  }
}

}  // namespace qp
