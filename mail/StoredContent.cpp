// Content types given back to a message composed from a store.
#include "mail/StoredContent.h"

#include <algorithm>
#include <cctype>

#include "mail/MailText.h"
#include "mail/MessageComposer.h"
#include "platform/AsciiText.h"

namespace qp {
namespace {

// RFC 2045 token characters.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool HasEightBitByte(std::string_view Data) {
  return std::any_of(Data.begin(), Data.end(), [](char c) { return (c & 0x80) != 0; });
}

// The first line of text that is not blank begins with markup.
bool LooksLikeMarkup(const TStringList& Body) {
  for (const std::string& line : Body) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos) return line[first] == '<';
  }
  return false;
}

}  // namespace

bool IsMimeType(std::string_view Text) {
  const std::size_t slash = Text.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  if (!std::all_of(Text.begin(), Text.begin() + slash, IsTokenChar)) return false;
  const std::string_view rest = Text.substr(slash + 1);
  const std::size_t end = std::find_if_not(rest.begin(), rest.end(), IsTokenChar) - rest.begin();
  if (end == 0) return false;
  return end == rest.size() || rest[end] == ';' || rest[end] == ' ' || rest[end] == '\t';
}

void RestoreAttachmentType(TmsAttItem& Item, std::string_view StoredType) {
  std::string type(TrimAsciiControls(StoredType));
  if (!IsMimeType(type)) return;
  const std::string bare = AsciiLower(FirstToken(type));
  if (bare.starts_with("text/")) {
    // Its parameters as the part came with them, of any length.
    std::string params = ParamsExcept(type, {"name"});
    const std::string& data = Item.Data();
    if (GetParamValue("charset", type).empty() && HasEightBitByte(data))
      params += std::string("; charset=\"") + (IsUtf8(data) ? "utf-8" : "iso-8859-1") + "\"";
    Item.SetContentType(FirstToken(type));
    Item.SetTypeParams(params);
    return;
  }
  Item.SetContentType(type);
  if (bare.starts_with("multipart/") || bare.starts_with("message/")) Item.SetEncoding(ae7Bit);
}

std::string StoredBodyCharSet(std::string_view OriginalType, const TStringList& Body) {
  const std::string type = AsciiLower(FirstToken(OriginalType));
  if (type.empty() || type.starts_with("text/")) return GetParamValue("charset", OriginalType);
  bool eightBit = false;
  for (const std::string& line : Body) {
    if (!IsUtf8(line)) return {};
    eightBit = eightBit || HasEightBitByte(line);
  }
  return eightBit ? "utf-8" : "";
}

namespace {

// A text type's parameters go on the body: the character set its own way
// (StoredBodyCharSet), the others as the sender wrote them, since they
// tell how to show the text ("format=flowed").
void RestoreTextParams(TmsCustomMessage& Message, std::string_view TextType) {
  Message.SetBodyTypeParams(ParamsExcept(TextType, {"charset"}));
}

bool IsTextType(std::string_view Type) {
  return IsMimeType(Type) && AsciiLower(FirstToken(Type)).starts_with("text/");
}

}  // namespace

void RestoreBodyType(TmsCustomMessage& Message, std::string_view OriginalType) {
  const std::string type = AsciiLower(FirstToken(OriginalType));
  if (!IsMimeType(type)) return;
  if (type.starts_with("text/")) {
    if (type != "text/plain") Message.SetContentType(type);
    RestoreTextParams(Message, OriginalType);
    return;
  }
  // Only a related multipart is kept as such: its meaning survives being
  // composed again, where a signed or encrypted one (whose parameters and
  // bytes are not kept) would not.
  if (type != "multipart/related") return;
  Message.SetMultipartType(type);
  const std::string bodyType = AsciiLower(FirstToken(GetParamValue("type", OriginalType)));
  if (bodyType.starts_with("text/") && IsMimeType(bodyType))
    Message.SetBodyPartType(bodyType);
  else if (type == "multipart/related" && LooksLikeMarkup(Message.Body()))
    Message.SetBodyPartType("text/html");
}

std::string TextPartTypeLine(std::string_view Type) {
  // One line whatever the value held: a line break would end the field.
  std::string line = std::string(kTextPartTypeField) + ": ";
  for (const char c : Type) line += c == '\r' || c == '\n' ? ' ' : c;
  return line;
}

bool IsTextPartTypeLine(std::string_view Line) {
  return Line.size() > kTextPartTypeField.size() && AsciiIStartsWith(Line, kTextPartTypeField) &&
         Line[kTextPartTypeField.size()] == ':';
}

void RestoreStoredBodyType(TmsCustomMessage& Message, TmsHeaders& Header) {
  const std::string field(kTextPartTypeField);
  const std::string textType = Header.GetFieldValue(field);
  while (std::any_of(Header.begin(), Header.end(), [](const std::string& l) { return IsTextPartTypeLine(l); }))
    Header.RemoveField(field);
  const std::string originalType = Header.GetFieldValue("Content-Type");
  if (!IsTextType(textType)) {
    // A record of old keeps the type of the message only.
    Message.SetCharSetName(StoredBodyCharSet(originalType, Message.Body()));
    RestoreBodyType(Message, originalType);
    return;
  }
  // A text part that names no set of its own is read as a multipart's.
  std::string charSet = StoredBodyCharSet(textType, Message.Body());
  if (charSet.empty()) charSet = StoredBodyCharSet(originalType, Message.Body());
  Message.SetCharSetName(charSet);
  RestoreBodyType(Message, originalType);
  const std::string bodyType = AsciiLower(FirstToken(textType));
  if (AsciiLower(FirstToken(originalType)).starts_with("multipart/"))
    Message.SetBodyPartType(bodyType == "text/plain" ? std::string() : bodyType);
  RestoreTextParams(Message, textType);
}

}  // namespace qp
