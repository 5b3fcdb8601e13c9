// Content types given back to a message composed from what a store keeps
// of it, and the text the composer then writes.
#include <gtest/gtest.h>

#include <sstream>

#include "mail/Message.h"
#include "mail/StoredContent.h"

namespace qp {
namespace {

// Each case names an item, stores its bytes first and only then restores the stored type, because
// the character set is chosen from the data. The same stored "text/html" becomes charset "utf-8"
// for valid UTF-8 bytes and "iso-8859-1" for lone high bytes. A charset already in the stored
// value is kept as written. Multipart and message/rfc822 parts come out 7bit and the rest base64.
// A stored value with no subtype, or none at all, falls back to the type the name "a.pdf" gives.
TEST(StoredContent, AnAttachmentTakesTheTypeItCameWith) {
  const struct {
    const char* name;
    std::string stored;
    std::string data;
    // Compared with ContentType() and TypeParams() joined with nothing between them, so the
    // parameters are expected to bring their own "; " separator.
    std::string type;         // afterwards, with its parameters
    TAttEncoding encoding;    // afterwards
  } cases[] = {
      {"_alt.0", "text/html", "<p>plain</p>", "text/html", aeBase64},
      {"_alt.0", "text/html", "<p>Gr\xc3\xbc\xc3\x9f" "e</p>", "text/html; charset=\"utf-8\"", aeBase64},
      {"_alt.0", "text/html", "<p>Gr\xfc\xdf" "e</p>", "text/html; charset=\"iso-8859-1\"", aeBase64},
      {"_alt.0", "text/html; charset=koi8-r", "\xf0", "text/html; charset=koi8-r", aeBase64},
      {"_alt.1", "multipart/related; boundary=\"b\"", "--b\r\n\r\nx\r\n--b--", "multipart/related; boundary=\"b\"",
       ae7Bit},
      {"fwd.0", "message/rfc822", "Subject: x\r\n\r\ny", "message/rfc822", ae7Bit},
      {"a.pdf", "application/pdf", "%PDF", "application/pdf", aeBase64},
      // no MIME type stored: the type of the name stays
      {"a.pdf", "pdf", "%PDF", "application/pdf", aeBase64},
      {"a.pdf", "", "%PDF", "application/pdf", aeBase64},
      {"a.pdf", "text/", "%PDF", "application/pdf", aeBase64},
      {"a.pdf", "None", "%PDF", "application/pdf", aeBase64},
  };
  for (const auto& c : cases) {
    // Several cases share a name such as "a.pdf", so the stored value is traced too, to tell them
    // apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.stored);
    TmsAttItem item;
    item.SetFileName(c.name);
    item.Data() = c.data;
    // This runs after Data() is filled in, since cases 2 and 3 differ only in their bytes and must
    // get different charsets.
    RestoreAttachmentType(item, c.stored);
    // A bare type such as "application/pdf" means TypeParams() is expected to be empty.
    EXPECT_EQ(item.ContentType() + item.TypeParams(), c.type);
    EXPECT_EQ(item.Encoding(), c.encoding);
  }
}

// The composed text of a message given the type its body came with.
std::string Composed(const std::string& originalType, const std::vector<std::string>& body, bool withImage) {
  // The least a message needs to be written: one sender, one recipient and the body lines.
  TmsMessage message;
  message.Sender().SetAddress("carol@example.com");
  message.Recipients().AddAddress("dora@beta.test", "");
  message.SetBody(body);
  // One image attachment makes the message multipart, which is what gives the related, mixed and
  // signed cases a container with two parts.
  if (withImage) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName("att.0");
    item->Data() = "PNG";
    RestoreAttachmentType(*item, "image/png");
    message.Attachments().Add(std::move(item));
  }
  // The body type is restored with the attachment already in place, so the chosen container can
  // depend on both the original type and the parts present.
  RestoreBodyType(message, originalType);
  std::ostringstream out;
  // The whole message is written to a string so that its Content-Type lines can be read back in
  // order.
  message.SaveToStream(out);
  return out.str();
}

// The Content-Type lines of text begin, in order, with those expected.
void ExpectTypeLines(const std::string& text, const std::vector<std::string>& expected) {
  std::vector<std::string> typeLines;
  std::istringstream lines(text);
  // std::getline splits on LF only, so each line keeps its CR. Taking up to find_last_not_of('\r')
  // + 1 strips it: for "Content-Type: x\r" the last non-CR is 'x', so the CR is cut.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Content-Type:")) typeLines.push_back(line.substr(0, line.find_last_not_of('\r') + 1));
  // The counts are checked first, so the indexed loop below cannot run past either vector. On
  // failure the whole text is printed.
  ASSERT_EQ(typeLines.size(), expected.size()) << text;
  // Only a prefix is compared, because the written boundary values are not fixed and later
  // parameters may follow.
  for (std::size_t i = 0; i < typeLines.size(); ++i)
    EXPECT_TRUE(typeLines[i].starts_with(expected[i])) << typeLines[i] << "\n" << text;
}

// The original body type decides what is written. A text type is kept, and an empty one becomes
// text/plain. multipart/related stays related, and its type parameter is text/html only for a
// markup body or an explicit type. Signed and mixed become mixed with a plain body even when the
// body looks like HTML.
TEST(StoredContent, TheBodyIsWrittenAsTheTypeItCameAs) {
  const struct {
    const char* originalType;
    std::vector<std::string> body;
    bool withImage;
    // Each expected entry is a prefix of the written line at that position, e.g. "boundary=" with
    // the value left open.
    std::vector<std::string> typeLines;  // the Content-Type lines written, in order
  } cases[] = {
      {"text/html; charset=us-ascii", {"<p>hi</p>"}, false, {"Content-Type: text/html"}},
      {"text/calendar", {"BEGIN:VCALENDAR"}, false, {"Content-Type: text/calendar"}},
      {"text/plain", {"hi"}, false, {"Content-Type: text/plain; charset=\"us-ascii\""}},
      {"", {"hi"}, false, {"Content-Type: text/plain; charset=\"us-ascii\""}},
      {"multipart/related; boundary=x", {"<html><p>hi</p></html>"}, true,
       {"Content-Type: multipart/related; type=\"text/html\"; boundary=", "Content-Type: text/html; charset=\"us-ascii\"",
        "Content-Type: image/png; name=\"att.0\""}},
      {"multipart/related; type=\"text/plain\"; boundary=x", {"<not markup>"}, true,
       {"Content-Type: multipart/related; type=\"text/plain\"; boundary=", "Content-Type: text/plain; charset=\"us-ascii\"",
        "Content-Type: image/png; name=\"att.0\""}},
      // a related body that is no markup stays plain text
      {"multipart/related; boundary=x", {"hi"}, true,
       {"Content-Type: multipart/related; type=\"text/plain\"; boundary=", "Content-Type: text/plain; charset=\"us-ascii\"",
        "Content-Type: image/png; name=\"att.0\""}},
      // other kinds are written as mixed, as before
      {"multipart/signed; protocol=\"application/pgp-signature\"; boundary=x", {"<p>hi</p>"}, true,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"us-ascii\"",
        "Content-Type: image/png; name=\"att.0\""}},
      {"multipart/mixed; boundary=x", {"<p>hi</p>"}, true,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"us-ascii\"",
        "Content-Type: image/png; name=\"att.0\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.originalType);
    // Every case builds a fresh message, so nothing one case sets carries into the next.
    const std::string text = Composed(c.originalType, c.body, c.withImage);
    ExpectTypeLines(text, c.typeLines);
  }
}

// The type's own charset wins over the body bytes, e.g. windows-1252 for a Latin-1 body. An empty
// type gives "", and so does multipart/mixed, for 8-bit and ASCII bodies alike. multipart/related
// with a valid UTF-8 body gives "utf-8".
TEST(StoredContent, TheBodyCharacterSetComesFromItsOwnType) {
  const std::vector<std::string> utf8{"Gr\xc3\xbc\xc3\x9f" "e"};
  const std::vector<std::string> latin1{"Gr\xfc\xdf" "e"};
  EXPECT_EQ(StoredBodyCharSet("text/html; charset=windows-1252", latin1), "windows-1252");
  EXPECT_EQ(StoredBodyCharSet("", utf8), "");
  EXPECT_EQ(StoredBodyCharSet("multipart/related; boundary=x", utf8), "utf-8");
  EXPECT_EQ(StoredBodyCharSet("multipart/mixed; boundary=x", latin1), "");
  EXPECT_EQ(StoredBodyCharSet("multipart/mixed; boundary=x", {"ascii"}), "");
}


// The header lines a store kept: a multipart's text part type among them
// gives the body its type, parameters and character set, and is not
// written on; without one (a record of old) the body is written as before.
TEST(StoredContent, StoredHeaderLinesGiveTheTextPartItsType) {
  // A stored text part type line is this field name followed by ": " and the part's Content-Type
  // value.
  const std::string textLine = std::string(kTextPartTypeField) + ": ";
  // A pure ASCII body given as two lines, which leaves the charset to the message's own setting.
  const std::vector<std::string> ascii{"Flowed ", "text."};
  const std::vector<std::string> utf8{"Gr\xc3\xbc\xc3\x9f" "e"};
  const struct {
    const char* what;
    std::vector<std::string> header;
    std::vector<std::string> body;
    // With a text/ line the body takes its type, lowercased and quoted charset, and parameters
    // such as format and delsp. A part with no charset and 8-bit bytes gets "utf-8". A non-text
    // type like application/json is ignored, as if the line were missing. Alternative becomes
    // mixed, while related stays related.
    std::vector<std::string> typeLines;  // the Content-Type lines written, in order
  } cases[] = {
      {"a record of old, 8-bit text", {"Content-Type: multipart/mixed; boundary=x"}, utf8,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"utf-8\"", "Content-Type: image/png"}},
      {"a record of old, ASCII text", {"Content-Type: multipart/alternative; boundary=x"}, ascii,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"iso-8859-1\"",
        "Content-Type: image/png"}},
      {"flowed text in an alternative",
       {"Return-Path: <carol@example.com>", textLine + "text/plain; charset=UTF-8; format=flowed; delsp=yes",
        "Content-Type: multipart/alternative; boundary=x"},
       ascii,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"utf-8\"; format=flowed; delsp=yes",
        "Content-Type: image/png"}},
      {"an HTML text part first in a mixed one",
       {textLine + "text/html; charset=windows-1252", "Content-Type: multipart/mixed; boundary=x"}, {"<p>x</p>"},
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/html; charset=\"windows-1252\"",
        "Content-Type: image/png"}},
      {"8-bit text in a part that names no character set",
       {textLine + "text/plain; format=flowed", "Content-Type: multipart/mixed; boundary=x"}, utf8,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"utf-8\"; format=flowed",
        "Content-Type: image/png"}},
      {"a related one", {textLine + "text/html; charset=utf-8", "Content-Type: multipart/related; boundary=x"},
       {"<p>x</p>"},
       {"Content-Type: multipart/related; type=\"text/html\"; boundary=", "Content-Type: text/html; charset=\"utf-8\"",
        "Content-Type: image/png"}},
      {"a text part type that is no text type",
       {textLine + "application/json", "Content-Type: multipart/mixed; boundary=x"}, ascii,
       {"Content-Type: multipart/mixed; boundary=", "Content-Type: text/plain; charset=\"iso-8859-1\"",
        "Content-Type: image/png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmsMessage message;
    message.Sender().SetAddress("carol@example.com");
    message.Recipients().AddAddress("dora@beta.test", "");
    message.SetBody(c.body);
    // The message's own charset is the fallback. Without a usable stored text type, an ASCII body
    // is written as iso-8859-1, while a UTF-8 body still becomes "utf-8".
    message.SetCharSet(csISO8859);
    // The image part makes the message multipart, matching the stored multipart headers.
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName("att.0");
    item->Data() = "PNG";
    RestoreAttachmentType(*item, "image/png");
    message.Attachments().Add(std::move(item));
    TmsHeaders header;
    header.SetLines(c.header);
    // This reads the text part type among the kept lines and takes it out of the header, as the
    // next check requires.
    RestoreStoredBodyType(message, header);
    // Afterwards no kept line may still be a text part type line.
    for (const std::string& line : header) EXPECT_FALSE(IsTextPartTypeLine(line)) << line;
    // The header, now without that line, is written with the message, so any leftover would appear
    // in the output.
    message.Headers().Assign(header);
    std::ostringstream out;
    message.SaveToStream(out);
    const std::string text = out.str();
    // The private field name must appear nowhere in the written text, neither as a header nor in a
    // part.
    EXPECT_EQ(text.find(std::string(kTextPartTypeField)), std::string::npos) << text;
    ExpectTypeLines(text, c.typeLines);
  }
}

}  // namespace
}  // namespace qp
