// The mail message component: content-type rule, header interpretation,
// required-field checks, file load and save.
#include "mail/Message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "mail/EncodedWords.h"
#include "mail/FileData.h"
#include "mail/MailStrings.h"
#include "mail/MailText.h"
#include "platform/AsciiText.h"

namespace qp {

namespace {

// True only when every attachment's lower-cased file-name part starts with "_alt."; an empty list
// also gives true, which is why ComputeContentType checks for attachments first.
bool AllAlternatives(const TmsAttList& List) {
  for (int i = 0; i < List.Count(); ++i)
    if (LowerFileNamePart(List[i]).rfind("_alt.", 0) != 0) return false;
  return true;
}

// ParseMailAddress fills name and address together; when it throws on an unmatched "<", neither
// setter runs and Address keeps its former values.
void ParseAddressInto(const std::string& Text, TmsMailAddress& Address) {
  std::string name = Address.Name();
  std::string address = Address.Address();
  ParseMailAddress(Text, name, address);
  Address.SetName(name);
  Address.SetAddress(address);
}

// An address field may name groups: "Team: a@x, b@y;" lists a and b, and
// "undisclosed-recipients:;" lists no one.  The group's name up to its
// colon and the ";" after its last member belong to no address; a colon
// inside quotes, a comment or angle brackets (a source route) is left
// alone.  Returns the item without them, "" when nothing is left.
std::string WithoutGroupMarks(const std::string& Item) {
  std::string text = Item;
  bool quoted = false;
  int depth = 0;  // within "<...>" or "(...)"
  // Only the first colon outside quotes and outside any "<...>" or "(...)" ends a group name. For
  // "Team: a@x;", the text after the colon is " a@x;", trimmed to "a@x;", and the ";" is dropped,
  // giving "a@x". For "undisclosed-recipients:;" only ";" is left, which becomes "".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '<' || c == '(') ++depth;
    // The depth > 0 guard keeps a stray ">" or ")" from driving the depth below zero.
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (c == ':' && depth == 0) {
      text.erase(0, i + 1);
      break;
    }
  }
  text = std::string(TrimAsciiControls(text));
  if (!text.empty() && text.back() == ';') text.pop_back();
  return std::string(TrimAsciiControls(text));
}

// Items are appended to List, so entries already in it stay. An item that is empty once group
// marks are removed, such as a group with no members, adds no address.
void AddParsedAddresses(const TmsHeaders& Lines, const std::string& Field, TmsAddressList& List) {
  TStringList items;
  Lines.GetFieldList(Field, items);
  for (const std::string& item : items) {
    const std::string member = WithoutGroupMarks(item);
    if (member.empty()) continue;
    auto address = std::make_unique<TmsMailAddress>();
    ParseAddressInto(member, *address);
    List.Add(std::move(address));
  }
}

// Only a non-empty address counts; an item that holds just a display name does not satisfy the
// recipient check.
bool AnyAddress(const TmsAddressList& List) {
  for (int i = 0; i < List.Count(); ++i)
    if (!List[i].Address().empty()) return true;
  return false;
}

}  // namespace

// ---- TmsCustomMessage ------------------------------------------------------

TmsCustomMessage::TmsCustomMessage() = default;
TmsCustomMessage::~TmsCustomMessage() = default;

// Sets the stored type directly, without ComputeContentType, so body and encoding play no part
// here.
void TmsCustomMessage::SetAttachments(const TmsAttList& List) {
  attachments_.Assign(List);
  contentType_ = attachments_.Count() == 0 ? "text/plain" : "multipart/mixed";
}

// The order of the checks decides the result. A uuencoded message has no type (""). Attachments
// that are all "_alt." give multipart/alternative even when there is body text. With no body, one
// "_htmbody.htm" attachment gives "text/html", and any other single attachment lends its own type.
// A body with one or more attachments gives "multipart/mixed".
std::string TmsCustomMessage::ComputeContentType() const {
  if (encoding_ == meUU) return {};
  const int attachments = attachments_.Count();
  if (attachments > 0 && AllAlternatives(attachments_)) return "multipart/alternative";
  if (body_.empty()) {
    if (attachments == 1) {
      const std::string name = LowerFileNamePart(attachments_[0]);
      if (name == "_rtfbody.rtf") return "text/rtf";
      if (name == "_htmbody.htm") return "text/html";
      return attachments_[0].ContentType();
    }
    return attachments == 0 ? "text/plain" : "multipart/mixed";
  }
  if (attachments > 0) return "multipart/mixed";
  // The stored type survives only for a message with body text and no attachments.
  return contentType_.empty() ? "text/plain" : contentType_;
}

std::string TmsCustomMessage::ContentType() {
  contentType_ = ComputeContentType();
  return contentType_;
}

void TmsCustomMessage::SetContentType(const std::string& Value) {
  contentType_ = CutShort(AsciiLower(Value));
}

void TmsCustomMessage::SetSubject(const std::string& Value) { subject_ = CutShort(Value); }

void TmsCustomMessage::Assign(const TmsCustomMessage& Source) {
  if (&Source == this) return;
  sender_.Assign(Source.sender_);
  subject_ = Source.subject_;
  encoding_ = Source.encoding_;
  charSet_ = Source.charSet_;
  charSetName_ = Source.charSetName_;
  headers_.Assign(Source.headers_);
  body_ = Source.body_;
  attachments_.Assign(Source.attachments_);
  // Source's computed type rather than its stored one is copied, then lower-cased and cut to 255
  // characters by SetContentType.
  SetContentType(Source.ComputeContentType());
  multipartType_ = Source.multipartType_;
  bodyPartType_ = Source.bodyPartType_;
  bodyTypeParams_ = Source.bodyTypeParams_;
  textPartType_ = Source.textPartType_;
  tag_ = Source.tag_;
}

void TmsCustomMessage::Loaded() {
  for (int i = 0; i < attachments_.Count(); ++i)
    attachments_[i].Data() = LoadFileData(attachments_[i].FileName());
}

void TmsCustomMessage::CheckRequired() {
  if (sender_.Address().empty()) RaiseError(kMailSenderRequired);
}

void TmsCustomMessage::Clear() {
  body_.clear();
  attachments_.Clear();
  sender_.Clear();
  headers_.Clear();
  subject_.clear();
  encoding_ = meMIME;
  charSet_ = csUSASCII;
  charSetName_.clear();
  contentType_.clear();
  multipartType_.clear();
  bodyPartType_.clear();
  bodyTypeParams_.clear();
  textPartType_.clear();
}

void TmsCustomMessage::SetParseBounds(std::size_t BodyLimit, std::string AttachmentFilePrefix) {
  bodyLimit_ = BodyLimit;
  attachmentFilePrefix_ = std::move(AttachmentFilePrefix);
}

void TmsCustomMessage::RaiseError(int Number) const { throw EMessageError(Number); }

// The second check after close catches failures during SaveToStream or the final flush, not only
// at creation.
void TmsCustomMessage::SaveToFile(const std::string& FileName) {
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  if (!file) throw EFCreateError(FileName, std::strerror(errno));
  SaveToStream(file);
  file.close();
  if (!file) throw EFCreateError(FileName, std::strerror(errno));
}

// Clear runs before the open, so a file that cannot be opened still leaves the message emptied.
void TmsCustomMessage::LoadFromFile(const std::string& FileName) {
  Clear();
  std::ifstream file(FileName, std::ios::binary);
  if (!file) throw EFOpenError(FileName, std::strerror(errno));
  LoadFromStream(file);
}

void TmsCustomMessage::SaveAttachment(int Index, const std::string& FileName) const {
  const TmsAttItem& item = attachments_[Index];
  if (!item.DataFile().empty())
    CopyFileData(item.DataFile(), FileName);
  else
    SaveFileData(FileName, item.Data());
}

void TmsCustomMessage::ParseStream(std::istream& Stream) {
  // Only attachments this parse adds, from index first onwards, get their names reduced.
  // Attachments already present before a LoadFromStream keep their names.
  const int first = attachments_.Count();
  try {
    ParseMessage(*this, Stream);
  } catch (...) {
    // Names are reduced on failure too, so attachments a partial parse added never keep a path
    // from the text.
    ReduceAttachmentNames(first);
    throw;
  }
  ReduceAttachmentNames(first);
}

// A name from the message text never carries a path: a file written under it
// later stays where the writer meant it to be.  A name with nothing left
// becomes the generated "att.N".
void TmsCustomMessage::ReduceAttachmentNames(int First) {
  // The generated name uses the item's absolute index in the list. For example, an item at
  // position 3 whose name reduces to nothing becomes "att.3", even when First is 2.
  for (int i = First; i < attachments_.Count(); ++i) {
    TmsAttItem& item = attachments_[i];
    std::string base = AttachmentBaseName(item.FileName());
    if (base.empty()) base = "att." + std::to_string(i);
    if (base != item.FileName()) {
      // Type, parameters and encoding are read before the rename and written back after it, so the
      // renamed item ends with the values it had before.
      const std::string type = item.ContentType();
      const std::string params = item.TypeParams();
      const TAttEncoding encoding = item.Encoding();
      item.SetFileName(base);
      item.SetContentType(type);
      item.SetTypeParams(params);
      item.SetEncoding(encoding);
    }
  }
}

// ---- TmsMessage ------------------------------------------------------------

TmsMessage::TmsMessage() = default;
TmsMessage::~TmsMessage() = default;

void TmsMessage::Assign(const TmsCustomMessage& Source) {
  if (&Source == this) return;
  // From another TmsMessage the recipient lists, priority and receipt flag are copied. From an
  // article only its headers are copied. The common part follows in either case.
  if (const auto* message = dynamic_cast<const TmsMessage*>(&Source)) {
    recipients_.Assign(message->recipients_);
    cc_.Assign(message->cc_);
    bcc_.Assign(message->bcc_);
    priority_ = message->priority_;
    returnReceipt_ = message->returnReceipt_;
  } else if (const auto* article = dynamic_cast<const TmsArticle*>(&Source)) {
    Headers().Assign(article->Headers());
  }
  TmsCustomMessage::Assign(Source);
}

void TmsMessage::CheckRequired() {
  // The sender check runs first, so 57100 is raised before 57101 when both are missing.
  TmsCustomMessage::CheckRequired();
  if (AnyAddress(recipients_) || AnyAddress(cc_) || AnyAddress(bcc_)) return;
  RaiseError(kMailRecipientRequired);
}

void TmsMessage::SaveToStream(std::ostream& Stream) { ComposeMessage(*this, Stream); }

void TmsMessage::LoadFromStream(std::istream& Stream) { ParseStream(Stream); }

void TmsMessage::Clear() {
  TmsCustomMessage::Clear();
  cc_.Clear();
  bcc_.Clear();
  recipients_.Clear();
}

void TmsMessage::GetHeaderInfo(const TmsHeaders& Lines) {
  ParseAddressInto(Lines.GetFieldValue("FROM"), Sender());
  AddParsedAddresses(Lines, "TO", recipients_);
  AddParsedAddresses(Lines, "CC", cc_);
  const std::string subject = Lines.GetFieldValue("Subject");
  if (!subject.empty()) SetSubject(DecodeHeaderWords(subject));
  // Only the exact texts "1" and "5" change the level; "2", " 1" or an absent field all give
  // ptNormal.
  const std::string priority = Lines.GetFieldValue("X-Priority");
  if (priority == "1")
    priority_ = ptHigh;
  else if (priority == "5")
    priority_ = ptLow;
  else
    priority_ = ptNormal;
  // The flag is only ever set here, never reset, so a true value from earlier stays when the field
  // is absent.
  if (!Lines.GetFieldValue("Return-receipt-to").empty()) returnReceipt_ = true;
  SetHeaders(Lines);
}

// ---- TmsArticle ------------------------------------------------------------

TmsArticle::TmsArticle() = default;
TmsArticle::~TmsArticle() = default;

void TmsArticle::Assign(const TmsCustomMessage& Source) {
  if (&Source == this) return;
  if (const auto* article = dynamic_cast<const TmsArticle*>(&Source))
    newsGroups_ = article->newsGroups_;
  TmsCustomMessage::Assign(Source);
}

// Errors are raised in order: 57100 for the sender, then 57115 for newsgroups, then 57116 for the
// subject.
void TmsArticle::CheckRequired() {
  TmsCustomMessage::CheckRequired();
  if (newsGroups_.empty()) RaiseError(kMailNewsgroupRequired);
  if (Subject().empty()) RaiseError(kMailSubjectRequired);
}

void TmsArticle::SaveToStream(std::ostream& Stream) { ComposeMessage(*this, Stream); }

void TmsArticle::LoadFromStream(std::istream& Stream) { ParseStream(Stream); }

// Message-ID and path are not cleared here; they are overwritten on the next GetHeaderInfo.
void TmsArticle::Clear() {
  newsGroups_.clear();
  TmsCustomMessage::Clear();
}

void TmsArticle::GetHeaderInfo(const TmsHeaders& Lines) {
  ParseAddressInto(Lines.GetFieldValue("FROM"), Sender());
  // Unlike the subject, these three fields are overwritten even when the header lines lack them.
  path_ = Lines.GetFieldValue("PATH");
  newsGroups_ = Lines.GetFieldValue("NEWSGROUPS");
  messageID_ = Lines.GetFieldValue("MESSAGE-ID");
  const std::string subject = Lines.GetFieldValue("Subject");
  if (!subject.empty()) SetSubject(DecodeHeaderWords(subject));
  SetHeaders(Lines);
}

}  // namespace qp
