// Message parser.
//
// A message is read once, line by line.  Its header block goes to the
// message (ProcessHeaders); "MIME-Version: 1.0" then selects the MIME
// reading, anything else the plain reading with uuencoded blocks.
//
// The MIME walk keeps the open multiparts' delimiters: the message's own
// and, while its first part is a multipart/alternative, that one's.  Each
// line that begins with "--" is checked against them, innermost first; a
// delimiter matches only as the whole line (trailing blanks allowed), so a
// boundary that begins another boundary is never taken for it.  The first
// part that is neither Base64 nor a nested multipart becomes the body;
// every other part becomes an attachment named after its parameters,
// or "att.N" / "_alt.N" (N the attachments already held; "_alt." inside a
// multipart/alternative, which the composer and the content-type rule
// rely on).  A part that ends at a delimiter of an outer multipart closes
// the inner ones with it.
//
// Lines keep their full length everywhere.  Base64 and quoted-printable
// parts are decoded line by line straight into the attachment's data, so a
// large part is never held twice.
#include "mail/MessageParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "mail/AttList.h"
#include "mail/Base64.h"
#include "mail/MailErrors.h"
#include "mail/MailStrings.h"
#include "mail/MailText.h"
#include "mail/QuotedPrintable.h"
#include "mail/UUCode.h"
#include "platform/AsciiText.h"

namespace qp {

namespace {

bool Contains(const std::string& Text, std::string_view Part) {
  return Text.find(Part) != std::string::npos;
}

bool IsMultipart(const std::string& Type) { return AsciiLower(FirstToken(Type)).rfind("multipart/", 0) == 0; }

bool IsBlankOnly(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// How a part's data is carried, from its Content-Transfer-Encoding value.
struct TransferStyle {
  TAttEncoding encoding = ae7Bit;
  bool uuencoded = false;
};

TransferStyle StyleOf(const std::string& Cte) {
  const std::string cte = AsciiLower(Cte);
  if (cte == "base64") return {aeBase64, false};
  if (cte.rfind("x-uue", 0) == 0) return {aeBase64, true};
  if (cte == "quoted-printable") return {aeQuotedPrintable, false};
  return {};
}

// One data line of a uuencoded block: the count character, then about four
// characters per three bytes, all of them from the uuencode range.
bool LooksLikeUULine(std::string_view Line) {
  while (!Line.empty() && (Line.back() == ' ' || Line.back() == '\t') && Line.size() > 1)
    Line.remove_suffix(1);
  if (Line.empty()) return false;
  if (Line == "`" || AsciiIEquals(Line, "end")) return true;
  for (char c : Line)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 96) return false;
  const std::size_t count = (static_cast<unsigned char>(Line[0]) - 32) & 63;
  if (count == 0) return Line.size() <= 2;
  const std::size_t chars = Line.size() - 1;
  const std::size_t least = (count * 4 + 2) / 3;
  const std::size_t most = (count + 2) / 3 * 4 + 1;  // one check character allowed
  return chars >= least && chars <= most;
}

// "begin", a blank, a mode of three or four octal digits, a blank and a name.
bool IsBeginLineShape(std::string_view Line) {
  if (!IsUUBegin(Line) || Line.size() < 11 || !AsciiIStartsWith(Line, "begin ")) return false;
  std::size_t i = 6;
  std::size_t digits = 0;
  while (i < Line.size() && Line[i] >= '0' && Line[i] <= '7') ++i, ++digits;
  if (digits < 3 || digits > 4 || i >= Line.size() || Line[i] != ' ') return false;
  return !IsBlankOnly(Line.substr(i + 1));
}

// Moves an attachment's decoded data from memory to its data file as it
// grows, so that an attachment of any size is held a block at a time.
// Without a file name it does nothing and the data stays in memory.
class TDataSpill {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  TDataSpill(TmsAttItem& Item, const std::string& FileName) : name_(FileName) {
    if (FileName.empty()) return;
    Item.SetDataFile(FileName);  // the item owns the file from here on
    out_.open(FileName, std::ios::binary | std::ios::trunc);
    if (!out_) throw EFCreateError(FileName, std::strerror(errno));
  }
  // Data has grown past a block.
  bool Due(const std::string& Data) const { return out_.is_open() && Data.size() >= kBlock; }
  // Writes Data out but for its last Keep bytes, which a decoder may still
  // take back.
  void Take(std::string& Data, std::size_t Keep) {
    const std::size_t count = Data.size() - std::min(Keep, Data.size());
    out_.write(Data.data(), static_cast<std::streamsize>(count));
    if (!out_) throw EFCreateError(name_, std::strerror(errno));
    Data.erase(0, count);
  }
  void Finish(std::string& Data) {
    if (!out_.is_open()) return;
    Take(Data, 0);
    out_.close();
    if (!out_) throw EFCreateError(name_, std::strerror(errno));
  }

 private:
  std::string name_;
  std::ofstream out_;
};

}  // namespace

EMessageParserError::EMessageParserError(int Number)
    : Exception(MailString(Number)), number_(Number) {}

namespace {

// Source, cleared and set back to its start.
std::istream& Rewound(std::istream& Source) {
  Source.clear();
  Source.seekg(0);
  if (!Source) Source.clear();  // a stream that cannot seek is read from where it is
  return Source;
}

}  // namespace

TmsCustomDecoder::TmsCustomDecoder(std::istream& Source) : reader_(Rewound(Source)) {}

TmsCustomDecoder::~TmsCustomDecoder() = default;

void TmsCustomDecoder::RaiseError(int Number) const { throw EMessageParserError(Number); }

void TmsCustomDecoder::Decode() {
  ReadHeaderLines(headers_);
  ProcessHeaders();
  try {
    if (headers_.GetFieldValue("MIME-VERSION") == "1.0")
      DecodeMIME();
    else
      DecodePlain();
  } catch (const EMessageParserError& e) {
    HandleError(e.what());
  }
}

void TmsCustomDecoder::ReadHeaderLines(TmsHeaders& List) {
  List.Clear();
  std::string_view line;
  while (reader_.ReadLine(line) && !line.empty()) List.Add(std::string(line));
  if (reader_.ReadFailed()) RaiseError(kMailUnableToRetrieveHeaders);
}

void TmsCustomDecoder::HandleError(const std::string& Text) {
  TStringList& body = message_->Body();
  body.push_back("The following error has been occured while processing the message:");
  body.push_back(Text);
  body.push_back("The original message will be stored as an attachment");
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName("original.eml");
  item->SetContentType("message/rfc822");
  item->SetEncoding(ae7Bit);
  const std::string dataFile = NextDataFile();
  if (dataFile.empty()) {
    item->Data() = reader_.ReadAll();
  } else {
    item->SetDataFile(dataFile);
    std::ofstream out(dataFile, std::ios::binary | std::ios::trunc);
    if (!out || !reader_.CopyAll(out)) throw EFCreateError(dataFile, std::strerror(errno));
  }
  message_->Attachments().Add(std::move(item));
}

void TmsCustomDecoder::ClearBody() {
  message_->Body().clear();
  bodyBytes_ = 0;
  bodyCut_ = false;
}

void TmsCustomDecoder::AddBodyLine(std::string_view Line) {
  const std::size_t limit = message_->BodyLimit();
  if (bodyCut_ || (limit > 0 && bodyBytes_ + Line.size() + 2 > limit)) {
    bodyCut_ = true;
    return;
  }
  bodyBytes_ += Line.size() + 2;
  message_->Body().emplace_back(Line);
}

std::string TmsCustomDecoder::NextDataFile() {
  const std::string& prefix = message_->AttachmentFilePrefix();
  if (prefix.empty()) return {};
  return prefix + std::to_string(++dataFiles_);
}

std::string TmsCustomDecoder::GeneratedName(bool Alternative) const {
  return (Alternative ? "_alt." : "att.") + std::to_string(message_->Attachments().Count());
}

// ---- Plain messages and uuencoded blocks ----------------------------------

// Line must not be a view into the reader's buffer (the next line is read).
bool TmsCustomDecoder::IsUUBlockStart(std::string_view Line) {
  if (!IsBeginLineShape(Line)) return false;
  // Ordinary text may look like a begin line ("Begin 100 metres ..."); a
  // block also needs a data line (or its end) right after it.
  std::string_view next;
  if (!reader_.ReadLine(next)) return false;
  const bool isBlock = LooksLikeUULine(next);
  reader_.UnreadLine();
  return isBlock;
}

void TmsCustomDecoder::DecodePlain() {
  std::string_view line;
  while (reader_.ReadLine(line)) {
    if (line.size() >= 11 && IsBeginLineShape(line)) {
      std::string begin(line);
      if (IsUUBlockStart(begin)) {
        DecodeUUBlock(begin);
        continue;
      }
      AddBodyLine(begin);
      continue;
    }
    AddBodyLine(line);
  }
}

void TmsCustomDecoder::DecodePlainFrom(std::string BeginLine) {
  DecodeUUBlock(BeginLine);
  DecodePlain();
}

void TmsCustomDecoder::DecodeUUBlock(const std::string& BeginLine) {
  auto item = std::make_unique<TmsAttItem>();
  try {
    TDataSpill spill(*item, NextDataFile());
    // The name after a mode of any width, read as the uuencode codec reads
    // it after a three-digit one.
    const std::size_t afterMode = BeginLine.find(' ', 6);
    const std::string name = UUFileName("begin 644" + BeginLine.substr(afterMode));
    item->SetFileName(name.empty() ? GeneratedName(false) : name);
    std::string_view line;
    while (reader_.ReadLine(line)) {
      if (AsciiIEquals(line, "end")) break;
      if (line.empty()) continue;
      const unsigned char count = UUCharValue(line[0]);
      if (count == 0) {
        // The zero-length line (some writers give two); "end" normally
        // follows.
        while (reader_.ReadLine(line) && (line == "`" || line == " ")) {
        }
        if (!reader_.EndOfData() && !AsciiIEquals(line, "end")) reader_.UnreadLine();
        break;
      }
      item->Data() += UUDecodeLine(line);
      if (spill.Due(item->Data())) spill.Take(item->Data(), 0);
    }
    spill.Finish(item->Data());
  } catch (const Exception&) {
    RaiseError(kMailDecodeAttachmentError);
  }
  message_->Attachments().Add(std::move(item));
  message_->SetEncoding(meUU);
}

// ---- MIME -----------------------------------------------------------------

void TmsCustomDecoder::DecodeMIME() {
  const std::string ct = AsciiLower(headers_.GetFieldValue("Content-type"));
  if (Contains(ct, "multipart/alternative")) {
    topAlternative_ = true;
    DecodeMultipart();
  } else if (Contains(ct, "multipart")) {
    DecodeMultipart();
  } else if (ct.empty() || Contains(ct, "text/")) {
    DecodeSinglePartText();
  } else {
    DecodeSinglePartAttachment();
  }
}

void TmsCustomDecoder::DecodeSinglePartText() {
  const std::string contentType = headers_.GetFieldValue("Content-Type");
  const std::string type = AsciiLower(FirstToken(contentType));
  if (type == "text/html" || type == "text/rtf") message_->SetContentType(type);
  message_->SetCharSetName(GetParamValue("charset", contentType));
  const TransferStyle style = StyleOf(headers_.GetFieldValue("Content-Transfer-Encoding"));
  const std::string cte = AsciiLower(headers_.GetFieldValue("Content-Transfer-Encoding"));
  TStringList& body = message_->Body();
  ClearBody();
  if (cte == "quoted-printable") message_->SetCharSet(csISO8859);
  std::string_view line;
  if (cte == "base64") {
    std::string data;
    TBase64Appender decoder(data);
    const std::size_t limit = message_->BodyLimit();
    while (reader_.ReadLine(line))
      if (limit == 0 || data.size() <= limit) decoder.Line(line);
    decoder.Finish();
    SplitTextLines(data, body);
    return;
  }
  while (reader_.ReadLine(line)) {
    if (line.size() >= 11 && IsBeginLineShape(line)) {
      std::string begin(line);
      if (IsUUBlockStart(begin)) {
        // Text with uuencoded blocks: read on as a plain message.
        DecodePlainFrom(std::move(begin));
        return;
      }
      AddBodyLine(begin);
      continue;
    }
    AddBodyLine(line);
  }
  if (style.encoding == aeQuotedPrintable) {
    const std::string text = QuotedPrintableDecode(body);
    body.clear();
    SplitTextLines(text, body);
  }
}

void TmsCustomDecoder::DecodeSinglePartAttachment() {
  const std::string ct = CutShort(headers_.GetFieldValue("Content-type"));
  if (ct.empty()) RaiseError(kMailMissingContentType);
  ReadAttachment(headers_, ct, false);
}

// ---- The multipart walk ---------------------------------------------------

TmsCustomDecoder::Stop TmsCustomDecoder::Classify(std::string_view Line) const {
  if (Line.size() < 2 || Line[0] != '-' || Line[1] != '-') return {LineKind::Data, 0};
  for (std::size_t i = levels_.size(); i-- > 0;) {
    const std::string& delimiter = levels_[i].delimiter;
    if (Line.size() < delimiter.size() || Line.compare(0, delimiter.size(), delimiter) != 0) continue;
    std::string_view rest = Line.substr(delimiter.size());
    bool close = false;
    if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
      close = true;
      rest.remove_prefix(2);
    }
    if (IsBlankOnly(rest)) return {close ? LineKind::Close : LineKind::Open, i};
  }
  return {LineKind::Data, 0};
}

TmsCustomDecoder::Stop TmsCustomDecoder::SkipToDelimiter() {
  std::string_view line;
  while (reader_.ReadLine(line)) {
    const Stop stop = Classify(line);
    if (stop.kind != LineKind::Data) return stop;
  }
  return {LineKind::End, 0};
}

void TmsCustomDecoder::DecodeMultipart() {
  const std::string boundary = GetParamValue("Boundary", headers_.GetFieldValue("Content-Type"));
  levels_.push_back({"--" + boundary, topAlternative_});
  // The preamble, up to the first delimiter.
  std::string_view line;
  for (;;) {
    if (!reader_.ReadLine(line)) RaiseError(kMailNoBoundary);
    if (Classify(line).kind == LineKind::Open) break;
  }
  bool bodyTaken = false;
  while (!levels_.empty()) {
    ReadHeaderLines(partHeaders_);
    if (++parts_ > kMaxMimeParts) RaiseError(kMailDecodeAttachmentError);
    const std::string partType = partHeaders_.GetFieldValue("Content-Type");
    if (EnterNested(partType)) continue;
    const std::string cte = partHeaders_.GetFieldValue("Content-Transfer-Encoding");
    Stop stop{};
    if (!bodyTaken && AsciiLower(cte) != "base64" && !IsMultipart(partType)) {
      bodyTaken = true;
      message_->SetCharSetName(GetParamValue("charset", partType));
      message_->SetTextPartType(std::string(TrimAsciiControls(partType)));
      stop = ReadBodyPart(cte);
      if (stop.kind == LineKind::End) RaiseError(kMailNoBoundary);
      if (stop.kind == LineKind::Close && stop.level == 0 && message_->Attachments().Count() == 0) {
        // A multipart message with this one part only.
        message_->SetContentType(partType);
        levels_.clear();
        break;
      }
    } else {
      bodyTaken = true;
      std::string pct = partType.empty() ? "text/plain" : partType;
      stop = ReadAttachment(partHeaders_, pct, levels_.back().alternative);
    }
    if (!FinishPart(stop)) break;
  }
  levels_.clear();
}

// Opens a multipart/alternative that is the first part of the message:
// its parts are the body's alternative forms.  Any other nested multipart
// is a leaf of the walk (false): it becomes one attachment that keeps its
// bytes, delimiters and all.
bool TmsCustomDecoder::EnterNested(const std::string& PartType) {
  if (levels_.size() != 1 || parts_ != 1) return false;
  if (!Contains(AsciiLower(PartType), "multipart/alternative")) return false;
  const std::string boundary = GetParamValue("boundary", PartType);
  if (boundary.empty()) return false;
  levels_.push_back({"--" + boundary, true});
  // Its preamble, up to its first delimiter.
  const Stop stop = SkipToDelimiter();
  if (stop.kind == LineKind::End) RaiseError(kMailNoBoundary);
  if (stop.kind == LineKind::Open && stop.level == levels_.size() - 1) return true;
  // No part at all inside it: whatever ended it ends this part.
  if (!FinishPart(stop)) levels_.clear();
  return true;
}

// After a part ended at Stop: closes what Stop closes; true when another
// part follows (its header block is next), false when the walk is done.
bool TmsCustomDecoder::FinishPart(Stop At) {
  for (;;) {
    if (At.kind == LineKind::End) {
      // The outermost multipart may end with the data; a nested one may not.
      if (levels_.size() > 1) RaiseError(kMailNoClosingBoundary);
      return false;
    }
    levels_.resize(At.level + 1);
    if (At.kind == LineKind::Open) return true;
    levels_.pop_back();
    if (levels_.empty()) return false;  // the rest is the epilogue
    // A nested alternative is complete: the outer multipart must go on.
    At = SkipToDelimiter();
    if (At.kind == LineKind::End) RaiseError(kMailNoClosingBoundary);
  }
}

TmsCustomDecoder::Stop TmsCustomDecoder::ReadBodyPart(const std::string& TransferEncoding) {
  TStringList& body = message_->Body();
  ClearBody();
  const bool quoted = AsciiLower(TransferEncoding) == "quoted-printable";
  if (quoted) message_->SetCharSet(csISO8859);
  Stop stop{LineKind::End, 0};
  std::string_view line;
  while (reader_.ReadLine(line)) {
    stop = Classify(line);
    if (stop.kind != LineKind::Data) break;
    AddBodyLine(line);
    stop = {LineKind::End, 0};
  }
  // The line break before a delimiter belongs to the delimiter, so the
  // lines read are the part's text joined by line breaks: an empty last
  // line is a line break the text ends with.
  if (body.empty()) body.emplace_back();
  if (quoted) {
    const std::string text = QuotedPrintableDecode(body);
    body.clear();
    SplitTextLines(text, body);
  }
  return stop;
}

// A new attachment named from its headers: the "name" parameter of Type,
// else the disposition's "filename" (either in the RFC 2231 form when the
// mail program wrote it so), else the generated name.  A named
// part takes the content type registered for its extension, except the
// single part of a message, which keeps its own; the transfer style always
// comes from the headers.
std::unique_ptr<TmsAttItem> TmsCustomDecoder::NewAttachment(const TmsHeaders& PartHeaders,
                                                            const std::string& Type, bool Alternative) {
  auto item = std::make_unique<TmsAttItem>();
  std::string name = GetNameParamValue("name", Type);
  if (name.empty()) name = GetNameParamValue("filename", PartHeaders.GetFieldValue("Content-Disposition"));
  const bool generated = name.empty();
  item->SetFileName(generated ? GeneratedName(Alternative) : name);
  if (generated || levels_.empty()) item->SetContentType(FirstToken(Type));
  // A nested multipart keeps its boundary, without which its bytes could
  // not be read again.
  if (IsMultipart(Type)) item->SetContentType(std::string(TrimAsciiControls(Type)));
  // A text part keeps what its type's parameters say of its text (its
  // character set, "format=flowed"); the composer names it anew.
  if (AsciiLower(FirstToken(Type)).starts_with("text/") && AsciiLower(item->ContentType()).starts_with("text/"))
    item->SetTypeParams(ParamsExcept(Type, {"name"}));
  item->SetEncoding(StyleOf(PartHeaders.GetFieldValue("Content-Transfer-Encoding")).encoding);
  return item;
}

// Reads one attachment, the single part of a message (up to the end of
// the data) or a part of a multipart (up to the delimiter that ends it),
// decoding as its transfer style says, and adds it to the message.
TmsCustomDecoder::Stop TmsCustomDecoder::ReadAttachment(const TmsHeaders& PartHeaders, const std::string& Type,
                                                        bool Alternative) {
  std::unique_ptr<TmsAttItem> item;
  Stop stop{LineKind::End, 0};
  try {
    item = NewAttachment(PartHeaders, Type, Alternative);
    TDataSpill spill(*item, NextDataFile());
    const TransferStyle style = StyleOf(PartHeaders.GetFieldValue("Content-Transfer-Encoding"));
    std::string& data = item->Data();
    TBase64Appender decoder(data);
    TQuotedPrintableDecoder quoted(data);
    bool sevenBitLines = false;
    std::string_view line;
    while (reader_.ReadLine(line)) {
      stop = Classify(line);
      if (stop.kind != LineKind::Data) break;
      stop = {LineKind::End, 0};
      if (style.encoding == aeBase64) {
        // A single Base64 part also ends at a line holding only a dot.
        if (levels_.empty() && line == ".") break;
        if (line.empty()) continue;
        if (!style.uuencoded)
          decoder.Line(line);
        else if (!IsUUBegin(line) && line != "`" && !AsciiIEquals(line, "end"))
          data += UUDecodeLine(line);
      } else if (style.encoding == aeQuotedPrintable) {
        quoted.Line(line);
      } else {
        data.append(line);
        data += "\r\n";
        sevenBitLines = true;
      }
      // A line end the delimiter may take back stays; so does a paragraph
      // that a soft line break keeps open.
      if (spill.Due(data) && !quoted.InParagraph()) {
        spill.Take(data, 2);
        quoted.Restart();
      }
    }
    decoder.Finish();
    // The line break before a delimiter belongs to the delimiter, not to
    // the text of the part.
    if (stop.kind != LineKind::End) {
      if (style.encoding == aeQuotedPrintable) quoted.DropLastLineEnd();
      if (style.encoding == ae7Bit && sevenBitLines) data.resize(data.size() - 2);
    }
    spill.Finish(data);
  } catch (const EMessageParserError&) {
    throw;
  } catch (const Exception&) {
    RaiseError(kMailDecodeAttachmentError);
  }
  message_->Attachments().Add(std::move(item));
  return stop;
}

// ---- Decoders and the message's entry point -------------------------------

// The message's own class (mail or news) reads its header fields.
void TmsCustomDecoder::ProcessHeaders() { message_->GetHeaderInfo(headers_); }

void ParseMessage(TmsCustomMessage& Message, std::istream& Source) {
  TmsCustomDecoder decoder(Source);
  decoder.SetMessage(&Message);
  decoder.Decode();
}

}  // namespace qp
