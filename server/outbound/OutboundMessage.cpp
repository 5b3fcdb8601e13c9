// Rebuilding a queued record's message for sending.
#include "server/outbound/OutboundMessage.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>

#include "base/GeneralRoutines.h"
#include "base/Settings.h"
#include "mail/FileData.h"
#include "mail/HeaderFolding.h"
#include "mail/MailText.h"
#include "mail/MessageComposer.h"
#include "mail/StoredContent.h"
#include "mail/StoredHeader.h"
#include "store/RecLines.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

void AddAttachments(const TOutboundRecord& record, const std::string& dataPath, TmsMessage& message) {
  for (const std::string& line : record.attach) {
    TAttInfo info;
    if (ParseAttachLine(line, info) != 0 || !Contains(line, kReadyMark)) continue;
    const int added =
        message.Attachments().AddFileAs(AttachmentFilePath(dataPath, info.StoredName).string(), info.FileName);
    // The type it came with, not the one its name suggests ("_alt.0").
    RestoreAttachmentType(message.Attachments()[added], AttachmentContentType(info));
  }
}

void AddRecipients(const TOutboundRecord& record, TmsMessage& message) {
  for (const std::string& line : record.torec) {
    if (!Contains(line, kReadyMark) || Contains(line, kLocalMark) || Contains(line, kFaxMark)) continue;
    TRecInfo info;
    if (ParseRecLine(line, info) != 0) continue;
    TmsAddressList* list = nullptr;
    if (Contains(line, kCCMark)) list = &message.CC();
    else if (Contains(line, kBCCMark)) list = &message.BCC();
    else if (Contains(line, kMainMark)) list = &message.Recipients();
    if (list == nullptr) continue;
    auto item = std::make_unique<TmsMailAddress>();
    item->SetName(info.Name);
    item->SetSndType(info.SndType);
    item->SetOrg(info.Org);
    item->SetStatus(info.Status);
    item->SetMailSystem(info.MailSystem);
    item->SetAddress(info.Address);
    item->SetLocalOK(info.LocalOK);
    list->Add(std::move(item));
  }
}

std::string MessageIdHeader(const TOutboundRecord& record, const TmsMessage& message) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string host = settings().LocalServerName;
  const std::string& sender = message.Sender().Address();
  if (std::size_t at = sender.find('@'); at != std::string::npos) host = sender.substr(at + 1);
  if (host.empty()) host = "quillpost.invalid";
  char unique[32];
  std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(random()));
  return "Message-ID: <" + std::to_string(record.id) + "." + unique + "@" + host + ">";
}

}  // namespace

TOutboundRecord ReadOutboundRecord(const TStoreTable& messages) {
  TOutboundRecord record;
  record.id = static_cast<int>(messages.Integer(col::msg::kId));
  record.frid = messages.Text(col::msg::kFrId);
  record.frname = messages.Text(col::msg::kFrName);
  record.subject = messages.Text(col::msg::kSubject);
  record.message = messages.MemoLines(col::msg::kMessage);
  record.trace = messages.MemoLines(col::msg::kTrace);
  record.attach = messages.MemoLines(col::msg::kAttach);
  record.torec = messages.MemoLines(col::msg::kToRec);
  record.receipt = static_cast<int>(messages.Integer(col::msg::kReceipt));
  record.received = messages.Text(col::msg::kDtRecStr);
  record.returnPath = ReturnPathOf(record.trace);
  // A record without the envelope line (one of old, or one the post office
  // wrote itself) is no message from the null sender.
  record.nullSender = record.returnPath.empty() && std::any_of(record.trace.begin(), record.trace.end(),
                                                               [](const std::string& l) { return IsReturnPathLine(l); });
  return record;
}

std::string NoticeRecipient(const TOutboundRecord& record) {
  return record.frid.empty() ? record.returnPath : record.frid;
}

std::vector<std::string> OutboundBody(const std::vector<std::string>& stored) {
  std::vector<std::string> body = stored;
  UnstuffOutgoingBody(body);
  return body;
}

std::string DateHeaderNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "Date: %s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday],
                local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}

TSenderDirectory::TSenderDirectory(const std::string& dataPath)
    : direc_(std::make_unique<TStoreTable>(dataPath, kDirecTable)) {}

TSenderDirectory::~TSenderDirectory() = default;

const TSenderDirectory::Sender& TSenderDirectory::Find(const std::string& frid, const std::string& frname) {
  const auto key = std::make_pair(frid, frname);
  if (auto found = known_.find(key); found != known_.end()) return found->second;
  Sender sender;
  direc_->SelectTag(kTagUserId);
  if (direc_->Seek(UserIdSeekKey(frid))) {
    sender.hasMailbox = true;
    sender.org = direc_->Text(col::direc::kOrg);
    sender.department = direc_->Text(col::direc::kDepartment);
  }
  sender.address = frid;
  sender.name = frname;
  if (!frid.empty()) {
    direc_->Query(MasqueradeQuery(frid));
    if (direc_->First()) {
      sender.address = direc_->Text(col::direc::kMUserId);
      sender.name = direc_->Text(col::direc::kFirstName) + " " + direc_->Text(col::direc::kLastName);
    }
  }
  return known_.emplace(key, std::move(sender)).first->second;
}

void BuildOutboundMessage(const TOutboundRecord& record, const std::string& dataPath, TSenderDirectory& senders,
                          TmsMessage& message, bool& recipientsBuilt) {
  const TSenderDirectory::Sender& sender = senders.Find(record.frid, record.frname);
  if (sender.hasMailbox) {
    message.Headers().Add("Organization: " + sender.org);
    message.Headers().Add("Department: " + sender.department);
  }
  // A message that named no sender goes out from its envelope sender, and
  // its From field names that address too: an empty one is refused.
  message.Sender().SetAddress(sender.address.empty() ? record.returnPath : sender.address);
  message.Sender().SetName(sender.name);
  AddAttachments(record, dataPath, message);
  message.SetSubject(record.subject);
  message.SetBody(OutboundBody(record.message));
  message.SetReturnReceipt(record.receipt == 1);
  message.SetCharSet(csISO8859);
  TmsHeaders original;
  original.SetLines(record.trace);
  RestoreStoredBodyType(message, original);
  recipientsBuilt = true;
  AddRecipients(record, message);
  message.Headers().Add(DateHeaderNow());
  message.Headers().Add(MessageIdHeader(record, message));
  message.Headers().Add("Mailer: Tarvel Quillpost " + settings().FileVersion + ".");
}

namespace {

// True when the record holds header lines of the sender's own (more than
// the lines the SMTP server adds: the envelope sender, the text part's
// type): a message the post office wrote itself has none.
bool HasSendersHeader(const std::vector<std::string>& trace) {
  return std::any_of(trace.begin(), trace.end(),
                     [](const std::string& line) { return !IsReturnPathLine(line) && !IsTextPartTypeLine(line); });
}

// The sender's To and CC lines folded where a line is too long to send;
// false when one cannot be.
bool FoldedAddressFields(const std::vector<std::string>& trace, std::vector<std::string>& fields) {
  for (const std::string& line : NamedFields(trace, {"To", "CC"})) {
    const std::vector<std::string> folded = FoldHeaderLine(line);
    if (folded.empty()) return false;
    fields.insert(fields.end(), folded.begin(), folded.end());
  }
  return true;
}

}  // namespace

std::string ComposeForSending(TmsMessage& message, const std::vector<std::string>& trace) {
  std::ostringstream composed;
  message.SaveToStream(composed);
  std::string text = std::move(composed).str();
  // The To and CC fields are the sender's, right after From: the envelope's
  // recipients (the blind ones among them) go in RCPT TO only.  Fields that
  // cannot be folded within the limit give way to the ones composed from
  // the recipient lists.
  std::vector<std::string> senders;
  if (HasSendersHeader(trace) && FoldedAddressFields(trace, senders)) PutBackStoredFields(text, senders, {"To", "CC"});
  // The end mark brings its own line break.
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return text;
}

}  // namespace qp
