// Message composer.
//
// The header block comes first (the subclass writes it), then the content
// chosen by the message's content type, compared as its bare type so that
// a stored type with parameters ("text/plain; charset=...") is written as
// what it names.  Output is gathered in a buffer and handed to the stream
// in large blocks.
//
// Boundaries are drawn from a generator seeded from the system's random
// source; one is used only when neither an enclosing boundary nor any
// text-form content (body lines, 7bit and quoted-printable attachments)
// holds it.  Base64 text cannot hold one ("=_" never occurs in it, nor in
// quoted-printable text).
#include "mail/MessageComposer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>

#include "base/Exception.h"
#include "mail/AttList.h"
#include "mail/Base64.h"
#include "mail/HeaderFolding.h"
#include "mail/MailStrings.h"
#include "mail/MailText.h"
#include "mail/QuotedPrintable.h"
#include "mail/UUCode.h"
#include "platform/AsciiText.h"

namespace qp {

namespace {

constexpr std::size_t kFlushSize = 1 << 16;
constexpr std::size_t kBase64Chunk = 57;
constexpr std::size_t kUUChunk = 45;

// The transfer-encoding tokens of RFC 2045 for the attachment encodings.
constexpr std::string_view kEncodingTokens[] = {"7bit", "Base64", "Quoted-Printable"};

std::string_view EncodingToken(TAttEncoding Encoding) {
  return Encoding < 3 ? kEncodingTokens[Encoding] : kEncodingTokens[0];
}

// A parameter value in double quotes, "\" before quotes and backslashes.
std::string Quoted(std::string_view Text) {
  std::string out = "\"";
  for (char c : Text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool IsPlainAscii(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 32 && u < 127;
  });
}

// Length of the UTF-8 sequence starting at Text[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view Text, std::size_t i) {
  const auto c = static_cast<unsigned char>(Text[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > Text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// A character set name as RFC 2978 allows it, of a sensible length.
bool IsCharSetName(std::string_view Name) {
  if (Name.empty() || Name.size() > 40) return false;
  return std::all_of(Name.begin(), Name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'+-^_`{}~").find(c) != std::string_view::npos;
  });
}

bool HasEightBitByte(const TStringList& Lines) {
  for (const std::string& line : Lines)
    for (char c : line)
      if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// RFC 5322 atext, and the blank between words of a phrase.
bool IsPhraseChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return c == ' ' || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// An attachment's name parameter ("name" or "filename"): quoted when the
// name is plain ASCII, else in the RFC 2231 form, which the parser reads
// back to the same bytes.
std::string NameParam(std::string_view Key, std::string_view Name) {
  if (IsPlainAscii(Name)) return std::string(Key) + "=" + Quoted(Name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string param = std::string(Key) + "*=" + (IsUtf8(Name) ? "utf-8" : "iso-8859-1") + "''";
  for (char c : Name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      param += c;
    } else {
      param += '%';
      param += kHex[u >> 4];
      param += kHex[u & 15];
    }
  }
  return param;
}

std::string JoinLines(const TStringList& Lines) {
  std::string text;
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += Lines[i];
  }
  return text;
}

}  // namespace

bool IsUtf8(std::string_view Text) {
  for (std::size_t i = 0; i < Text.size();) {
    const std::size_t n = Utf8Length(Text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string BodyCharSetLabel(const TmsCustomMessage& Message) {
  static constexpr const char* kLatin1 = "iso-8859-1";
  const std::string name = AsciiLower(Message.CharSetName());
  if (!IsCharSetName(name)) return kLatin1;
  if (name == "us-ascii" && HasEightBitByte(Message.Body())) return kLatin1;
  return name;
}

std::vector<std::string> EncodeHeaderWords(std::string_view Text) {
  if (IsPlainAscii(Text)) return {std::string(Text)};
  const bool utf8 = IsUtf8(Text);
  const std::string prefix = utf8 ? "=?utf-8?B?" : "=?iso-8859-1?B?";
  // 75 characters per word: the prefix, "?=" and whole groups of base64.
  const std::size_t maxBytes = (75 - prefix.size() - 2) / 4 * 3;
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < Text.size()) {
    std::size_t end = i;
    while (end < Text.size()) {
      const std::size_t n = utf8 ? Utf8Length(Text, end) : 1;
      if (end + n - i > maxBytes) break;
      end += n;
    }
    words.push_back(prefix + Base64EncodeLine(Text.substr(i, end - i)) + "?=");
    i = end;
  }
  return words;
}

std::string FormatDisplayName(std::string_view Text) {
  if (Text.empty()) return {};
  if (!IsPlainAscii(Text)) {
    std::string out;
    for (const std::string& word : EncodeHeaderWords(Text)) out += (out.empty() ? "" : " ") + word;
    return out;
  }
  if (Text.size() >= 2 && Text.front() == '"' && Text.back() == '"') return std::string(Text);
  if (std::all_of(Text.begin(), Text.end(), IsPhraseChar)) return std::string(Text);
  return Quoted(Text);
}

// ---- TmsCustomEncoder -----------------------------------------------------

namespace {

// One generator per thread, seeded once from the system's random source.
std::mt19937_64& BoundaryRandom() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

TmsCustomEncoder::TmsCustomEncoder(TmsCustomMessage& Message) : message_(Message) {
  const TStringList& body = message_.Body();
  longLines_ = std::any_of(body.begin(), body.end(), [](const std::string& l) { return l.size() > 255; });
}

TmsCustomEncoder::~TmsCustomEncoder() = default;

void TmsCustomEncoder::WriteLine(std::string_view Text) {
  if (!Text.empty() && Text[0] == '.') out_ += '.';
  out_.append(Text);
  out_ += "\r\n";
  if (out_.size() >= kFlushSize) Flush();
}

void TmsCustomEncoder::Flush() {
  if (out_.empty()) return;
  stream_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
  out_.clear();
  if (!*stream_) throw Exception("Stream write error");
}

void TmsCustomEncoder::Encode() {
  if (stream_ == nullptr) throw Exception("No stream to write the message to");
  if (stream_->tellp() != std::streampos(-1)) stream_->seekp(0);
  WriteHeaders();
  if (message_.Encoding() == meUU) {
    EncodeUU();
  } else {
    const std::string type = AsciiLower(FirstToken(message_.ContentType()));
    const bool hasAttachments = message_.Attachments().Count() > 0;
    if (type == "multipart/mixed" || type == "multipart/alternative") {
      // A multipart type stored on a message without attachments: its body
      // is all there is to write.
      if (hasAttachments)
        EncodeMultipart(type == "multipart/alternative");
      else
        EncodePlainText();
    } else if (type == "text/html" || type == "text/rtf" || (type.starts_with("text/") && type != "text/plain" &&
                                                              !hasAttachments)) {
      EncodeFormattedBody();
    } else if (hasAttachments) {
      EncodeSingleAttachment();
    } else {
      EncodePlainText();
    }
  }
  Flush();
  stream_->flush();
}

void TmsCustomEncoder::RemoveStandardHeaders() {
  TmsHeaders& headers = message_.Headers();
  for (const char* name : {"From", "To", "CC", "BCC", "Return-Receipt-To", "X-Priority", "Subject",
                           "Mime-Version", "Content-Type", "X-Encoding", "Content-Transfer-Encoding"})
    headers.RemoveField(name);
}

// Each field with its continuation lines, folded where a line is too long;
// a field that cannot be brought within the limit is left out whole.
void TmsCustomEncoder::WriteOtherHeaders() {
  RemoveStandardHeaders();
  const TStringList& lines = message_.Headers().Lines();
  for (std::size_t first = 0; first < lines.size();) {
    std::size_t end = first + 1;
    while (end < lines.size() && !lines[end].empty() && (lines[end][0] == ' ' || lines[end][0] == '\t')) ++end;
    std::vector<std::string> field;
    bool kept = true;
    for (std::size_t i = first; i < end && kept; ++i) {
      std::vector<std::string> folded = FoldHeaderLine(lines[i]);
      kept = !folded.empty();
      field.insert(field.end(), folded.begin(), folded.end());
    }
    if (kept)
      for (const std::string& line : field) WriteLine(line);
    first = end;
  }
}

void TmsCustomEncoder::WriteHeaderField(std::string_view Line) {
  for (const std::string& line : FoldHeaderLine(Line)) WriteLine(line);
}

void TmsCustomEncoder::WriteParamField(std::string_view Head, const std::vector<std::string>& Params) {
  for (const std::string& line : FoldParamField(Head, Params)) WriteLine(line);
}

void TmsCustomEncoder::WriteSubject() {
  const std::string& subject = message_.Subject();
  if (subject.empty()) return;
  const std::vector<std::string> words = EncodeHeaderWords(subject);
  // Encoded words go one to a line, the further ones as continuation lines.
  WriteHeaderField("Subject:  " + words.front());
  for (std::size_t i = 1; i < words.size(); ++i) WriteHeaderField(" " + words[i]);
}

std::string TmsCustomEncoder::FormatAddress(const TmsMailAddress& Address) {
  return FormatDisplayName(Address.Name()) + " <" + Address.Address() + ">";
}

bool TmsCustomEncoder::BoundaryUsable(const std::string& Boundary) const {
  for (const std::string& used : boundaries_)
    if (used.find(Boundary) != std::string::npos || Boundary.find(used) != std::string::npos) return false;
  for (const std::string& line : message_.Body())
    if (line.find(Boundary) != std::string::npos) return false;
  const TmsAttList& attachments = message_.Attachments();
  for (int i = 0; i < attachments.Count(); ++i) {
    const TmsAttItem& item = attachments[i];
    if (item.Encoding() != aeBase64 && item.Data().find(Boundary) != std::string::npos) return false;
  }
  return true;
}

std::string TmsCustomEncoder::MakeBoundary() {
  static constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (;;) {
    std::string boundary = "=_";
    std::mt19937_64& random = BoundaryRandom();
    for (int i = 0; i < 24; ++i) boundary += kChars[random() % kChars.size()];
    if (!BoundaryUsable(boundary)) continue;
    boundaries_.push_back(boundary);
    return boundary;
  }
}

// A body written as it stands keeps the set it came labelled with (one
// such as ISO-2022-JP is written in 7-bit bytes); unlabelled, it is
// us-ascii.
void TmsCustomEncoder::WriteBodyTypeLines() {
  const std::string type = message_.BodyPartType().empty() ? "text/plain" : message_.BodyPartType();
  std::vector<std::string> params = HeaderParamTexts(message_.BodyTypeParams());
  if (message_.CharSet() == csUSASCII) {
    const bool labelled = IsCharSetName(message_.CharSetName()) && !HasEightBitByte(message_.Body());
    params.insert(params.begin(), "charset=\"" + (labelled ? BodyCharSetLabel(message_) : "us-ascii") + "\"");
    WriteParamField("Content-Type: " + type, params);
    WriteLine(longLines_ ? "Content-Transfer-Encoding: quoted-printable" : "Content-Transfer-Encoding: 7bit");
  } else {
    params.insert(params.begin(), "charset=\"" + BodyCharSetLabel(message_) + "\"");
    WriteParamField("Content-Type: " + type, params);
    WriteLine("Content-Transfer-Encoding: quoted-printable");
  }
}

// The body lines as they stand, or quoted-printable for the Latin-1 set
// and for lines too long to send as they are.  Either way every line ends
// with a line break: in a multipart the last one is the next delimiter's.
void TmsCustomEncoder::WriteBody() {
  if (message_.CharSet() == csISO8859 || longLines_) {
    WriteQuotedPrintableText(JoinLines(message_.Body()));
    return;
  }
  for (const std::string& line : message_.Body()) WriteLine(line);
}

void TmsCustomEncoder::EncodePlainText() {
  WriteBodyTypeLines();
  WriteLine("");
  WriteBody();
}

void TmsCustomEncoder::EncodeFormattedBody() {
  // A body of another text type (a message composed again from a store)
  // keeps its own.
  const std::string type = AsciiLower(FirstToken(message_.ContentType()));
  std::vector<std::string> params = HeaderParamTexts(message_.BodyTypeParams());
  if (message_.CharSet() != csUSASCII) params.insert(params.begin(), "charset=\"" + BodyCharSetLabel(message_) + "\"");
  WriteParamField("Content-Type: " + (type.starts_with("text/") ? type : std::string("text/rtf")), params);
  WriteLine("Content-Transfer-Encoding: quoted-printable");
  WriteLine("");
  // A formatted text given as its one "_htmbody.htm" / "_rtfbody.rtf"
  // attachment is carried as the body.
  const TmsAttList& attachments = message_.Attachments();
  if (message_.Body().empty() && attachments.Count() == 1) {
    const std::string name = LowerFileNamePart(attachments[0]);
    if (name == "_htmbody.htm" || name == "_rtfbody.rtf") {
      WriteQuotedPrintable(attachments[0].Data());
      return;
    }
  }
  WriteQuotedPrintableText(JoinLines(message_.Body()));
}

void TmsCustomEncoder::EncodeSingleAttachment() {
  const TmsAttItem& item = message_.Attachments()[0];
  const std::string name = FileNamePart(item.FileName());
  const TAttEncoding encoding = SentEncoding(item);
  WriteAttachmentType(item, true);
  WriteLine("Content-Transfer-Encoding: " + std::string(EncodingToken(encoding)));
  WriteParamField("Content-Disposition: attachment", {NameParam("filename", name)});
  WriteLine("");
  WriteAttachmentData(item, encoding);
}

void TmsCustomEncoder::EncodeMultipart(bool Alternative) {
  const TmsAttList& attachments = message_.Attachments();
  const TStringList& body = message_.Body();
  bool htmFirst = body.empty() && LowerFileNamePart(attachments[0]) == "_htmbody.htm";
  bool rtfFirst = body.empty() && LowerFileNamePart(attachments[0]) == "_rtfbody.rtf";
  auto isAlternative = [&](int i) { return LowerFileNamePart(attachments[i]).rfind("_alt.", 0) == 0; };

  std::string boundary = MakeBoundary();
  const std::string kind = Alternative                        ? "multipart/alternative"
                           : message_.MultipartType().empty() ? "multipart/mixed"
                                                              : message_.MultipartType();
  // A related multipart names the type of its first part, the body.
  const std::string rootType = kind == "multipart/related" && !body.empty()
                                   ? "; type=\"" + (message_.BodyPartType().empty() ? std::string("text/plain")
                                                                                     : message_.BodyPartType()) +
                                         "\""
                                   : std::string();
  WriteLine("Content-Type: " + kind + rootType + "; boundary=\"" + boundary + "\"");
  WriteLine("");
  WriteLine(MailString(kMailMultipartPreamble));
  WriteLine("");
  WriteLine("--" + boundary);

  std::string outer;
  bool nested = !Alternative && isAlternative(0);
  if (nested) {
    outer = boundary;
    boundary = MakeBoundary();
    WriteLine("Content-Type:  multipart/alternative; boundary=\"" + boundary + "\"");
    WriteLine("Content-Transfer-Encoding: 7bit");
    WriteLine("");
    WriteLine("--" + boundary);
  }
  // The line break before each delimiter belongs to the delimiter (RFC
  // 2046): a part's text is followed by exactly that one, so a reader finds
  // the text as it was given, with or without a line break at its end.
  if (!body.empty()) {
    WriteBodyTypeLines();
    WriteLine("");
    WriteBody();
    WriteLine("--" + boundary);
  }
  for (int i = 0; i < attachments.Count(); ++i) {
    const TmsAttItem& item = attachments[i];
    if (i > 0) {
      WriteLine("--" + boundary);
      htmFirst = rtfFirst = false;
    }
    const bool bare = Alternative || nested || htmFirst || rtfFirst;
    const std::string name = FileNamePart(item.FileName());
    const TAttEncoding encoding = SentEncoding(item);
    WriteAttachmentType(item, !bare);
    WriteLine("Content-Transfer-Encoding: " + std::string(EncodingToken(encoding)));
    if (!bare) WriteParamField("Content-Disposition: attachment", {NameParam("filename", name)});
    WriteLine("");
    WriteAttachmentData(item, encoding);
    if (EndsWithLostLineBreak(item, encoding)) WriteLine("");
    const bool last = i + 1 == attachments.Count();
    if (nested && (last || !isAlternative(i + 1))) {
      // The alternative bodies end here; the outer parts go on.
      WriteLine("--" + boundary + "--");
      nested = false;
      boundary = outer;
      WriteLine("");
    }
    if (last) WriteLine("--" + boundary + "--");
  }
}

// Encoded lines never begin with a dot (the encoder escapes it), so they go
// into the buffer without the dot check of WriteLine.
void TmsCustomEncoder::WriteQuotedPrintable(const std::string& Data) {
  AppendQuotedPrintableText(Data, out_);
  if (out_.size() >= kFlushSize) Flush();
}

// The encoder ends every line it writes, the last one included, so a line
// break at the very end of the text is not seen: an empty line stands for
// it.
void TmsCustomEncoder::WriteQuotedPrintableText(const std::string& Text) {
  WriteQuotedPrintable(Text);
  if (Text.ends_with("\r\n")) WriteLine("");
}

// Whether an attachment's text ends with a line break that its written
// lines do not show: every written line ends with one, which in a
// multipart is the next delimiter's, so such a break needs one more.
// Base64 text carries its data's every byte.
bool TmsCustomEncoder::EndsWithLostLineBreak(const TmsAttItem& Attachment, TAttEncoding Encoding) {
  const std::string& data = Attachment.Data();
  switch (Encoding) {
    case aeBase64:
      return false;
    case aeQuotedPrintable:
      return data.ends_with("\r\n");
    default:
      return !data.empty() && (data.back() == '\r' || data.back() == '\n');
  }
}

// A part written as its own lines that holds a line too long to send goes
// quoted-printable, which carries the same bytes in short lines; a
// multipart or message part must stay as its lines (RFC 2046).
TAttEncoding TmsCustomEncoder::SentEncoding(const TmsAttItem& Attachment) {
  if (Attachment.Encoding() != ae7Bit) return Attachment.Encoding();
  const std::string type = AsciiLower(FirstToken(Attachment.ContentType()));
  if (type.starts_with("multipart/") || type.starts_with("message/")) return ae7Bit;
  const std::string& data = Attachment.Data();
  std::size_t run = 0;
  for (const char c : data) {
    run = c == '\r' || c == '\n' ? 0 : run + 1;
    if (run > kMaxHeaderLineLength) return aeQuotedPrintable;
  }
  return ae7Bit;
}

// "Content-Type:" of an attachment: its type, the parameters it came with
// (those its stored type holds, cut short as it may be, and the others)
// and, when Named, its name.
void TmsCustomEncoder::WriteAttachmentType(const TmsAttItem& Attachment, bool Named) {
  const std::string& type = Attachment.ContentType();
  std::vector<std::string> params = HeaderParamTexts(type);
  for (std::string& param : HeaderParamTexts(Attachment.TypeParams())) params.push_back(std::move(param));
  if (Named) params.push_back(NameParam("name", FileNamePart(Attachment.FileName())));
  WriteParamField("Content-Type: " + FirstToken(type), params);
}

void TmsCustomEncoder::WriteAttachmentData(const TmsAttItem& Attachment, TAttEncoding Encoding) {
  const std::string& data = Attachment.Data();
  switch (Encoding) {
    case aeBase64:
      WriteBase64(data);
      break;
    case aeQuotedPrintable:
      WriteQuotedPrintable(data);
      break;
    default: {
      std::vector<std::string> lines;
      SplitTextLines(data, lines);
      for (const std::string& line : lines) WriteLine(line);
      break;
    }
  }
}

// 57 bytes to a line of 76 characters, written straight into the buffer
// (Base64 text never begins with a dot).  Full chunks go on; the one after
// the last full chunk may be empty, which gives an empty line.
void TmsCustomEncoder::WriteBase64(const std::string& Data) {
  const std::string_view data(Data);
  for (std::size_t pos = 0;; pos += kBase64Chunk) {
    const std::string_view chunk = data.substr(std::min(pos, data.size()), kBase64Chunk);
    AppendBase64Line(chunk, out_);
    out_.append("\r\n", 2);
    if (out_.size() >= kFlushSize) Flush();
    if (chunk.size() < kBase64Chunk) break;
  }
}

void TmsCustomEncoder::EncodeUU() {
  WriteLine("");
  for (const std::string& line : message_.Body()) WriteLine(line);
  const TmsAttList& attachments = message_.Attachments();
  for (int i = 0; i < attachments.Count(); ++i) {
    const TmsAttItem& item = attachments[i];
    std::string name = FileNamePart(item.FileName());
    if (name.find(' ') != std::string::npos) name = "\"" + name + "\"";
    WriteLine("");
    WriteLine("begin 600 " + name);
    // Full chunks go on; the one after the last full chunk may be empty,
    // which gives the one-character line of an empty chunk.
    const std::string_view data(item.Data());
    for (std::size_t pos = 0;; pos += kUUChunk) {
      const std::string_view chunk = data.substr(std::min(pos, data.size()), kUUChunk);
      WriteLine(UUEncodeLine(chunk));
      if (chunk.size() < kUUChunk) break;
    }
    WriteLine("`");
    WriteLine("end");
  }
}

// ---- Header blocks --------------------------------------------------------

void TmsMessageEncoder::WriteAddressField(const std::string& Name, const TmsAddressList& List) {
  if (List.Count() == 0) return;
  std::string head = Name;
  if (head.empty() || head.back() != ':') head += ':';
  if (head.size() < 10) head.resize(10, ' ');
  for (int i = 0; i < List.Count(); ++i) {
    std::string line = (i == 0 ? head : std::string(10, ' ')) + FormatAddress(List[i]);
    if (i + 1 < List.Count()) line += ',';
    WriteHeaderField(line);
  }
}

void TmsMessageEncoder::WriteHeaders() {
  WriteHeaderField("From:     " + FormatAddress(mail_.Sender()));
  WriteAddressField("To", mail_.Recipients());
  WriteAddressField("CC", mail_.CC());
  if (mail_.ReturnReceipt()) WriteHeaderField("Return-Receipt-To: <" + mail_.Sender().Address() + ">");
  if (mail_.Priority() == ptHigh) WriteLine("X-Priority: 1");
  if (mail_.Priority() == ptLow) WriteLine("X-Priority: 5");
  WriteOtherHeaders();
  WriteSubject();
  if (mail_.Encoding() == meMIME) WriteLine("Mime-Version: 1.0");
}

void TmsArticleEncoder::WriteHeaders() {
  WriteHeaderField("From:     " + FormatAddress(article_.Sender()));
  WriteHeaderField("Newsgroups: " + article_.NewsGroups());
  WriteOtherHeaders();
  WriteSubject();
  if (article_.Encoding() == meMIME) WriteLine("Mime-Version: 1.0");
}

// ---- The message's entry point --------------------------------------------

void ComposeMessage(TmsCustomMessage& Message, std::ostream& Target) {
  std::unique_ptr<TmsCustomEncoder> encoder;
  if (auto* article = dynamic_cast<TmsArticle*>(&Message))
    encoder = std::make_unique<TmsArticleEncoder>(*article);
  else if (auto* mail = dynamic_cast<TmsMessage*>(&Message))
    encoder = std::make_unique<TmsMessageEncoder>(*mail);
  else
    throw Exception("Unknown message class");
  encoder->SetStream(&Target);
  encoder->Encode();
}

}  // namespace qp
