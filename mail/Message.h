// The mail message of the whole system.  TmsCustomMessage holds what a mail
// message and a news article share (sender, subject, header lines, body
// lines, attachments, content type, transfer style and character set);
// TmsMessage adds the three recipient lists, priority and return receipt;
// TmsArticle adds the newsgroups.  A message loads itself from RFC 822 text
// through the parser (MessageParser) and writes itself through the composer
// (MessageComposer).
#pragma once

#include <iosfwd>
#include <string>

#include "mail/AttList.h"
#include "mail/Headers.h"
#include "mail/MailAddress.h"
#include "mail/MailErrors.h"
#include "mail/MailTypes.h"

namespace qp {

class TmsCustomMessage {
 public:
  TmsCustomMessage();
  virtual ~TmsCustomMessage();
  TmsCustomMessage(const TmsCustomMessage&) = delete;
  TmsCustomMessage& operator=(const TmsCustomMessage&) = delete;

  TmsAttList& Attachments() { return attachments_; }
  const TmsAttList& Attachments() const { return attachments_; }
  // Replaces the attachments by copies of List's (data included); the
  // content type becomes "text/plain" without attachments, else
  // "multipart/mixed".
  void SetAttachments(const TmsAttList& List);

  // The content type the message is written as, computed from the
  // attachments, the body and the stored type; the result is also stored.
  std::string ContentType();
  // Stores Value in lower case (at most 255 characters).
  void SetContentType(const std::string& Value);
  // The stored type as last set or computed, without recomputing.
  const std::string& StoredContentType() const { return contentType_; }
  // What ContentType() would give, without storing it.
  std::string ComputeContentType() const;

  // The kind of multipart that holds body and attachments ("" for
  // multipart/mixed) and the content type of the body text written as one
  // of its parts ("" for text/plain); set for a message composed again from
  // a store (RestoreBodyType in mail/StoredContent.h).
  const std::string& MultipartType() const { return multipartType_; }
  void SetMultipartType(const std::string& Value) { multipartType_ = CutShort(Value); }
  const std::string& BodyPartType() const { return bodyPartType_; }
  void SetBodyPartType(const std::string& Value) { bodyPartType_ = CutShort(Value); }

  // The parameters of the body text's content type other than its
  // character set, as the sender wrote them ("; format=flowed; delsp=yes"),
  // written after the type of the body text; set for a message composed
  // again from a store (RestoreBodyType).
  const std::string& BodyTypeParams() const { return bodyTypeParams_; }
  void SetBodyTypeParams(const std::string& Value) { bodyTypeParams_ = Value; }

  // The Content-Type the body text came with as a part of a multipart, as
  // written (of any length); empty when the body is the message's only
  // part or came as none.  The parser sets it; a store keeps it beside the
  // message's header lines (TextPartTypeLine in mail/StoredContent.h).
  const std::string& TextPartType() const { return textPartType_; }
  void SetTextPartType(const std::string& Value) { textPartType_ = Value; }

  TMsgEncoding Encoding() const { return encoding_; }
  void SetEncoding(TMsgEncoding Value) { encoding_ = Value; }
  TmsMailAddress& Sender() { return sender_; }
  const TmsMailAddress& Sender() const { return sender_; }
  const std::string& Subject() const { return subject_; }
  void SetSubject(const std::string& Value);
  TCharSet CharSet() const { return charSet_; }
  void SetCharSet(TCharSet Value) { charSet_ = Value; }
  // The name of the character set the body text came labelled with (the
  // "charset" of its Content-Type), empty when it came unlabelled; a body
  // written quoted-printable keeps it as its label (see BodyCharSetLabel).
  const std::string& CharSetName() const { return charSetName_; }
  void SetCharSetName(const std::string& Value) { charSetName_ = CutShort(Value); }
  TmsHeaders& Headers() { return headers_; }
  const TmsHeaders& Headers() const { return headers_; }
  void SetHeaders(const TmsHeaders& Value) { headers_.Assign(Value); }
  TStringList& Body() { return body_; }
  const TStringList& Body() const { return body_; }
  void SetBody(const TStringList& Value) { body_ = Value; }
  int Tag() const { return tag_; }
  void SetTag(int Value) { tag_ = Value; }

  // Copies sender (name and address), subject, encoding, character set
  // and its name, headers, body, attachments with their data, the computed
  // content type, the multipart and body part types, the body type's
  // parameters, the text part's type and the tag.
  virtual void Assign(const TmsCustomMessage& Source);
  // Reloads each attachment's data from its file name (EFOpenError).
  virtual void Loaded();
  // Raises EMessageError 57100 when the sender has no address.
  virtual void CheckRequired();
  virtual void SaveToStream(std::ostream& Stream) = 0;
  virtual void LoadFromStream(std::istream& Stream) = 0;
  // Empties body, attachments, sender name and address, headers, subject,
  // the character set's name, the multipart and body part types, the
  // body type's parameters and the text part's type; meMIME, csUSASCII and an empty stored
  // content type.
  virtual void Clear();
  // Fills the message from its header lines (the parser calls it).
  virtual void GetHeaderInfo(const TmsHeaders& Lines) = 0;

  // Bounds the parse keeps to, so that a message of any size is read in
  // little memory: body lines past BodyLimit bytes (line ends counted) are
  // read but not kept, and with an attachment file prefix each
  // attachment's data goes to a file named by the prefix and a number
  // instead of into memory (TmsAttItem::DataFile).  0 and "" (the
  // default): no bound.  Clear leaves them.
  void SetParseBounds(std::size_t BodyLimit, std::string AttachmentFilePrefix);
  std::size_t BodyLimit() const { return bodyLimit_; }
  const std::string& AttachmentFilePrefix() const { return attachmentFilePrefix_; }

  // Raises EMessageError with the numbered text.
  [[noreturn]] void RaiseError(int Number) const;
  // Creates the file (replacing one) and writes the message into it;
  // EFCreateError when it cannot be created.
  void SaveToFile(const std::string& FileName);
  // Clear, then parses the file; EFOpenError when it cannot be opened.
  void LoadFromFile(const std::string& FileName);
  // Writes the data of attachment Index to a new file called FileName.
  void SaveAttachment(int Index, const std::string& FileName) const;

 protected:
  // Parses Stream into this message through the parser; afterwards every
  // attachment the text added is known by its file-name part only.
  void ParseStream(std::istream& Stream);

 private:
  void ReduceAttachmentNames(int First);

  TmsMailAddress sender_;
  std::string subject_;
  TMsgEncoding encoding_ = meMIME;
  TCharSet charSet_ = csUSASCII;
  std::string charSetName_;
  TmsHeaders headers_;
  TStringList body_;
  TmsAttList attachments_;
  std::string contentType_ = "text/plain";
  std::string multipartType_;
  std::string bodyPartType_;
  std::string bodyTypeParams_;
  std::string textPartType_;
  int tag_ = 0;
  std::size_t bodyLimit_ = 0;
  std::string attachmentFilePrefix_;
};

class TmsMessage : public TmsCustomMessage {
 public:
  TmsMessage();
  ~TmsMessage() override;

  TmsAddressList& Recipients() { return recipients_; }
  const TmsAddressList& Recipients() const { return recipients_; }
  void SetRecipients(const TmsAddressList& Value) { recipients_.Assign(Value); }
  TmsAddressList& CC() { return cc_; }
  const TmsAddressList& CC() const { return cc_; }
  void SetCC(const TmsAddressList& Value) { cc_.Assign(Value); }
  TmsAddressList& BCC() { return bcc_; }
  const TmsAddressList& BCC() const { return bcc_; }
  void SetBCC(const TmsAddressList& Value) { bcc_.Assign(Value); }
  bool ReturnReceipt() const { return returnReceipt_; }
  void SetReturnReceipt(bool Value) { returnReceipt_ = Value; }
  TPriority Priority() const { return priority_; }
  void SetPriority(TPriority Value) { priority_ = Value; }

  // From a TmsMessage: the three lists (name and address), priority and
  // return receipt; from a TmsArticle: its headers; then the common part.
  void Assign(const TmsCustomMessage& Source) override;
  // The sender check, then 57101 unless some Recipients, CC or BCC item has
  // an address.
  void CheckRequired() override;
  // Composes the message as RFC 822 text into Stream.
  void SaveToStream(std::ostream& Stream) override;
  // Parses RFC 822 text from Stream into this message (not cleared first).
  // Attachment names that came from the text are reduced to their file-name
  // part.
  void LoadFromStream(std::istream& Stream) override;
  // The common Clear, then the three lists; priority and return receipt stay.
  void Clear() override;
  // Sender from "From", recipients from "To" and "CC" (appended), subject,
  // priority from "X-Priority", return receipt from "Return-receipt-to",
  // and a copy of Lines as the headers.
  void GetHeaderInfo(const TmsHeaders& Lines) override;

 private:
  TmsAddressList recipients_;
  TmsAddressList cc_;
  TmsAddressList bcc_;
  bool returnReceipt_ = false;
  TPriority priority_ = ptNormal;
};

class TmsArticle : public TmsCustomMessage {
 public:
  TmsArticle();
  ~TmsArticle() override;

  const std::string& NewsGroups() const { return newsGroups_; }
  void SetNewsGroups(const std::string& Value) { newsGroups_ = Value; }
  const std::string& MessageID() const { return messageID_; }
  void SetMessageID(const std::string& Value) { messageID_ = Value; }
  const std::string& Path() const { return path_; }
  void SetPath(const std::string& Value) { path_ = Value; }

  void Assign(const TmsCustomMessage& Source) override;
  // The sender check, then 57115 without newsgroups, 57116 without subject.
  void CheckRequired() override;
  void SaveToStream(std::ostream& Stream) override;
  void LoadFromStream(std::istream& Stream) override;
  void Clear() override;
  void GetHeaderInfo(const TmsHeaders& Lines) override;

 private:
  std::string newsGroups_;
  std::string messageID_;
  std::string path_;
};

// The parser and the composer, as the message reaches them (implemented in
// MessageParser.cpp and MessageComposer.cpp).  Both serve TmsMessage and
// TmsArticle: the parser hands the header lines to Message.GetHeaderInfo,
// the composer writes the mail or the news header block by the class.
//
// ParseMessage reads Source from its start and fills Message, which is not
// cleared first.  ComposeMessage writes Message into Target from position 0.
void ParseMessage(TmsCustomMessage& Message, std::istream& Source);
void ComposeMessage(TmsCustomMessage& Message, std::ostream& Target);

}  // namespace qp
