// The content types of a message composed again from what a store keeps of
// it: its original header lines, its body lines and each attachment's data
// with the content type it came with.  Given back to the message, they let
// the composer write the parts the sender wrote, with their types (an HTML
// body stays HTML, an alternative HTML part is not an unnamed binary file,
// a nested multipart keeps its structure).
#pragma once

#include <string>
#include <string_view>

#include "mail/Message.h"

namespace qp {

// True when Text begins with a MIME type: a token, "/", a token
// (parameters may follow).
bool IsMimeType(std::string_view Text);

// Gives Item the content type it came with, StoredType, when that is a
// MIME type (else Item keeps the type of its name).  A text type keeps its
// parameters (but a name) as TypeParams; one without a
// character set gets the one its bytes need when they are not ASCII (UTF-8
// when they are valid UTF-8, else ISO-8859-1); a multipart or message type
// is carried as its own lines ("7bit"), as MIME asks.
void RestoreAttachmentType(TmsAttItem& Item, std::string_view StoredType);

// Gives Message the type of its body from the Content-Type it came with
// (OriginalType): a single formatted text ("text/html") is written as
// that type, a text keeps the parameters of its type other than the
// character set as the sender wrote them ("format=flowed; delsp=yes"),
// and a multipart/related keeps its kind, its body part the
// type its "type" parameter names, or text/html when the body is markup.
// Other multiparts are written as mixed (or alternative), as before.
void RestoreBodyType(TmsCustomMessage& Message, std::string_view OriginalType);

// The field in which a store keeps a message's TextPartType beside the
// message's own header lines (a record of old has none).
inline constexpr std::string_view kTextPartTypeField = "X-Quillpost-Text-Type";
// That field's line for Type, on one line.
std::string TextPartTypeLine(std::string_view Type);
bool IsTextPartTypeLine(std::string_view Line);

// Gives Message the type, parameters and character set of its body from
// the header lines a store kept of it (Header), and takes the text part's
// line out of them, so that it is not written on: a text part's type kept
// there is the body's own (a multipart's text part keeps "format=flowed"
// and its character set); without one the message's Content-Type tells
// what it can (RestoreBodyType, StoredBodyCharSet).
void RestoreStoredBodyType(TmsCustomMessage& Message, TmsHeaders& Header);

// The character set of a body that came with OriginalType: its "charset"
// when that type is the body's own (a text type, or none); the header of a
// multipart names no set for its text, so there 8-bit text that is valid
// UTF-8 is taken as UTF-8.  Empty: the body came unlabelled.
std::string StoredBodyCharSet(std::string_view OriginalType, const TStringList& Body);

}  // namespace qp
