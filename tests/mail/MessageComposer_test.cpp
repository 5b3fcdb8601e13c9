// The message composer: the exact text of the simple forms, the rules of
// the header block, and a differential round trip: every composed message
// of a table of shapes is read by Python's email package (policy=default),
// which must register no defect and find the same leaf contents and names,
// with distinct boundaries on every nesting level; and by this system's own
// parser, which must give the message back.
//
// A composed file is in its transmission form (the senders hand it on as it
// stands), so the test reads it as the receiving end does: a leading dot
// doubled by the composer is removed before the readers see the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "mail/MailText.h"
#include "mail/Message.h"
#include "mail/MessageComposer.h"
#include "mail/UUCode.h"
#include "tests/mail/MessageDump.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// Composes the whole message into a string. The text is in transmission form, with leading dots
// doubled.
std::string Compose(TmsMessage& Message) {
  std::ostringstream out;
  Message.SaveToStream(out);
  return out.str();
}

// Splits at CR LF only, so a lone CR or LF stays inside a line. A final CR LF adds no empty line,
// and text after the last one becomes the last line.
std::vector<std::string> LinesOf(const std::string& Text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = Text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(Text.substr(start, at - start));
  if (start < Text.size()) lines.push_back(Text.substr(start));
  return lines;
}

// What the receiving end of SMTP or POP3 makes of the composed text.
std::string Received(const std::string& Text) {
  std::string out;
  // A line starting with a dot loses that first dot, so ".." becomes "." and a lone "." becomes
  // empty. Every line is ended with CR LF again.
  for (const std::string& line : LinesOf(Text)) out += (line.rfind(".", 0) == 0 ? line.substr(1) : line) + "\r\n";
  return out;
}

// Encoding and Type are optional. When one is not given, the item keeps whatever encoding or
// content type it starts with.
void AddAttachment(TmsMessage& M, const std::string& Name, const std::string& Data,
                   std::optional<TAttEncoding> Encoding = std::nullopt, const std::string& Type = "") {
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName(Name);
  item->Data() = Data;
  if (!Type.empty()) item->SetContentType(Type);
  if (Encoding) item->SetEncoding(*Encoding);
  M.Attachments().Add(std::move(item));
}

// Sender and recipient addresses without "@" keep the exact-text tests short.
void Basic(TmsMessage& M) {
  M.Sender().SetName("Ann");
  M.Sender().SetAddress("ann");
  M.Recipients().AddAddress("bob", "Bob");
  M.SetSubject("Hi");
}

// Gives fixed bytes from the index and the seed. For example, index 0 with seed 7 gives (0 + 119 +
// 0) & 0xFF = 119, and different seeds give different data of the same size.
std::string Binary(std::size_t N, unsigned Seed = 7) {
  std::string data;
  for (std::size_t i = 0; i < N; ++i) data += static_cast<char>((i * 131 + Seed * 17 + (i >> 3)) & 0xFF);
  return data;
}

TEST(Composer, PlainMessageIsWrittenLineByLine) {
  TmsMessage m;
  Basic(m);
  m.Body() = {"Hello"};
  // Field names are padded to ten columns ("From:" plus five blanks), and a body with no other
  // settings goes out as us-ascii 7bit.
  EXPECT_EQ(LinesOf(Compose(m)),
            (std::vector<std::string>{"From:     Ann <ann>", "To:       Bob <bob>", "Subject:  Hi", "Mime-Version: 1.0",
                                      "Content-Type: text/plain; charset=\"us-ascii\"",
                                      "Content-Transfer-Encoding: 7bit", "", "Hello"}));
}

// A display name is written bare, or quoted when it holds a dot or comma, with inner quotes
// escaped. It is kept as is when already quoted, and becomes a base64 encoded word, labelled utf-8
// or iso-8859-1 to match its bytes, when it has octets above 127.
TEST(Composer, AddressFieldsQuoteOrEncodeDisplayNames) {
  const struct {
    std::string name;
    std::string written;
  } cases[] = {
      {"Ann", "Ann"},
      {"J. Doe", "\"J. Doe\""},
      {"Doe, John", "\"Doe, John\""},
      {"Ann \"The Boss\" Lee", "\"Ann \\\"The Boss\\\" Lee\""},
      {"\"Already Quoted\"", "\"Already Quoted\""},
      {"J\xC3\xBCrgen M\xC3\xBCller", "=?utf-8?B?SsO8cmdlbiBNw7xsbGVy?="},
      {"Ren\xE9", "=?iso-8859-1?B?UmVu6Q==?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmsMessage m;
    m.Sender().SetName(c.name);
    m.Sender().SetAddress("s@x");
    m.Recipients().AddAddress("a@x", "Ann");
    m.Recipients().AddAddress("j@x", c.name);
    const std::vector<std::string> lines = LinesOf(Compose(m));
    EXPECT_EQ(lines[0], "From:     " + c.written + " <s@x>");
    // With two recipients, the first line ends with a comma and the second address goes on a
    // continuation line indented by ten blanks.
    EXPECT_EQ(lines[1], "To:       Ann <a@x>,");
    EXPECT_EQ(lines[2], std::string(10, ' ') + c.written + " <j@x>");
  }
}

// A uuencoded block: every full 45-byte chunk, then the line of the short
// or empty chunk after them (a backquote alone when the size is a multiple
// of 45), the closing backquote and "end"; the parser gives the data back.
TEST(Composer, UUBlockEndsWithTheChunkAfterTheLastFullOne) {
  // The sizes sit around the 45-byte chunk: none, one, one short of a chunk, exactly one, one over
  // and exactly two. For 46, the block has one full line, the line for the last byte, the
  // backquote and "end": 46 / 45 + 3 = 4 lines.
  for (std::size_t size : {0u, 1u, 44u, 45u, 46u, 90u}) {
    SCOPED_TRACE(size);
    TmsMessage m;
    Basic(m);
    m.SetEncoding(meUU);
    m.Body() = {"see the file"};
    AddAttachment(m, "f.bin", Binary(size));
    const std::vector<std::string> lines = LinesOf(Compose(m));
    const auto begin = std::find(lines.begin(), lines.end(), "begin 600 f.bin");
    ASSERT_NE(begin, lines.end());
    const std::vector<std::string> block(begin + 1, lines.end());
    ASSERT_EQ(block.size(), size / 45 + 3);
    // In uuencoding a line's first character gives its byte count, and 'M' stands for a full 45
    // bytes.
    for (std::size_t i = 0; i < size / 45; ++i) EXPECT_EQ(block[i][0], 'M');
    EXPECT_EQ(block[size / 45], size % 45 == 0 ? "`" : UUEncodeLine(Binary(size).substr(size / 45 * 45)));
    EXPECT_EQ(block[block.size() - 2], "`");
    EXPECT_EQ(block.back(), "end");
    // The text is undotted and parsed again, and the single attachment must hold the same bytes,
    // also when it is empty.
    TmsMessage back;
    std::istringstream in(Received(Compose(m)));
    back.LoadFromStream(in);
    ASSERT_EQ(back.Attachments().Count(), 1);
    EXPECT_EQ(back.Attachments()[0].Data(), Binary(size));
  }
}

// A subject that is not plain ASCII goes out as encoded words and comes
// back as the same bytes; encoded words from other writers are read too.
TEST(Composer, SubjectSurvivesComposeAndParse) {
  // The subjects are plain text, UTF-8, a lone Latin-1 byte, a long mix that must be spread over
  // several encoded words, and text that only starts like an encoded word and must come back as
  // typed.
  const std::string subjects[] = {
      "Plain ASCII subject",
      "Caf\xC3\xA9 au lait",
      "Ren\xE9 in Latin-1",
      std::string(40, 'x') + " \xE2\x82\xAC " + std::string(80, 'y') + " \xC3\xBC",
      "=?not an encoded word",
  };
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject);
    TmsMessage m;
    Basic(m);
    m.SetSubject(subject);
    m.Body() = {"x"};
    TmsMessage back;
    std::istringstream in(Received(Compose(m)));
    back.LoadFromStream(in);
    EXPECT_EQ(back.Subject(), subject);
  }
  // These are encoded words from other writers: Q with "_" for a blank, adjacent words whose blank
  // between them is dropped, and words inside plain text. Malformed ones, with a bad escape or an
  // unknown encoding letter, are kept as raw text.
  const struct {
    const char* header;
    const char* subject;
  } foreign[] = {
      {"Subject: =?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\xE9 au lait"},
      {"Subject: =?utf-8?b?SGVs?= =?utf-8?b?bG8=?= world", "Hello world"},
      {"Subject: a =?us-ascii?q?b?= c", "a b c"},
      {"Subject: =?utf-8?Q?bad=G1?=", "=?utf-8?Q?bad=G1?="},
      {"Subject: =?utf-8?X?text?=", "=?utf-8?X?text?="},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.header);
    TmsMessage back;
    // A minimal message: From, the Subject line, an empty line and a body.
    std::istringstream in(std::string("From: a@b\r\n") + f.header + "\r\n\r\nbody\r\n");
    back.LoadFromStream(in);
    EXPECT_EQ(back.Subject(), f.subject);
  }
}

// BCC addresses are never written, and X-Priority only when priority is raised. A Subject or
// Content-Type stored in Headers gives way to the composer's own, while other stored fields such
// as X-Mailer pass through.
TEST(Composer, HeaderBlockRules) {
  TmsMessage m;
  Basic(m);
  m.BCC().AddAddress("hidden@x", "Hidden");
  m.CC().AddAddress("c@x", "");
  m.Headers().Add("X-Mailer: test");
  m.Headers().Add("Subject: old subject");
  m.Headers().Add("Content-Type: text/html");
  m.Body() = {"b"};
  const std::string text = Compose(m);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("X-Priority"), std::string::npos);
  EXPECT_EQ(text.find("old subject"), std::string::npos);
  EXPECT_EQ(text.find("text/html"), std::string::npos);
  // A CC entry with an empty name is written as the angle address alone after the padding.
  EXPECT_NE(text.find("\r\nCC:        <c@x>\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nX-Mailer: test\r\n"), std::string::npos);
  m.SetPriority(ptHigh);
  m.SetReturnReceipt(true);
  const std::string urgent = Compose(m);
  // High priority and a return receipt add the sender's address as Return-Receipt-To, followed
  // directly by "X-Priority: 1".
  EXPECT_NE(urgent.find("\r\nReturn-Receipt-To: <ann>\r\nX-Priority: 1\r\n"), std::string::npos);
}

// In an article, the Newsgroups value comes right after From. A stored Newsgroups field is kept
// after it rather than replaced, then come the other stored fields, then Subject.
TEST(Composer, ArticleHeaderBlock) {
  TmsArticle a;
  a.Sender().SetName("J. Doe");
  a.Sender().SetAddress("jd@x");
  a.SetNewsGroups("comp.mail.misc");
  a.SetSubject("News");
  a.Headers().Add("Newsgroups: old.group");
  a.Headers().Add("Path: here!there");
  a.Body() = {"text"};
  std::ostringstream out;
  a.SaveToStream(out);
  const std::vector<std::string> lines = LinesOf(out.str());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"From:     \"J. Doe\" <jd@x>", "Newsgroups: comp.mail.misc",
                                      "Newsgroups: old.group", "Path: here!there", "Subject:  News"}));
}

TEST(Composer, BodyContentIsNeverAltered) {
  TmsMessage m;
  Basic(m);
  const std::string withNul = std::string("before") + '\0' + "after";
  m.Body() = {".", ".leading dot", withNul, "end"};
  const std::vector<std::string> lines = LinesOf(Compose(m));
  // The body begins after the first empty line, which ends the header block.
  const auto body = std::find(lines.begin(), lines.end(), "") + 1;
  // Body lines that start with a dot get a second dot for transmission, including a line that is a
  // single dot. A NUL byte passes unchanged.
  EXPECT_EQ(std::vector<std::string>(body, lines.end()),
            (std::vector<std::string>{"..", "..leading dot", withNul, "end"}));
  EXPECT_EQ(m.Body()[0], ".");  // the message itself keeps its lines
}

// A 300-octet body line is too long for 7bit, so the body goes quoted-printable, whose soft breaks
// keep every line, header lines included, within 76 octets.
TEST(Composer, LongLineMakesTheBodyQuotedPrintable) {
  TmsMessage m;
  Basic(m);
  m.Body() = {std::string(300, 'a')};
  const std::string text = Compose(m);
  EXPECT_NE(text.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  for (const std::string& line : LinesOf(text)) EXPECT_LE(line.size(), 76u);
}

// A quoted-printable body read and written again keeps the character set
// it came labelled with; unlabelled text, a us-ascii label on 8-bit text
// and a label that is no character set name are written as Latin-1.
TEST(Composer, AQuotedPrintableBodyKeepsItsCharacterSet) {
  // UTF-8 comes out lower case and a quoted name loses its quotes. A us-ascii label stays only
  // when the text is 7-bit, and a label holding an escaped quote and a fold is not taken.
  const struct {
    const char* typeLine;  // "" for none
    const char* body;
    bool multipart;
    const char* label;
  } cases[] = {
      {"Content-Type: text/plain; charset=UTF-8", "Gr=C3=BC=C3=9Fe", false, "utf-8"},
      {"Content-Type: text/plain; charset=\"windows-1252\"", "=80 5", false, "windows-1252"},
      {"Content-Type: text/plain; charset=iso-8859-1", "Gr=FC=DFe", false, "iso-8859-1"},
      {"", "Gr=FC=DFe", false, "iso-8859-1"},
      {"Content-Type: text/plain; charset=us-ascii", "Gr=FC=DFe", false, "iso-8859-1"},
      {"Content-Type: text/plain; charset=us-ascii", "plain", false, "us-ascii"},
      {"Content-Type: text/plain; charset=\"x\\\"\r\n y\"", "Gr=FC=DFe", false, "iso-8859-1"},
      {"Content-Type: text/plain; charset=koi8-r", "=F0=D2=C9=D7=C5=D4", true, "koi8-r"},
  };
  for (const auto& c : cases) {
    std::string text = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
    const std::string part = (*c.typeLine ? std::string(c.typeLine) + "\r\n" : std::string()) +
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + c.body + "\r\n";
    // In the multipart case the text is the first part of a multipart/mixed with boundary "B",
    // followed by a small base64 attachment. The label must then survive from inside a part.
    if (c.multipart)
      text += "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + part +
              "--B\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--B--\r\n";
    else
      text += part;
    TmsMessage m;
    std::istringstream source(text);
    m.LoadFromStream(source);
    const std::string composed = Compose(m);
    // Only the text part's Content-Type line is checked, with the label written in quotes.
    EXPECT_NE(composed.find(std::string("Content-Type: text/plain; charset=\"") + c.label + "\"\r\n"),
              std::string::npos)
        << c.typeLine << "\n" << composed;
  }
}

TEST(Composer, MixedMessageWithABase64Attachment) {
  TmsMessage m;
  Basic(m);
  m.Body() = {"see attached"};
  // The directory is dropped from the file name, so the part is named "a.pdf".
  AddAttachment(m, "/some/dir/a.pdf", Binary(57), aeBase64, "application/pdf");
  const std::vector<std::string> lines = LinesOf(Compose(m));
  const auto type = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("Content-Type: multipart/mixed", 0) == 0; });
  ASSERT_NE(type, lines.end());
  // The boundary sits between 'boundary="' (10 characters) and the closing quote, hence the start
  // 10 places after the match and a length one short of what follows.
  const std::string boundary = type->substr(type->find("boundary=\"") + 10, type->size() - type->find("boundary=\"") - 11);
  EXPECT_GE(boundary.size(), 16u);
  const auto part = std::find(lines.begin(), lines.end(), "Content-Type: application/pdf; name=\"a.pdf\"");
  ASSERT_NE(part, lines.end());
  // The transfer encoding is written as "Base64", and the disposition after it carries the same
  // bare file name.
  EXPECT_EQ(*(part + 1), "Content-Transfer-Encoding: Base64");
  EXPECT_EQ(*(part + 2), "Content-Disposition: attachment; filename=\"a.pdf\"");
  EXPECT_EQ(*(part + 3), "");
  EXPECT_EQ((part + 4)->size(), 76u);  // 57 bytes: one full line ...
  EXPECT_EQ(*(part + 5), "");          // ... then the empty chunk's line
  EXPECT_EQ(lines.back(), "--" + boundary + "--");
  // The preamble before the first boundary holds this fixed sentence.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "This is a multipart message in MIME format"), lines.end());
}

// A name that is not ASCII goes out in the RFC 2231 form, in UTF-8 or
// Latin-1 as its bytes are: the header stays 7-bit, as for the subject.
TEST(Composer, NamesThatAreNotAsciiKeepTheHeaderSevenBit) {
  // Each name is checked both with and without a text body.
  const struct {
    std::string name;
    const char* type;
    const char* disposition;
  } cases[] = {
      {"r\xC3\xA9sum\xC3\xA9 1.pdf", "Content-Type: application/pdf; name*=utf-8''r%C3%A9sum%C3%A9%201.pdf",
       "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"caf\xE9;x.pdf", "Content-Type: application/pdf; name*=iso-8859-1''caf%E9%3Bx.pdf",
       "Content-Disposition: attachment; filename*=iso-8859-1''caf%E9%3Bx.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool withBody : {false, true}) {
      TmsMessage m;
      Basic(m);
      if (withBody) m.Body() = {"see attached"};
      AddAttachment(m, c.name, Binary(57), aeBase64, "application/pdf");
      const std::string text = Compose(m);
      // No octet of the whole composed text has its high bit set.
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) == 0; }));
      const std::vector<std::string> lines = LinesOf(text);
      const auto part = std::find(lines.begin(), lines.end(), c.type);
      ASSERT_NE(part, lines.end()) << text;
      // The disposition is two lines below the type, after the transfer encoding, and carries the
      // same RFC 2231 value as filename*. A blank is escaped as %20 and ";" as %3B.
      EXPECT_EQ(*(part + 2), c.disposition);
    }
  }
}

// The attachment named "_alt.0" is taken as an alternative body: it goes into
// multipart/alternative with no name and no disposition.
TEST(Composer, AlternativeBodiesCarryNoNameOrDisposition) {
  TmsMessage m;
  Basic(m);
  m.Body() = {"plain"};
  AddAttachment(m, "_alt.0", "<b>html</b>", aeQuotedPrintable, "text/html");
  const std::string text = Compose(m);
  EXPECT_NE(text.find("Content-Type: multipart/alternative; boundary="), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/html\r\nContent-Transfer-Encoding: Quoted-Printable\r\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Content-Disposition"), std::string::npos);
  EXPECT_EQ(text.find("name="), std::string::npos);
}

// ae7Bit is written as the token "7bit", never as "7 bit".
TEST(Composer, SevenBitIsWrittenAsTheRfcToken) {
  TmsMessage m;
  Basic(m);
  m.Body() = {"fwd"};
  AddAttachment(m, "inner.eml", "From: x\r\n\r\nhello\r\n", ae7Bit, "message/rfc822");
  const std::string text = Compose(m);
  EXPECT_NE(text.find("Content-Transfer-Encoding: 7bit\r\nContent-Disposition"), std::string::npos);
  EXPECT_EQ(text.find("7 bit"), std::string::npos);
}

// A parsed one-part multipart keeps its part's type with parameters; it
// must compose as the type it names.
TEST(Composer, StoredContentTypeWithParametersComposes) {
  // With a stored type that has parameters, text/plain gets its charset written in quotes and
  // text/html is written bare. A multipart or unknown type falls back to text/plain us-ascii.
  const struct {
    const char* stored;
    const char* written;
  } cases[] = {
      {"text/plain; charset=us-ascii", "Content-Type: text/plain; charset=\"us-ascii\""},
      {"text/html; charset=\"utf-8\"", "Content-Type: text/html"},
      {"multipart/mixed; boundary=x", "Content-Type: text/plain; charset=\"us-ascii\""},
      {"application/x-unknown", "Content-Type: text/plain; charset=\"us-ascii\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TmsMessage m;
    Basic(m);
    m.Body() = {"text"};
    m.SetContentType(c.stored);
    std::string text;
    // Composing must not throw for any of the stored types.
    ASSERT_NO_THROW(text = Compose(m));
    EXPECT_NE(text.find(std::string("\r\n") + c.written + "\r\n"), std::string::npos) << text;
  }
}

// No line of a composed message is longer than 998 octets, whatever the
// message carries: header fields are folded (or left out when they cannot
// be), long parameters continued, a text part with long lines sent
// quoted-printable; this parser reads back what was kept.
TEST(Composer, NoLineIsLongerThanSmtpCarries) {
  // longName is 120 two-octet sequences plus ".txt", 244 octets, and longLine holds one line of
  // 2,000 octets.
  const std::string longValue(3000, 'v');
  std::string longName;
  for (int i = 0; i < 120; ++i) longName += "\xc3\xa9";
  longName += ".txt";
  const std::string longLine = std::string(2000, 'w') + "\r\nshort\r\n";
  std::string references;
  // 100 message ids separated by blanks, far over 998 octets but foldable at each blank.
  for (int i = 0; i < 100; ++i) references += (i == 0 ? "<id-" : " <id-") + std::to_string(i) + "@host.example>";
  const struct {
    const char* what;
    std::function<void(TmsMessage&)> fill;
    std::function<void(const std::string& text, TmsMessage& back)> check;
  } cases[] = {
      {"a body type parameter of 3,000 octets",
       [&](TmsMessage& m) { m.SetBodyTypeParams("; format=flowed; x-long=\"" + longValue + "\""); },
       [&](const std::string&, TmsMessage& back) {
         // The 3,000-octet parameter is continued in pieces and read back whole, and format, which
         // comes before it, is still found.
         const std::string type = back.Headers().GetFieldValue("Content-Type");
         EXPECT_EQ(GetExtendedParamValue("x-long", type), longValue);
         EXPECT_EQ(GetParamValue("format", type), "flowed");
       }},
      {"a body type parameter cut at a line break",
       [](TmsMessage& m) { m.SetBodyTypeParams("; x-note=\"cut here; format=flowed"); },
       [](const std::string& text, TmsMessage&) {
         // The open quote in the parameter string is closed only at its end, so "; format=flowed"
         // becomes part of the x-note value.
         EXPECT_NE(text.find("Content-Type: text/plain; charset=\"us-ascii\"; x-note=\"cut here; format=flowed\"\r\n"),
                   std::string::npos);
       }},
      {"a long name that is not ASCII, its type with parameters cut short",
       [&](TmsMessage& m) {
         AddAttachment(m, longName, "text\r\n", aeQuotedPrintable,
                       "text/plain; charset=\"utf-8\"; x-long=\"" + std::string(230, 'v') + "\"");
       },
       [&](const std::string&, TmsMessage& back) {
         ASSERT_EQ(back.Attachments().Count(), 1);
         // The name read back is the one CutFileName gives for longName, not the full name.
         EXPECT_EQ(back.Attachments()[0].FileName(), CutFileName(longName));
       }},
      {"header lines of the message too long for a line",
       [&](TmsMessage& m) {
         m.Headers().Add("References: " + references);
         m.Headers().Add("X-Unbroken: " + std::string(1200, 'x'));
         // A line starting with a blank continues X-Unbroken, so it is dropped together with that
         // field.
         m.Headers().Add(" continued");
         m.Headers().Add("Organization: Example");
       },
       [&](const std::string& text, TmsMessage& back) {
         // The folded References, read back and unfolded, equal the value as added.
         EXPECT_EQ(back.Headers().GetFieldValue("References"), references);
         // X-Unbroken holds a 1,200-octet word that cannot be folded, so the field is left out.
         EXPECT_EQ(text.find("X-Unbroken"), std::string::npos);
         EXPECT_EQ(text.find("continued"), std::string::npos);
         EXPECT_EQ(back.Headers().GetFieldValue("Organization"), "Example");
       }},
      {"a text part in its own lines, one of 2,000 octets",
       [&](TmsMessage& m) { AddAttachment(m, "log.txt", longLine, ae7Bit, "text/plain"); },
       [&](const std::string&, TmsMessage& back) {
         ASSERT_EQ(back.Attachments().Count(), 1);
         // The 7bit text part with a 2,000-octet line is sent quoted-printable and decodes to the
         // same bytes.
         EXPECT_TRUE(back.Attachments()[0].Data() == longLine);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmsMessage m;
    Basic(m);
    m.Body() = {"text"};
    c.fill(m);
    const std::string text = Compose(m);
    for (const std::string& line : LinesOf(text)) EXPECT_LE(line.size(), 998u) << line.substr(0, 60);
    TmsMessage back;
    // The parser reads what a receiver would, with dots undoubled.
    std::istringstream in(Received(text));
    back.LoadFromStream(in);
    c.check(text, back);
  }
}

TEST(Composer, FormattedBodyGivenAsAttachmentIsCarried) {
  TmsMessage m;
  Basic(m);
  // With no text body, this attachment becomes the message body. Its type is text/html, and its
  // text, which holds nothing quoted-printable would escape, appears verbatim.
  AddAttachment(m, "_htmbody.htm", "<html><body>Hello</body></html>", aeQuotedPrintable, "text/html");
  const std::string text = Compose(m);
  EXPECT_NE(text.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(text.find("<html><body>Hello</body></html>"), std::string::npos);
}

TEST(Composer, NestedBoundariesDifferAndAreAbsentFromTheContent) {
  // Twenty composes of the same message check the boundary rule each time.
  for (int round = 0; round < 20; ++round) {
    TmsMessage m;
    Basic(m);
    m.Body() = {"body"};
    AddAttachment(m, "_alt.0", "<p>alt</p>", aeQuotedPrintable, "text/html");
    AddAttachment(m, "notes.txt", "--=_ not a boundary\r\n--", ae7Bit, "text/plain");
    const std::vector<std::string> lines = LinesOf(Compose(m));
    std::vector<std::string> boundaries;
    for (const std::string& l : lines) {
      const std::size_t at = l.find("boundary=\"");
      if (at != std::string::npos) boundaries.push_back(l.substr(at + 10, l.size() - at - 11));
    }
    // There are exactly two boundary parameters, for the outer mixed and the inner alternative
    // part, and neither contains the other, so a delimiter line of one cannot be taken for the
    // other.
    ASSERT_EQ(boundaries.size(), 2u);
    EXPECT_NE(boundaries[0], boundaries[1]);
    EXPECT_EQ(boundaries[0].find(boundaries[1]), std::string::npos);
    EXPECT_EQ(boundaries[1].find(boundaries[0]), std::string::npos);
  }
}

// ---- Round trip through Python's email package and this parser -----------

struct Shape {
  // The label also keys the maps of files, results and originals.
  const char* label;
  std::function<void(TmsMessage&)> fill;
  std::string from;     // From as Python decodes it ("" = not checked)
  std::string subject;  // Subject as Python decodes it ("" = not checked)
};

// Each fill runs after SetUpTestSuite has set Ann, Bob and the subject "round trip", so it adds to
// or overrides those.
std::vector<Shape> Shapes() {
  return {
      {"plain text", [](TmsMessage& m) { m.Body() = {"one", "", "three", ".", ".dot"}; }, "Ann <ann@example.org>",
       "round trip"},
      {"latin-1 body, long lines",
       [](TmsMessage& m) {
         m.SetCharSet(csISO8859);
         m.Body() = {"caf\xE9 cr\xE8me = 100%", std::string(400, 'x'), "\ttab", "trailing blank "};
       },
       "", ""},
      {"mixed: base64, quoted-printable, 7bit",
       [](TmsMessage& m) {
         m.Body() = {"see the attachments"};
         AddAttachment(m, "report.pdf", Binary(5000), aeBase64, "application/pdf");
         AddAttachment(m, "notes.txt", "first line\r\n.dot line\r\nequals = sign\r\n\xE9t\xE9\r\n", aeQuotedPrintable,
                       "text/plain");
         AddAttachment(m, "plain.txt", "seven\r\nbit\r\n.\r\n", ae7Bit, "text/plain");
         // 171 bytes fill exactly three base64 lines of 57 bytes, and empty.bin has none, the two
         // edges of the line split.
         AddAttachment(m, "exact57.bin", Binary(57 * 3, 3), aeBase64, "application/octet-stream");
         AddAttachment(m, "empty.bin", "", aeBase64, "application/octet-stream");
       },
       "", ""},
      {"nested alternative then attachments",
       [](TmsMessage& m) {
         m.Body() = {"plain version"};
         AddAttachment(m, "_alt.0", "<p>html version</p>", aeQuotedPrintable, "text/html");
         AddAttachment(m, "pic.png", Binary(777, 5), aeBase64, "image/png");
       },
       "", ""},
      {"alternative only",
       [](TmsMessage& m) {
         m.Body() = {"plain"};
         AddAttachment(m, "_alt.0", "<b>bold</b>", aeQuotedPrintable, "text/html");
         AddAttachment(m, "_alt.1", "{\\rtf1 x}", aeQuotedPrintable, "text/rtf");
       },
       "", ""},
      {"one attachment, no body",
       [](TmsMessage& m) { AddAttachment(m, "data.bin", Binary(1000, 9), aeBase64, "application/octet-stream"); },
       "", ""},
      {"one text attachment, no body",
       [](TmsMessage& m) { AddAttachment(m, "readme.txt", "read me\r\n.first dot\r\nlast line", aeQuotedPrintable); },
       "", ""},
      {"formatted body given as its attachment",
       [](TmsMessage& m) {
         AddAttachment(m, "_htmbody.htm", "<html><body><p>caf\xE9</p></body></html>", aeQuotedPrintable, "text/html");
       },
       "", ""},
      {"html body", [](TmsMessage& m) {
         m.Body() = {"<html>", "<body>caf\xE9</body>", "</html>"};
         m.SetCharSet(csISO8859);
         m.SetContentType("text/html");
       },
       "", ""},
      {"non-ASCII names and subject",
       [](TmsMessage& m) {
         m.Sender().SetName("J\xC3\xBCrgen M\xC3\xBCller");
         m.Recipients().AddAddress("x@example.org", "Doe, John");
         m.CC().AddAddress("y@example.org", "J. R. \"Bob\" Dobbs");
         // A subject long enough to be written as several encoded words.
         m.SetSubject("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, " + std::string(60, 'z') + " \xE2\x82\xAC");
         m.Body() = {"body"};
       },
       "J\xC3\xBCrgen M\xC3\xBCller <ann@example.org>",
       "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, " + std::string(60, 'z') + " \xE2\x82\xAC"},
      {"attachment names that are long or not ASCII",
       [](TmsMessage& m) {
         m.Body() = {"see the files"};
         AddAttachment(m, "r\xC3\xA9sum\xC3\xA9 2024.pdf", Binary(300, 7), aeBase64, "application/pdf");
         AddAttachment(m, std::string(120, 'n') + ".txt", "long name\r\n", aeQuotedPrintable, "text/plain");
         // The name holds quotes and a ";", which must be escaped or encoded in the parameter.
         AddAttachment(m, "a \"quoted\" name;x.bin", Binary(10, 3), aeBase64, "application/octet-stream");
       },
       "", ""},
      {"uuencoded",
       [](TmsMessage& m) {
         m.SetEncoding(meUU);
         m.Body() = {"files follow"};
         AddAttachment(m, "first.bin", Binary(90, 11), aeBase64);
         AddAttachment(m, "second file.dat", Binary(100, 13), aeBase64);
       },
       "", ""},
  };
}

// The composing and the Python run happen once for the whole suite, and both tests read the shared
// maps. The maps and the directory are on the heap from SetUpTestSuite to TearDownTestSuite, while
// paths_ is a plain static.
class ComposerRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    results_ = new std::map<std::string, test::JsonValue>;
    originals_ = new std::map<std::string, std::vector<test::Leaf>>;
    std::string files;
    int n = 0;
    for (const Shape& shape : Shapes()) {
      TmsMessage m;
      m.Sender().SetName("Ann");
      m.Sender().SetAddress("ann@example.org");
      m.Recipients().AddAddress("bob@example.org", "Bob");
      m.SetSubject("round trip");
      shape.fill(m);
      (*originals_)[shape.label] = test::LeavesOf(m);
      const fs::path file = dir_->path() / ("composed" + std::to_string(n++) + ".eml");
      // Each file holds the received form, so Python and LoadFromFile both see undoubled dots.
      test::writeFile(file, Received(Compose(m)));
      files += " '" + file.string() + "'";
      paths_[shape.label] = file;
    }
    const fs::path peers = test::sourceDir() / "tests/mail/peers";
    // One Python run checks every file. It must exit with 0 and print one JSON object per line,
    // each naming its file.
    const auto out = test::runCommand("cd '" + peers.string() + "' && /usr/bin/python3 pycheck.py" + files);
    ASSERT_EQ(out.status, 0) << out.output;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      const test::JsonValue v = test::ParseJson(line);
      // A result line is matched to its shape by file path. A shape without a line gets no entry,
      // which the first test reports.
      for (const auto& [label, path] : paths_)
        if (path.string() == v["file"].text) (*results_)[label] = v;
    }
  }
  static void TearDownTestSuite() {
    delete results_;
    delete originals_;
    delete dir_;
  }

  // Leaves are compared in order, and Why gets the first difference found.
  static bool SameLeaves(const std::vector<test::Leaf>& A, const std::vector<test::Leaf>& B, std::string& Why) {
    if (A.size() != B.size()) {
      Why = std::to_string(A.size()) + " leaves against " + std::to_string(B.size());
      return false;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
      const bool binary = A[i].binary && B[i].binary;
      // Content is compared by sha256 when both sides call the leaf binary, else by text256.
      if ((binary ? A[i].sha256 : A[i].text256) != (binary ? B[i].sha256 : B[i].text256)) {
        Why = "content of leaf " + std::to_string(i);
        return false;
      }
      // Names are compared by their last path component only, and only when both sides have one.
      if (A[i].name && B[i].name && fs::path(*A[i].name).filename() != fs::path(*B[i].name).filename()) {
        Why = "name of leaf " + std::to_string(i) + ": " + *A[i].name + " / " + *B[i].name;
        return false;
      }
    }
    return true;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::map<std::string, fs::path> paths_;
  static inline std::map<std::string, test::JsonValue>* results_ = nullptr;
  static inline std::map<std::string, std::vector<test::Leaf>>* originals_ = nullptr;
};

TEST_F(ComposerRoundTrip, PythonReadsEveryShapeWithoutDefects) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.label);
    ASSERT_TRUE(results_->count(shape.label));
    const test::JsonValue& r = (*results_)[shape.label];
    // gtest streams the message only on failure, so r["error"] is read only when it exists, and
    // front() below only when defects is not empty.
    ASSERT_FALSE(r.has("error")) << r["error"].text;
    EXPECT_TRUE(r["defects"].items.empty()) << r["defects"].items.front().text;
    std::set<std::string> boundaries;
    for (const test::JsonValue& b : r["boundaries"].items) boundaries.insert(b.text);
    // The set is smaller than the list only when one boundary was used twice.
    EXPECT_EQ(boundaries.size(), r["boundaries"].items.size()) << "a boundary is used twice";
    std::vector<test::Leaf> theirs;
    for (const test::JsonValue& l : r["leaves"].items) theirs.push_back(test::LeafFromJson(l));
    std::string why;
    EXPECT_TRUE(SameLeaves((*originals_)[shape.label], theirs, why)) << why;
    // From and Subject are checked only for shapes that give them.
    if (!shape.from.empty()) {
      EXPECT_EQ(r["from"].text, shape.from);
    }
    if (!shape.subject.empty()) {
      EXPECT_EQ(r["subject"].text, shape.subject);
    }
  }
}

TEST_F(ComposerRoundTrip, ThisParserGivesTheMessageBack) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.label);
    TmsMessage m;
    // Loads the same file Python read.
    m.LoadFromFile(paths_[shape.label].string());
    std::string why;
    EXPECT_TRUE(SameLeaves((*originals_)[shape.label], test::LeavesOf(m), why)) << why;
    // Every shape keeps the sender address set before its fill ran.
    EXPECT_EQ(m.Sender().Address(), "ann@example.org");
  }
}

}  // namespace
}  // namespace qp
