// The message composer: writes a message component out as RFC 822 text:
// the header block, then a MIME body (plain text, formatted text, one
// attachment alone, or multipart/mixed or multipart/alternative, with a
// nested multipart/alternative for alternative bodies), or, for a message
// whose Encoding is meUU, the body text followed by uuencoded blocks.
//
// The text is written in the form in which the senders hand it on (they
// send a composed file as it stands): lines end in CR LF and every line
// that begins with "." has that dot doubled, so no line is lost or
// changed on the way.  Nothing else of the content is altered: lines are
// written whole, NUL bytes included, but that no line is longer than 998
// octets: a header field is folded or, when it cannot be, left out; a text
// part with longer lines is sent quoted-printable.  Display names that need it are
// quoted, non-ASCII names and subjects are written as RFC 2047 encoded
// words, and every multipart boundary is random, distinct per nesting
// level and absent from the content it encloses.
//
// The message component calls ComposeMessage (declared in mail/Message.h);
// the encoder classes below are what it uses.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/Message.h"

namespace qp {

class TmsCustomEncoder {
 public:
  explicit TmsCustomEncoder(TmsCustomMessage& Message);
  virtual ~TmsCustomEncoder();
  TmsCustomEncoder(const TmsCustomEncoder&) = delete;
  TmsCustomEncoder& operator=(const TmsCustomEncoder&) = delete;

  void SetStream(std::ostream* Value) { stream_ = Value; }

  // Writes the whole message into the stream, from its position 0 when the
  // stream can seek.  A stream that refuses the text raises Exception.
  void Encode();

  // Whether some body line is longer than 255 characters (the body is then
  // sent quoted-printable).
  bool LongLines() const { return longLines_; }

 protected:
  virtual void WriteHeaders() = 0;

  TmsCustomMessage& Message() { return message_; }
  // Writes Text and CR LF, doubling a leading ".".
  void WriteLine(std::string_view Text);
  // Removes the fields the composer writes itself from the message's
  // header list.
  void RemoveStandardHeaders();
  // Writes the remaining header lines of the message, unchanged but folded
  // where a line is too long (HeaderFolding.h); a field that cannot be
  // folded within the limit is left out.
  void WriteOtherHeaders();
  // Writes one header line, folded where it is too long; left out when it
  // cannot be.
  void WriteHeaderField(std::string_view Line);
  // Writes Head ("Content-Type: text/plain") and its parameters, folded
  // between them and RFC 2231 continued where one is too long.
  void WriteParamField(std::string_view Head, const std::vector<std::string>& Params);
  // Writes "Subject:" when the subject is not empty.
  void WriteSubject();
  // "Name <address>" with the name quoted or encoded as it needs.
  static std::string FormatAddress(const TmsMailAddress& Address);

 private:
  void EncodeMultipart(bool Alternative);
  void EncodePlainText();
  void EncodeSingleAttachment();
  void EncodeFormattedBody();
  void EncodeUU();

  std::string MakeBoundary();
  bool BoundaryUsable(const std::string& Boundary) const;
  void WriteBodyTypeLines();
  void WriteBody();
  static TAttEncoding SentEncoding(const TmsAttItem& Attachment);
  void WriteAttachmentType(const TmsAttItem& Attachment, bool Named);
  void WriteAttachmentData(const TmsAttItem& Attachment, TAttEncoding Encoding);
  void WriteBase64(const std::string& Data);
  void WriteQuotedPrintable(const std::string& Data);
  void WriteQuotedPrintableText(const std::string& Text);
  static bool EndsWithLostLineBreak(const TmsAttItem& Attachment, TAttEncoding Encoding);
  void Flush();

  TmsCustomMessage& message_;
  std::ostream* stream_ = nullptr;
  std::string out_;
  bool longLines_ = false;
  std::vector<std::string> boundaries_;
};

// The mail header block: From, To, CC, Return-Receipt-To, X-Priority, the
// message's other header lines, Subject, Mime-Version.
class TmsMessageEncoder : public TmsCustomEncoder {
 public:
  explicit TmsMessageEncoder(TmsMessage& Message) : TmsCustomEncoder(Message), mail_(Message) {}

 protected:
  void WriteHeaders() override;

 private:
  void WriteAddressField(const std::string& Name, const TmsAddressList& List);
  TmsMessage& mail_;
};

// The news header block: From, Newsgroups, the other header lines, Subject,
// Mime-Version.
class TmsArticleEncoder : public TmsCustomEncoder {
 public:
  explicit TmsArticleEncoder(TmsArticle& Article) : TmsCustomEncoder(Article), article_(Article) {}

 protected:
  void WriteHeaders() override;

 private:
  TmsArticle& article_;
};

// RFC 2047 encoded words (B encoding) for Text, each at most 75 characters;
// UTF-8 when Text is valid UTF-8, else ISO-8859-1.  Text that is plain
// printable ASCII is returned as it is, as one word.
std::vector<std::string> EncodeHeaderWords(std::string_view Text);

// True when Text is a whole sequence of UTF-8 characters (plain ASCII is).
bool IsUtf8(std::string_view Text);

// The "charset" a body that is not written as us-ascii is labelled with:
// the name it came labelled with when that is a well-formed character set
// name that can describe it (us-ascii only for a body without 8-bit bytes),
// else "iso-8859-1", the set of unlabelled 8-bit text.
std::string BodyCharSetLabel(const TmsCustomMessage& Message);

// Text as a display name: unchanged when it is a plain phrase, in double
// quotes (with "\" before quotes and backslashes) when it holds special
// characters, encoded words when it holds non-ASCII bytes.
std::string FormatDisplayName(std::string_view Text);

}  // namespace qp
