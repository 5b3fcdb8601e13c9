// The message parser: what each kind of message gives (body, attachments,
// transfer style), the explanation and "original.eml" for structures that
// cannot be followed, and the faults it must not have: lines cut at 255
// characters, ordinary text taken for a uuencoded block, text between
// blocks dropped, data lost behind a one-part nested alternative, deep
// nesting overflowing the stack, nested multiparts other than the first
// alternative taken apart.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mail/Base64.h"
#include "mail/Message.h"
#include "mail/MessageLineReader.h"
#include "mail/MessageParser.h"
#include "mail/UUCode.h"

namespace qp {
namespace {

// Puts a CR LF after every line, the last one included, so {"a", "b"} gives "a\r\nb\r\n" and an
// empty vector gives an empty string. Messages built with it therefore always end with a line
// break unless text is appended by hand.
std::string Crlf(const std::vector<std::string>& Lines) {
  std::string text;
  for (const std::string& line : Lines) text += line + "\r\n";
  return text;
}

// Loads the text into a fresh message through LoadFromStream and hands it back. Nothing is caught
// here, so an exception from the load reaches the test, which HeaderErrorsReachTheCaller relies
// on.
std::unique_ptr<TmsMessage> Parse(const std::string& Text) {
  auto message = std::make_unique<TmsMessage>();
  std::istringstream in(Text);
  message->LoadFromStream(in);
  return message;
}

// Puts a bare LF between lines and none after the last, so {"Hello", "there"} becomes
// "Hello\nthere" and an empty list becomes "". Expected bodies are written in this form, so a
// trailing empty line shows up as a final "\n".
std::string Joined(const TStringList& Lines) {
  std::string text;
  for (std::size_t i = 0; i < Lines.size(); ++i) text += (i ? "\n" : "") + Lines[i];
  return text;
}

// Encodes Data in slices of Width bytes, one encoded line per slice. With the default 57 each line
// is 76 characters; 300 bytes give five full lines and a sixth covering 15 bytes. Width 600 gives
// 800-character lines for the long-line case.
std::vector<std::string> Base64Lines(const std::string& Data, std::size_t Width = 57) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < Data.size(); i += Width) lines.push_back(Base64EncodeLine(Data.substr(i, Width)));
  return lines;
}

// Slices of 45 bytes, one uuencoded line each, then the "`" line of zero length; the "end" line is
// left to the caller. For example, 1000 bytes give 22 full lines, one line of 10 bytes and the
// closing line.
std::vector<std::string> UULines(const std::string& Data) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < Data.size(); i += 45) lines.push_back(UUEncodeLine(Data.substr(i, 45)));
  lines.push_back("`");
  return lines;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> Parts) {
  std::vector<std::string> out;
  for (const auto& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Headers shared by the MIME cases; the case at "Mime-Version: 1.0 (generated)" shows that a
// version line with a trailing comment is not taken as MIME.
const std::vector<std::string> kMimeHead = {"From: Ann <ann@example.org>", "To: bob@example.org",
                                            "Subject: test", "MIME-Version: 1.0"};

// Deterministic bytes: byte i is (i*37+11) mod 256, e.g. 11, 48, 85. Since 37 is odd, any 256
// consecutive values are all different, so the 300- and 1000-byte blocks hold every byte value,
// NUL, CR, LF and 0xFF included.
std::string Binary(std::size_t N) {
  std::string data;
  for (std::size_t i = 0; i < N; ++i) data += static_cast<char>((i * 37 + 11) & 0xFF);
  return data;
}

struct ExpectedAttachment {
  std::string name;
  std::string data;
};

// encoding defaults to meMIME, so only the uuencoded cases give it; attachments are compared in
// order, by name and data.
struct ParseCase {
  const char* label;
  std::string text;
  std::string body;
  std::vector<ExpectedAttachment> attachments;
  TMsgEncoding encoding = meMIME;
};

std::vector<ParseCase> ParseCases() {
  // Built per call and shared by several cases: pdf is 300 bytes, bin 1000, and wideLine 400
  // characters, past the 255 at which lines must not be cut.
  const std::string pdf = Binary(300);
  const std::string bin = Binary(1000);
  const std::string wideLine(400, 'w');
  std::vector<ParseCase> cases;
  // The preamble line before the first "--XX" is dropped, and the text part's two lines make the
  // body. The base64 part, named in its Content-Type, decodes back to the 300 bytes.
  cases.push_back({"mixed text and base64 part; preamble not in the body",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=\"XX\"", "",
                                 "This is a multipart message in MIME format", "--XX",
                                 "Content-Type: text/plain", "", "Hello", "there", "--XX",
                                 "Content-Type: application/pdf; name=\"x.pdf\"",
                                 "Content-Transfer-Encoding: base64", ""},
                                Base64Lines(pdf), {"--XX--"}})),
                   "Hello\nthere",
                   {{"x.pdf", pdf}}});
  // In a top-level alternative the plain part becomes the body, and the HTML part becomes an
  // attachment named "_alt.0" with its text as data.
  cases.push_back({"alternative: plain text is the body, HTML the _alt. attachment",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/alternative; boundary=A", "", "--A",
                                 "Content-Type: text/plain", "", "plain", "--A", "Content-Type: text/html", "",
                                 "<b>html</b>", "--A--"}})),
                   "plain",
                   {{"_alt.0", "<b>html</b>"}}});
  // A base64 part is an attachment even when it comes first, so nothing is left for the body.
  // Having no name, it takes "att." and its position in the attachment list, 0.
  cases.push_back({"a first part in base64 is an attachment; the body stays empty",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=B", "", "--B",
                                 "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", ""},
                                Base64Lines(bin), {"--B--"}})),
                   "",
                   {{"att.0", bin}}});
  // No "--C--" follows the base64 lines. The attachment still ends where the data ends and decodes
  // to all 1000 bytes, whereas in the first ParserErrors case a body text part with no delimiter
  // after it is an error.
  cases.push_back({"missing closing delimiter: the last part ends with the data",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=C", "", "--C", "", "text", "--C",
                                 "Content-Type: application/zip; name=a.zip", "Content-Transfer-Encoding: base64",
                                 ""},
                                Base64Lines(bin)})),
                   "text",
                   {{"a.zip", bin}}});
  // The first text part after the body is an attachment, not more body. Having no name or filename
  // it is "att.0"; the third part takes its name from the Content-Disposition filename.
  cases.push_back({"a part without a name is att.N; disposition filename used when no name",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=D", "", "--D", "", "body", "--D",
                                 "Content-Type: text/plain", "", "first", "--D", "Content-Type: text/plain",
                                 "Content-Disposition: attachment; filename=\"second.txt\"", "", "second",
                                 "--D--"}})),
                   "body",
                   {{"att.0", "first"}, {"second.txt", "second"}}});
  // With no multipart type the whole message is one part. A base64 single part without a name
  // becomes attachment "att.0", and the body stays empty.
  cases.push_back({"single part application/octet-stream in base64 without a name",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", ""},
                                Base64Lines(bin)})),
                   "",
                   {{"att.0", bin}}});
  // Decoding traced: "=E9" becomes the byte 0xE9 and "=3D" becomes "=". The "=" ending the first
  // line is a soft break, so "soft" and "ly joined" meet without a line break.
  cases.push_back({"quoted-printable single part is decoded",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: text/plain; charset=iso-8859-1",
                                 "Content-Transfer-Encoding: quoted-printable", "", "caf=E9 =3D soft=",
                                 "ly joined"}})),
                   "caf\xE9 = softly joined",
                   {}});
  // With the comment after "1.0" the message is not MIME. The delimiters stay as ordinary body
  // lines, the empty line gives the empty middle of "--E\n\ntext", and the encoding still compares
  // equal to the default meMIME.
  cases.push_back({"Mime-Version with a comment is not 1.0: read as plain text",
                   Crlf({"From: a@b", "Mime-Version: 1.0 (generated)", "Content-Type: multipart/mixed; boundary=E", "",
                         "--E", "", "text", "--E--"}),
                   "--E\n\ntext\n--E--",
                   {}});
  // wideLine is 400 characters, and Base64Lines with width 600 gives 800-character lines. The
  // body, the PNG bytes and the unencoded w.txt must all come back whole, so cutting lines at 255
  // would fail each check.
  cases.push_back({"long lines are kept whole: body, base64 and 7bit lines over 255 characters",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=F", "", "--F", "", wideLine, "--F",
                                 "Content-Type: image/png; name=p.png", "Content-Transfer-Encoding: base64", ""},
                                Base64Lines(bin, 600),
                                {"--F", "Content-Type: text/plain; name=w.txt", "", wideLine, "--F--"}})),
                   wideLine,
                   {{"p.png", bin}, {"w.txt", wideLine}}});
  // The inner alternative has a single part and closes with "--H--". That close must not end the
  // outer multipart, so the zip after "--G" is still found and decoded, and "only plain" becomes
  // the body.
  cases.push_back({"a nested alternative with one part does not end the message",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=G", "", "--G",
                                 "Content-Type: multipart/alternative; boundary=H", "", "--H", "", "only plain",
                                 "--H--", "--G", "Content-Type: application/zip; name=z.zip",
                                 "Content-Transfer-Encoding: base64", ""},
                                Base64Lines(pdf), {"--G--"}})),
                   "only plain",
                   {{"z.zip", pdf}}});
  // "--I2" starts with "--I" but must not be read as the outer delimiter. The nested mixed part is
  // not split: it is one attachment holding its raw lines from "--I2" to "--I2--", without the CR
  // LF before "--I".
  cases.push_back({"a boundary that begins another boundary is not taken for it",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=I", "", "--I", "", "top", "--I",
                                 "Content-Type: multipart/mixed; boundary=I2", "", "--I2",
                                 "Content-Type: text/plain; name=in.txt", "", "inner", "--I2--", "--I--"}})),
                   "top",
                   {{"att.0", "--I2\r\nContent-Type: text/plain; name=in.txt\r\n\r\ninner\r\n--I2--"}}});
  // Raw text of a related multipart, used in two cases. Crlf ends it with CR LF, so the expected
  // data below drops those two bytes, which belong to the delimiter that follows.
  const std::string related = Crlf({"--R", "Content-Type: text/html", "", "<p>rich</p>", "--R",
                                    "Content-Type: image/png", "Content-Transfer-Encoding: base64", "", "iVBORw==",
                                    "--R--"});
  // Nested in the first alternative, the related part is kept as one "_alt.0" attachment with its
  // bytes unchanged. The plain part is the body, and the PDF after "--K" is still decoded.
  cases.push_back({"a related part inside the first alternative is one _alt. part with its bytes",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=K", "", "--K",
                                 "Content-Type: multipart/alternative; boundary=L", "", "--L",
                                 "Content-Type: text/plain", "", "plain text", "--L",
                                 "Content-Type: multipart/related; boundary=R", ""}})) +
                       related + Crlf({"--L--", "--K", "Content-Type: application/pdf; name=x.pdf",
                                       "Content-Transfer-Encoding: base64", ""}) +
                       Crlf(Concat({Base64Lines(pdf), {"--K--"}})),
                   "plain text",
                   {{"_alt.0", related.substr(0, related.size() - 2)}, {"x.pdf", pdf}}});
  // When the first part of a mixed message is a related multipart, its HTML does not become the
  // body. The body is empty, the whole related part is "att.0", and the named text part follows as
  // n.txt.
  cases.push_back({"a related first part is one attachment: its HTML is not taken for the body",
                   Crlf(Concat({kMimeHead, {"Content-Type: multipart/mixed; boundary=M", "", "--M",
                                            "Content-Type: multipart/related; boundary=R", ""}})) +
                       related + Crlf({"--M", "Content-Type: text/plain; name=n.txt", "", "note", "--M--"}),
                   "",
                   {{"att.0", related.substr(0, related.size() - 2)}, {"n.txt", "note"}}});
  // Traced: "seven", "", "--J" is "seven\r\n\r\n--J", and the last CR LF goes with the delimiter,
  // leaving "seven\r\n". "x=3D" plus a blank line decodes to "x=\r\n", and "soft=" right before
  // "--J" is a soft break, giving "soft". e.txt has no delimiter after it, so it keeps its final
  // break.
  cases.push_back({"the line break before a delimiter belongs to it, in the body and in text parts",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=J", "", "--J", "", "text", "", "--J",
                                 "Content-Type: text/plain; name=a.txt", "", "seven", "", "--J",
                                 "Content-Type: text/plain; name=q.txt", "Content-Transfer-Encoding: quoted-printable",
                                 "", "x=3D", "", "--J", "Content-Type: text/plain; name=s.txt",
                                 "Content-Transfer-Encoding: quoted-printable", "", "soft=", "--J",
                                 "Content-Type: text/plain; name=e.txt", "", "to the end"}})),
                   "text\n",  // the body's text ends with a line break
                   {{"a.txt", "seven\r\n"}, {"q.txt", "x=\r\n"}, {"s.txt", "soft"}, {"e.txt", "to the end\r\n"}}});
  // Three forms. A percent-escaped name after a charset and an empty language has its escapes
  // turned into raw bytes. A name in two pieces on folded lines joins 54 and 36 'a' into 90 before
  // ".pdf". Two quoted pieces in Content-Type join into "two pieces.txt".
  cases.push_back({"names in the RFC 2231 form, one piece or several, in the type or the disposition",
                   Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=N", "", "--N", "", "names", "--N",
                                 "Content-Type: application/pdf", "Content-Transfer-Encoding: base64",
                                 "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf", ""},
                                Base64Lines(pdf),
                                {"--N", "Content-Type: application/pdf", "Content-Transfer-Encoding: base64",
                                 "Content-Disposition: attachment;",
                                 " filename*0*=us-ascii''" + std::string(54, 'a') + ";",
                                 " filename*1*=" + std::string(36, 'a') + ".pdf", ""},
                                Base64Lines(pdf),
                                {"--N", "Content-Type: text/plain; name*0=\"two \"; name*1=\"pieces.txt\"", "",
                                 "text", "--N--"}})),
                   "names",
                   {{"r\xC3\xA9sum\xC3\xA9.pdf", pdf}, {std::string(90, 'a') + ".pdf", pdf}, {"two pieces.txt", "text"}}});
  // A line of four 0xFF bytes is ordinary body data. Reading must not stop there, so "after" still
  // arrives.
  cases.push_back({"a line of four 255 bytes is data, not the end",
                   Crlf({"From: a@b", "", "before", std::string(4, '\xFF'), "after"}),
                   "before\n" + std::string(4, '\xFF') + "\nafter",
                   {}});
  // The text ends without CR LF, and the final line is still delivered whole.
  cases.push_back({"the last line needs no line end",
                   "From: a@b\r\n\r\nfirst\r\nlast without end",
                   "first\nlast without end",
                   {}});
  // A uuencoded block in plain text sets the encoding to meUU. The begin line, the data and the
  // end line are left out of the body, and the attachment's name comes from the begin line.
  cases.push_back({"plain text with a uuencoded block",
                   Crlf(Concat({{"From: a@b", "", "see below", "begin 644 a.bin"}, UULines(bin), {"end"}})),
                   "see below",
                   {{"a.bin", bin}},
                   meUU});
  // The first line is expected as text although it starts with "Begin". The mode "0600" with four
  // digits is accepted. Lines between and after the two blocks both stay in the body, in order.
  cases.push_back({"'Begin 100 metres' is text, and text between and after blocks is kept",
                   Crlf(Concat({{"From: a@b", "", "Begin 100 metres from the gate.", "begin 644 one.bin"},
                                UULines(pdf),
                                {"end", "between the blocks", "begin 0600 two.bin"},
                                UULines(bin),
                                {"end", "after"}})),
                   "Begin 100 metres from the gate.\nbetween the blocks\nafter",
                   {{"one.bin", pdf}, {"two.bin", bin}},
                   meUU});
  // A MIME message whose single part is text/plain still has its uuencoded block taken out, and
  // the encoding reported is meUU, not meMIME.
  cases.push_back({"a text/plain MIME message holding a uuencoded block is read as plain",
                   Crlf(Concat({kMimeHead, {"Content-Type: text/plain", "", "intro", "begin 644 u.bin"},
                                UULines(pdf), {"end"}})),
                   "intro",
                   {{"u.bin", pdf}},
                   meUU});
  return cases;
}

class ParserCases : public ::testing::TestWithParam<ParseCase> {};

// Checks body and encoding, then the attachment count. ASSERT_EQ stops the test there, so the loop
// never indexes past the list.
TEST_P(ParserCases, GivesBodyAndAttachments) {
  const ParseCase& c = GetParam();
  auto m = Parse(c.text);
  EXPECT_EQ(Joined(m->Body()), c.body);
  EXPECT_EQ(m->Encoding(), c.encoding);
  ASSERT_EQ(m->Attachments().Count(), static_cast<int>(c.attachments.size()));
  for (std::size_t i = 0; i < c.attachments.size(); ++i) {
    const TmsAttItem& item = m->Attachments()[static_cast<int>(i)];
    EXPECT_EQ(item.FileName(), c.attachments[i].name);
    // The file name is printed on a data mismatch, since binary data alone would not show which
    // attachment differed.
    EXPECT_EQ(item.Data(), c.attachments[i].data) << item.FileName();
  }
}

// gtest finds this through the argument's namespace, so a failing case prints its label instead of
// a byte dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.label; }

// Each case is named "case" and its index, because the labels hold spaces and punctuation that
// gtest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(Messages, ParserCases, ::testing::ValuesIn(ParseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// Structures that cannot be followed: the explanation goes to the body, the
// whole message becomes "original.eml", what was decoded before stays.
struct BrokenCase {
  const char* label;
  std::string text;
  // The text expected on the middle of the three explanation lines.
  const char* error;
  // Attachments decoded before the failure that must stay, ahead of "original.eml".
  int keptAttachments;
};

TEST(ParserErrors, KeepTheOriginalMessage) {
  const std::string bin = Binary(200);
  // The two nested cases keep one attachment from before the failure. The last case has a valid
  // first data line, then sixty 'a' after the "M" length mark, and it fails with the decoding
  // text, not a boundary one.
  const BrokenCase cases[] = {
      {"text part runs to the end",
       Crlf(Concat({kMimeHead, {"Content-Type: multipart/mixed; boundary=X", "", "--X", "", "text"}})),
       "Cannot find boundary", 0},
      {"first delimiter missing",
       Crlf(Concat({kMimeHead, {"Content-Type: multipart/mixed; boundary=X", "", "no delimiter", "at all"}})),
       "Cannot find boundary", 0},
      {"nested alternative never closed",
       Crlf(Concat({kMimeHead,
                    {"Content-Type: multipart/mixed; boundary=X", "", "--X",
                     "Content-Type: multipart/alternative; boundary=Y", "", "--Y", "", "plain", "--Y",
                     "Content-Type: text/html", "", "<p>unclosed</p>"}})),
       "Cannot find closing boundary", 1},
      {"nested alternative complete, outer delimiter never comes",
       Crlf(Concat({kMimeHead,
                    {"Content-Type: multipart/mixed; boundary=X", "", "--X",
                     "Content-Type: multipart/alternative; boundary=Y", "", "--Y", "", "plain", "--Y",
                     "Content-Type: text/html", "", "<p>html</p>", "--Y--", "trailing text"}})),
       "Cannot find closing boundary", 1},
      {"uuencoded block with a bad character",
       Crlf({"From: a@b", "", "begin 644 bad.bin", UUEncodeLine(bin.substr(0, 45)), "M" + std::string(60, 'a'),
             "end"}),
       "Error decoding the attachment", 0},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = Parse(c.text);
    // The original message is always the last attachment, at index keptAttachments, so the count
    // is one more.
    ASSERT_EQ(m->Attachments().Count(), c.keptAttachments + 1);
    const TmsAttItem& original = m->Attachments()[c.keptAttachments];
    EXPECT_EQ(original.FileName(), "original.eml");
    EXPECT_EQ(original.ContentType(), "message/rfc822");
    EXPECT_EQ(original.Encoding(), ae7Bit);
    // The stored data is the whole input exactly, headers and line breaks included, not only the
    // part that failed.
    EXPECT_EQ(original.Data(), c.text);
    const TStringList& body = m->Body();
    // The explanation is the last three body lines, and this guard keeps the indexing below in
    // range. Body text read before the failure may come before them.
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(body[body.size() - 3], "The following error has been occured while processing the message:");
    EXPECT_EQ(body[body.size() - 2], c.error);
    EXPECT_EQ(body[body.size() - 1], "The original message will be stored as an attachment");
  }
}

TEST(ParserErrors, HeaderErrorsReachTheCaller) {
  // An unparsable From line does not become an "original.eml" attachment; the exception is thrown
  // out of the load.
  EXPECT_THROW(Parse(Crlf({"From: Ann <ann", "", "body"})), Exception);
}

// A multipart with a single part takes that part's Content-Type, parameters included, as the
// message's stored type, and the part's text is the body. The "epilogue" line after "--O--" is not
// part of it.
TEST(Parser, OnePartMultipartTakesThePartsContentType) {
  auto m = Parse(Crlf(Concat({kMimeHead,
                              {"Content-Type: multipart/mixed; boundary=O", "", "--O",
                               "Content-Type: text/html; charset=us-ascii", "", "<p>x</p>", "--O--", "epilogue"}})));
  EXPECT_EQ(m->StoredContentType(), "text/html; charset=us-ascii");
  EXPECT_EQ(Joined(m->Body()), "<p>x</p>");
}

// Long attachment names in the forms mail programs write them arrive cut
// to 255 bytes with their extension, never inside a character.
TEST(Parser, LongAttachmentNamesKeepTheirExtension) {
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "\u0434";  // 300 bytes
  std::string escaped;
  // Percent-escapes every byte in upper-case hex, three characters per byte, so the 300 bytes
  // become 900 characters.
  for (unsigned char c : stem) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    escaped += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  }
  // 255 bytes less ".pdf" leaves 251, which would split a two-byte character. So 250 bytes, 125
  // whole characters, are kept: 254 bytes in all.
  const std::string kept = stem.substr(0, 250) + ".pdf";
  // The same name in four header forms; the expected cut is the same for each.
  const struct {
    const char* form;
    std::string disposition;
  } cases[] = {
      {"quoted", "attachment; filename=\"" + stem + ".pdf\""},
      {"RFC 2231", "attachment; filename*=utf-8''" + escaped + ".pdf"},
      {"RFC 2231 in pieces", "attachment; filename*0*=utf-8''" + escaped.substr(0, 450) + ";\r\n filename*1*=" +
                                 escaped.substr(450) + ".pdf"},
      {"encoded words", "attachment; filename=\"=?UTF-8?B?" + Base64EncodeLine(stem.substr(0, 150)) +
                            "?= =?UTF-8?B?" + Base64EncodeLine(stem.substr(150) + ".pdf") + "?=\""},
  };
  // Each disposition goes into a mixed message whose body is "text" and whose only attachment is
  // "UERG", which base64 decodes to "PDF". In the pieces form, 450 escaped characters are exactly
  // 150 bytes. In the encoded-words form, two words of 150 bytes and 150 bytes plus ".pdf" join
  // into one name.
  for (const auto& c : cases) {
    auto m = Parse(Crlf(Concat({kMimeHead,
                                {"Content-Type: multipart/mixed; boundary=L", "", "--L", "", "text", "--L",
                                 "Content-Type: application/pdf", "Content-Transfer-Encoding: base64",
                                 "Content-Disposition: " + c.disposition, "", "UERG", "--L--"}})));
    ASSERT_EQ(m->Attachments().Count(), 1) << c.form;
    EXPECT_EQ(m->Attachments()[0].FileName(), kept) << c.form;
    EXPECT_EQ(m->Attachments()[0].Data(), "PDF") << c.form;
  }
}

// The part has a quoted-printable transfer encoding but no Content-Type. The message's character
// set becomes csISO8859, and "a=3Db" decodes to the body "a=b".
TEST(Parser, QuotedPrintableBodySetsTheCharacterSet) {
  auto m = Parse(Crlf(Concat({kMimeHead,
                              {"Content-Type: multipart/mixed; boundary=Q", "", "--Q",
                               "Content-Transfer-Encoding: quoted-printable", "", "a=3Db", "--Q--"}})));
  EXPECT_EQ(m->CharSet(), csISO8859);
  EXPECT_EQ(Joined(m->Body()), "a=b");
}

// Nesting far beyond any sensible depth: the first part is one nested
// multipart, kept whole as one attachment; no recursion, nothing lost, the
// innermost text not taken for the body.
TEST(Parser, DeepNestingIsOneAttachmentWithAllItsBytes) {
  // Five thousand levels. Recursing once per level could exhaust the stack, so the first part must
  // be kept whole without descending into it.
  const int depth = 5000;
  std::string inner;
  // Level i opens with "--bi" and declares the next boundary; e.g. i=1 writes "--b1", then a
  // Content-Type with boundary=b2. The part that declares b1 is written below.
  for (int i = 1; i < depth; ++i) {
    inner += "--b" + std::to_string(i) + "\r\n";
    inner += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
  }
  inner += "--b" + std::to_string(depth) + "\r\n\r\ninnermost text\r\n";
  // Closing delimiters run from the innermost, b5000, out to b1, so each closes after everything
  // nested in it.
  for (int i = depth; i >= 1; --i) inner += "--b" + std::to_string(i) + "--\r\n";
  // b0 is the message's own boundary. Its single part declares b1 and holds inner, and "--b0--"
  // closes the message.
  const std::string text = Crlf(kMimeHead) + "Content-Type: multipart/mixed; boundary=b0\r\n\r\n--b0\r\n" +
                           "Content-Type: multipart/mixed; boundary=b1\r\n\r\n" + inner + "--b0--\r\n";
  auto m = Parse(text);
  EXPECT_EQ(Joined(m->Body()), "");
  ASSERT_EQ(m->Attachments().Count(), 1);
  // The attachment's type is the part's Content-Type value as written, boundary included.
  EXPECT_EQ(m->Attachments()[0].ContentType(), "multipart/mixed; boundary=b1");
  // Its data is inner less the final CR LF, which belongs to "--b0--". The innermost text is not
  // lifted into the body, which stays empty.
  EXPECT_EQ(m->Attachments()[0].Data(), inner.substr(0, inner.size() - 2));
}

// A message with a related part composes back with its boundary and parses
// again to the same parts.
TEST(Parser, NestedMultipartSurvivesComposeAndParse) {
  // The related boundary "R R" contains a space and must be quoted, so the check after composing
  // looks for the quoted form.
  const std::string text = Crlf(Concat({kMimeHead, {"Content-Type: multipart/alternative; boundary=A", "", "--A",
                                                     "Content-Type: text/plain", "", "plain", "--A",
                                                     "Content-Type: multipart/related; boundary=\"R R\"", "",
                                                     "--R R", "Content-Type: text/html", "", "<p>x</p>", "--R R--",
                                                     "--A--"}}));
  auto first = Parse(text);
  // First parse: "plain" is the body and the related part is the one attachment.
  ASSERT_EQ(first->Attachments().Count(), 1);
  std::ostringstream composed;
  // The message is written back out as text and then parsed again; the second parse must give the
  // same body and the same single "_alt.0" attachment.
  first->SaveToStream(composed);
  EXPECT_NE(composed.str().find("Content-Type: multipart/related; boundary=\"R R\""), std::string::npos)
      << composed.str();
  auto second = Parse(composed.str());
  EXPECT_EQ(Joined(second->Body()), "plain");
  ASSERT_EQ(second->Attachments().Count(), 1);
  EXPECT_EQ(second->Attachments()[0].FileName(), "_alt.0");
  // The composer gives a part's text back as it was, without a line break
  // of its own at its end.
  EXPECT_EQ(second->Attachments()[0].Data(), first->Attachments()[0].Data());
}

// One body part plus kMaxMimeParts + 1 text parts goes past the bound, so the parse gives up and
// the last attachment is "original.eml". What comes before it is not checked.
TEST(Parser, MoreThanTheBoundOfPartsKeepsTheOriginal) {
  std::string text = Crlf(kMimeHead) + "Content-Type: multipart/mixed; boundary=P\r\n\r\n--P\r\n\r\nbody\r\n";
  for (std::size_t i = 0; i < kMaxMimeParts + 1; ++i) text += "--P\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  text += "--P--\r\n";
  auto m = Parse(text);
  ASSERT_GT(m->Attachments().Count(), 0);
  EXPECT_EQ(m->Attachments()[m->Attachments().Count() - 1].FileName(), "original.eml");
}

// The line reader: every break style, lines across block edges (a CR LF
// split between two blocks is still one break), no cut at any length.
TEST(MessageLineReader, SplitsAtEveryBreakStyleAcrossBlockEdges) {
  // Break styles in order: CR LF after "a", a lone CR after "bb", LF after "ccc", then CR LF
  // giving an empty line. Then a 300-character line, a CR before the 0xFF bytes, an LF, and "last"
  // with no break.
  const std::string data = "a\r\nbb\rccc\n\r\n" + std::string(300, 'x') + "\r" + std::string(4, '\xFF') +
                           "\nlast";
  const std::vector<std::string> expected = {"a", "bb", "ccc", "", std::string(300, 'x'), std::string(4, '\xFF'),
                                             "last"};
  // Block size 1 splits every CR LF between two reads. 2, 3, 4 and 7 move the block edges across
  // the other breaks, and 64 and 65536 hold the data in one block. Each must give the same lines.
  for (std::size_t block : {1, 2, 3, 4, 7, 64, 65536}) {
    SCOPED_TRACE(block);
    std::istringstream in(data);
    TMessageLineReader reader(in, block);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.ReadLine(line)) lines.emplace_back(line);
    EXPECT_EQ(lines, expected);
    // After the last line EndOfData is true, and ReadAll still gives back every byte of the input,
    // breaks included.
    EXPECT_TRUE(reader.EndOfData());
    EXPECT_EQ(reader.ReadAll(), data);
  }
}

TEST(MessageLineReader, UnreadGivesTheSameLineAgain) {
  std::istringstream in("one\r\ntwo\r\n");
  // Block size 2 puts "two" and its break across block edges.
  TMessageLineReader reader(in, 2);
  std::string_view line;
  ASSERT_TRUE(reader.ReadLine(line));
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "two");
  // UnreadLine steps back over the line just read, so the next ReadLine gives "two" again, and
  // after it the data is at its end.
  reader.UnreadLine();
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(reader.ReadLine(line));
}

}  // namespace
}  // namespace qp
