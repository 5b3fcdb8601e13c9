// The message component: defaults, the content-type rule, required fields
// and their texts, header interpretation, clearing, copying, files, and the
// names that attachments parsed from a message may carry.
#include "mail/Message.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mail/MailStrings.h"
#include "mail/MessageList.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

// An empty new message gets its content type from the rule tested below: no body and no
// attachments give "text/plain".
TEST(Message, NewMessageDefaults) {
  TmsMessage m;
  EXPECT_EQ(m.ContentType(), "text/plain");
  EXPECT_EQ(m.Encoding(), meMIME);
  EXPECT_EQ(m.CharSet(), csUSASCII);
  EXPECT_EQ(m.Priority(), ptNormal);
  EXPECT_FALSE(m.ReturnReceipt());
  EXPECT_EQ(m.Recipients().Count() + m.CC().Count() + m.BCC().Count(), 0);
  EXPECT_EQ(m.Attachments().Count(), 0);
}

struct Att {
  const char* name;
  const char* type;
};

// storedType is set after the body and attachments are added. expected must come back from both
// ContentType and StoredContentType, so the computed type is also the stored one.
struct ContentTypeCase {
  const char* title;
  int bodyLines;
  std::vector<Att> attachments;
  const char* storedType;
  TMsgEncoding encoding;
  const char* expected;
};

class ContentTypeTest : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeTest, Computed) {
  const ContentTypeCase& c = GetParam();
  TmsMessage m;
  for (int i = 0; i < c.bodyLines; ++i) m.Body().push_back("line");
  for (const Att& a : c.attachments) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(a.name);
    item->SetContentType(a.type);
    m.Attachments().Add(std::move(item));
  }
  // The type is set before the encoding. In the Uuencoded case, meUU set afterwards still gives an
  // empty type.
  m.SetContentType(c.storedType);
  m.SetEncoding(c.encoding);
  EXPECT_EQ(m.ContentType(), c.expected);
  EXPECT_EQ(m.StoredContentType(), c.expected);
}

void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << c.title; }

// Traced cases: a uuencoded message has no content type. Attachments all named "_alt." and a
// number make multipart/alternative, matched without regard to case and after any folder part. An
// "_rtfbody.rtf" or "_HTMBODY.HTM" attachment with no body gives text/rtf or text/html. One plain
// attachment without a body gives its own type, and two give multipart/mixed. A body alone keeps a
// stored type, lowered to "text/html", or else falls back to text/plain.
INSTANTIATE_TEST_SUITE_P(
    Rule, ContentTypeTest,
    testing::Values(
        ContentTypeCase{"Uuencoded", 1, {{"a.bin", "application/octet-stream"}}, "text/plain", meUU, ""},
        ContentTypeCase{"AllAlternatives", 1, {{"_alt.0", "text/plain"}, {"dir/_ALT.1", "text/html"}}, "", meMIME, "multipart/alternative"},
        ContentTypeCase{"RtfBodyOnly", 0, {{"_rtfbody.rtf", "application/rtf"}}, "", meMIME, "text/rtf"},
        ContentTypeCase{"HtmlBodyOnly", 0, {{"C:\\t\\_HTMBODY.HTM", "text/html"}}, "", meMIME, "text/html"},
        ContentTypeCase{"OneAttachmentNoBody", 0, {{"x.pdf", "application/pdf"}}, "", meMIME, "application/pdf"},
        ContentTypeCase{"NothingAtAll", 0, {}, "", meMIME, "text/plain"},
        ContentTypeCase{"TwoAttachmentsNoBody", 0, {{"a.pdf", "application/pdf"}, {"b.txt", "text/plain"}}, "", meMIME, "multipart/mixed"},
        ContentTypeCase{"BodyAndTwoAttachments", 2, {{"a.pdf", "application/pdf"}, {"b.txt", "text/plain"}}, "", meMIME, "multipart/mixed"},
        ContentTypeCase{"BodyKeepsStoredHtml", 1, {}, "Text/HTML", meMIME, "text/html"},
        ContentTypeCase{"BodyWithoutStoredType", 1, {}, "", meMIME, "text/plain"}),
    [](const auto& info) { return std::string(info.param.title); });

// SetAttachments copies the given list and recomputes the stored type. One attachment with a body
// gives multipart/mixed; an empty list with the same body gives back text/plain.
TEST(Message, SetAttachmentsCopiesAndSetsType) {
  TmsAttList list;
  list.AddFileAs("/dev/null", "a.pdf");
  TmsMessage m;
  m.Body().push_back("x");
  m.SetAttachments(list);
  EXPECT_EQ(m.Attachments().Count(), 1);
  EXPECT_EQ(m.StoredContentType(), "multipart/mixed");
  m.SetAttachments(TmsAttList());
  EXPECT_EQ(m.StoredContentType(), "text/plain");
}

// A null address means that list gets no entry. An empty string adds an entry with an empty
// address, which does not count as a recipient.
struct RequiredCase {
  const char* title;
  const char* sender;
  const char* to;
  const char* cc;
  const char* bcc;
  int error;  // 0: passes
};

class CheckRequiredTest : public testing::TestWithParam<RequiredCase> {};

TEST_P(CheckRequiredTest, RaisesTheNumberedText) {
  const RequiredCase& c = GetParam();
  TmsMessage m;
  m.Sender().SetAddress(c.sender);
  if (c.to) m.Recipients().AddAddress(c.to, "To");
  if (c.cc) m.CC().AddAddress(c.cc, "Cc");
  if (c.bcc) m.BCC().AddAddress(c.bcc, "Bcc");
  // A case with error 0 only has to pass without throwing.
  if (c.error == 0) {
    EXPECT_NO_THROW(m.CheckRequired());
    return;
  }
  try {
    m.CheckRequired();
    // Reached only if CheckRequired returned normally.
    FAIL() << "no error raised";
  } catch (const EMessageError& e) {
    EXPECT_EQ(e.Number(), c.error);
    // The error carries both a number and the matching text from MailString.
    EXPECT_EQ(e.message(), MailString(c.error));
  }
}

void PrintTo(const RequiredCase& c, std::ostream* out) { *out << c.title; }

// SenderCheckedFirst lacks both sender and recipients and expects the sender error, so the sender
// is checked first. EmptyToButBcc shows that an empty To entry is skipped, while a BCC address is
// enough.
INSTANTIATE_TEST_SUITE_P(
    Fields, CheckRequiredTest,
    testing::Values(RequiredCase{"NoSender", "", "a@x", nullptr, nullptr, kMailSenderRequired},
                    RequiredCase{"NoRecipients", "s@x", nullptr, nullptr, nullptr, kMailRecipientRequired},
                    RequiredCase{"OnlyEmptyAddresses", "s@x", "", "", "", kMailRecipientRequired},
                    RequiredCase{"SenderCheckedFirst", "", nullptr, nullptr, nullptr, kMailSenderRequired},
                    RequiredCase{"ToOnly", "s@x", "a@x", nullptr, nullptr, 0},
                    RequiredCase{"CcOnly", "s@x", nullptr, "a@x", nullptr, 0},
                    RequiredCase{"BccOnly", "s@x", nullptr, nullptr, "a@x", 0},
                    RequiredCase{"EmptyToButBcc", "s@x", "", nullptr, "a@x", 0}),
    [](const auto& info) { return std::string(info.param.title); });

// An article needs a sender, a newsgroup and a subject. Each step supplies the field the previous
// error named, which pins down the order of the checks.
TEST(Article, CheckRequiredOrder) {
  TmsArticle a;
  // Returns the number of the error thrown, or 0 when the check passes.
  const auto numberOf = [&a]() {
    try {
      a.CheckRequired();
    } catch (const EMessageError& e) {
      return e.Number();
    }
    return 0;
  };
  EXPECT_EQ(numberOf(), kMailSenderRequired);
  a.Sender().SetAddress("s@x");
  EXPECT_EQ(numberOf(), kMailNewsgroupRequired);
  a.SetNewsGroups("comp.test");
  EXPECT_EQ(numberOf(), kMailSubjectRequired);
  a.SetSubject("s");
  EXPECT_EQ(numberOf(), 0);
}

// Numbers map to fixed texts. 57099, below the first listed, and 57119, above the last, give an
// empty string.
TEST(MailStrings, NumberedTexts) {
  const std::pair<int, const char*> texts[] = {
      {57100, "The address of sender is required"},
      {57101, "At least one Recipient, CC or BCC must be entered"},
      {57102, "MailMessage property must be assigned"},
      {57106, "This is a multipart message in MIME format"},
      {57107, "Unable to retrieve headers"},
      {57108, "Missing required field: Content-Type"},
      {57109, "Cannot find closing boundary"},
      {57110, "Cannot find boundary"},
      {57111, "Error decoding the attachment"},
      {57115, "Newsgroup header is required"},
      {57116, "Subject header is required"},
      {57099, ""},
      {57119, ""},
  };
  for (const auto& [number, text] : texts) EXPECT_EQ(MailString(number), text) << number;
}

// Builds a header set by adding each line in order, in the form GetHeaderInfo receives.
TmsHeaders HeaderLines(std::initializer_list<std::string> lines) {
  TmsHeaders h;
  for (const auto& l : lines) h.Add(l);
  return h;
}

// Traced: the quoted sender name keeps its comma, and the To list splits only on the comma outside
// quotes. A parenthesised comment after an address becomes its name, and a header with no space
// after the colon still parses. X-Priority 1 gives ptHigh, Return-Receipt-To sets the receipt
// flag, and the header lines are stored unchanged.
TEST(Message, GetHeaderInfoFillsTheFields) {
  TmsMessage m;
  const TmsHeaders lines = HeaderLines({
      "From: \"Doe, J.\" <jdoe@x.test>",
      "To: ann@x.test, \"Roe, R.\" <r@x.test>",
      "Cc:bob@x.test (Bob)",
      "Subject:Quarterly figures",
      "X-Priority: 1",
      "Return-Receipt-To: <jdoe@x.test>",
  });
  m.GetHeaderInfo(lines);
  EXPECT_EQ(m.Sender().Name(), "Doe, J.");
  EXPECT_EQ(m.Sender().Address(), "jdoe@x.test");
  ASSERT_EQ(m.Recipients().Count(), 2);
  EXPECT_EQ(m.Recipients()[0].Address(), "ann@x.test");
  EXPECT_EQ(m.Recipients()[1].Name(), "Roe, R.");
  EXPECT_EQ(m.Recipients()[1].Address(), "r@x.test");
  ASSERT_EQ(m.CC().Count(), 1);
  EXPECT_EQ(m.CC()[0].Name(), "Bob");
  EXPECT_EQ(m.CC()[0].Address(), "bob@x.test");
  EXPECT_EQ(m.BCC().Count(), 0);
  EXPECT_EQ(m.Subject(), "Quarterly figures");
  EXPECT_EQ(m.Priority(), ptHigh);
  EXPECT_TRUE(m.ReturnReceipt());
  EXPECT_EQ(m.Headers().Lines(), lines.Lines());

  // A second pass appends the recipients again; the flag is never reset.
  m.GetHeaderInfo(HeaderLines({"From: a@x.test", "To: ann@x.test"}));
  // The second set has no Subject and no X-Priority. The subject stays as before, while priority
  // goes back to ptNormal; recipients are 2 + 1 = 3.
  EXPECT_EQ(m.Recipients().Count(), 3);
  EXPECT_TRUE(m.ReturnReceipt());
  EXPECT_EQ(m.Subject(), "Quarterly figures");
  EXPECT_EQ(m.Priority(), ptNormal);
}

// Group syntax names the group's members and nothing else: the group's name
// and its closing ";" are no address.
TEST(Message, AddressGroupsListTheirMembersOnly) {
  struct Case {
    const char* to;
    std::vector<std::string> addresses;
  };
  // A colon inside a quoted name, a source route or a comment does not start a group. The route
  // form keeps its "@relay.test:" prefix in the address.
  const Case cases[] = {
      {"To: undisclosed-recipients:;", {}},
      {"To: Undisclosed recipients: ;", {}},
      {"To: Team: bob@x.test, \"Roe, R.\" <r@x.test>;", {"bob@x.test", "r@x.test"}},
      {"To: ann@x.test, Team: bob@x.test;, dan@x.test", {"ann@x.test", "bob@x.test", "dan@x.test"}},
      {"To: \"Sales: East\" <east@x.test>", {"east@x.test"}},
      {"To: <@relay.test:carl@x.test>", {"@relay.test:carl@x.test"}},
      {"To: eve@x.test (note: see below)", {"eve@x.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    TmsMessage m;
    m.GetHeaderInfo(HeaderLines({"From: a@x.test", c.to}));
    std::vector<std::string> got;
    for (int i = 0; i < m.Recipients().Count(); ++i) got.push_back(m.Recipients()[i].Address());
    EXPECT_EQ(got, c.addresses);
  }
}

// Priority is reset on every read. Starting from ptLow, only exactly "1" or "5" change it, so "1
// (Highest)" and a missing header both give ptNormal. "X-Priority:5" shows the space after the
// colon is optional.
TEST(Message, PriorityFromXPriority) {
  const std::pair<const char*, TPriority> cases[] = {
      {"X-Priority: 1", ptHigh},   {"X-Priority:5", ptLow},          {"X-Priority: 3", ptNormal},
      {"X-Priority: 1 (Highest)", ptNormal}, {"Subject: none", ptNormal},
  };
  for (const auto& [line, priority] : cases) {
    TmsMessage m;
    m.SetPriority(ptLow);
    m.GetHeaderInfo(HeaderLines({"From: a@x.test", line}));
    EXPECT_EQ(m.Priority(), priority) << line;
  }
}

TEST(Message, UnparsableSenderReachesTheCaller) {
  TmsMessage m;
  // An address with an unclosed angle bracket makes GetHeaderInfo throw an Exception.
  EXPECT_THROW(m.GetHeaderInfo(HeaderLines({"From: a <b"})), Exception);
}

// Clear empties the fields and resets the encoding to meMIME, the charset to US-ASCII and the
// stored type to "". It leaves the sender's status, the priority and the return receipt as they
// were.
TEST(Message, ClearKeepsPriorityAndReturnReceipt) {
  TmsMessage m;
  m.Sender().SetName("S");
  m.Sender().SetAddress("s@x");
  m.Sender().SetStatus("Sent");
  m.SetSubject("Hi");
  m.Body().push_back("b");
  m.Headers().Add("X: y");
  m.Recipients().AddAddress("a@x", "");
  m.CC().AddAddress("b@x", "");
  m.BCC().AddAddress("c@x", "");
  m.Attachments().AddFileAs("/dev/null", "a.txt");
  m.SetEncoding(meUU);
  m.SetCharSet(csISO8859);
  m.SetPriority(ptHigh);
  m.SetReturnReceipt(true);
  m.Clear();
  EXPECT_EQ(m.Sender().Name(), "");
  EXPECT_EQ(m.Sender().Address(), "");
  EXPECT_EQ(m.Sender().Status(), "Sent");
  EXPECT_EQ(m.Subject(), "");
  EXPECT_TRUE(m.Body().empty());
  EXPECT_EQ(m.Headers().Count(), 0);
  EXPECT_EQ(m.Recipients().Count() + m.CC().Count() + m.BCC().Count(), 0);
  EXPECT_EQ(m.Attachments().Count(), 0);
  EXPECT_EQ(m.Encoding(), meMIME);
  EXPECT_EQ(m.CharSet(), csUSASCII);
  EXPECT_EQ(m.StoredContentType(), "");
  EXPECT_EQ(m.Priority(), ptHigh);
  EXPECT_TRUE(m.ReturnReceipt());
}

// Assign copies fields, tag and attachment data. The recipient's status "Ready" is not carried
// over, and the stored type is recomputed from body and attachment as multipart/mixed.
TEST(Message, AssignCopiesEverythingButStoreFields) {
  TmsMessage source;
  source.Sender().SetName("S");
  source.Sender().SetAddress("s@x");
  source.SetSubject("Hi");
  source.Body() = {"one", "two"};
  source.Headers().Add("Organization: Q");
  source.Recipients().AddAddress("a@x", "A");
  source.Recipients()[0].SetStatus("Ready");
  source.BCC().AddAddress("c@x", "");
  source.SetPriority(ptLow);
  source.SetReturnReceipt(true);
  source.SetCharSet(csISO8859);
  source.SetTag(7);
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName("a.pdf");
  item->Data() = "PDF";
  source.Attachments().Add(std::move(item));

  TmsMessage copy;
  copy.Assign(source);
  EXPECT_EQ(copy.Sender().Address(), "s@x");
  EXPECT_EQ(copy.Subject(), "Hi");
  EXPECT_EQ(copy.Body(), source.Body());
  EXPECT_EQ(copy.Headers().Lines(), source.Headers().Lines());
  ASSERT_EQ(copy.Recipients().Count(), 1);
  EXPECT_EQ(copy.Recipients()[0].Name(), "A");
  EXPECT_EQ(copy.Recipients()[0].Status(), "");
  EXPECT_EQ(copy.BCC().Count(), 1);
  EXPECT_EQ(copy.Priority(), ptLow);
  EXPECT_TRUE(copy.ReturnReceipt());
  EXPECT_EQ(copy.CharSet(), csISO8859);
  EXPECT_EQ(copy.Tag(), 7);
  ASSERT_EQ(copy.Attachments().Count(), 1);
  EXPECT_EQ(copy.Attachments()[0].Data(), "PDF");
  EXPECT_EQ(copy.StoredContentType(), "multipart/mixed");
}

TEST(Message, FilesOfTheMessage) {
  test::TempDir dir;
  TmsMessage m;
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName("a.bin");
  // Four bytes: NUL, CR LF and 0xFF. The saved file must match them byte for byte, with no
  // line-end translation.
  item->Data() = std::string("\x00\r\n\xFF", 4);
  m.Attachments().Add(std::move(item));

  const std::string saved = (dir.path() / "saved.bin").string();
  m.SaveAttachment(0, saved);
  EXPECT_EQ(test::readFile(saved), std::string("\x00\r\n\xFF", 4));
  // A path in a missing folder gives EFCreateError, index 1 of a one-item list gives EListError,
  // and SaveToFile fails like SaveAttachment.
  EXPECT_THROW(m.SaveAttachment(0, (dir.path() / "no/such/dir/x").string()), EFCreateError);
  EXPECT_THROW(m.SaveAttachment(1, saved), EListError);
  EXPECT_THROW(m.SaveToFile((dir.path() / "no/such/dir/x.eml").string()), EFCreateError);

  // Loaded reloads every attachment's data from its file name.
  m.Attachments()[0].SetFileName(saved);
  m.Attachments()[0].Data().clear();
  m.Loaded();
  EXPECT_EQ(m.Attachments()[0].Data().size(), 4u);

  // LoadFromFile clears the message before it opens the file.
  EXPECT_THROW(m.LoadFromFile((dir.path() / "missing.eml").string()), EFOpenError);
  EXPECT_EQ(m.Attachments().Count(), 0);
}

constexpr const char* kPlainMessage =
    "From: Ann <ann@x.test>\r\n"
    "To: bob@x.test\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    "Body line\r\n";

// Two loads into one message give two recipients, so LoadFromStream adds to what is there. The
// file load afterwards replaces everything with the single message.
TEST(Message, LoadFromStreamAppendsLoadFromFileClears) {
  TmsMessage m;
  std::istringstream first(kPlainMessage);
  m.LoadFromStream(first);
  std::istringstream second(kPlainMessage);
  m.LoadFromStream(second);
  EXPECT_EQ(m.Recipients().Count(), 2);
  EXPECT_EQ(m.Sender().Address(), "ann@x.test");

  test::TempDir dir;
  const std::string path = (dir.path() / "m.eml").string();
  test::writeFile(path, kPlainMessage);
  m.LoadFromFile(path);
  ASSERT_EQ(m.Recipients().Count(), 1);
  EXPECT_EQ(m.Recipients()[0].Address(), "bob@x.test");
  EXPECT_EQ(m.Subject(), "Hello");
  EXPECT_EQ(m.Body(), (TStringList{"Body line"}));
}

// Round trip through a file: sender, recipients, subject, priority, body and a binary attachment
// must come back.
TEST(Message, SavedFileLoadsBackTheSameMessage) {
  test::TempDir dir;
  TmsMessage m;
  m.Sender().SetName("Ann");
  m.Sender().SetAddress("ann@x.test");
  m.Recipients().AddAddress("bob@x.test", "Bob");
  m.CC().AddAddress("carol@x.test", "");
  m.SetSubject("Figures");
  m.SetPriority(ptHigh);
  m.Body() = {"First line", "", "Last line"};
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName("data.bin");
  // Seven bytes, including NUL, 0xFF, CR LF and a lone ".", so the encoding written out must carry
  // every byte.
  item->Data() = std::string("\x00\x01\x02\xFF\r\n.", 7);
  m.Attachments().Add(std::move(item));
  const std::string path = (dir.path() / "out.eml").string();
  m.SaveToFile(path);

  TmsMessage back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.Sender().Name(), "Ann");
  EXPECT_EQ(back.Sender().Address(), "ann@x.test");
  ASSERT_EQ(back.Recipients().Count(), 1);
  EXPECT_EQ(back.Recipients()[0].Address(), "bob@x.test");
  ASSERT_EQ(back.CC().Count(), 1);
  EXPECT_EQ(back.Subject(), "Figures");
  EXPECT_EQ(back.Priority(), ptHigh);
  // The text part may end with the blank line that precedes its delimiter.
  ASSERT_GE(back.Body().size(), m.Body().size());
  // Compares the first three lines, then requires any extra lines to be empty.
  EXPECT_EQ(TStringList(back.Body().begin(), back.Body().begin() + 3), m.Body());
  for (std::size_t i = m.Body().size(); i < back.Body().size(); ++i) EXPECT_EQ(back.Body()[i], "");
  ASSERT_EQ(back.Attachments().Count(), 1);
  EXPECT_EQ(back.Attachments()[0].FileName(), "data.bin");
  EXPECT_EQ(back.Attachments()[0].Data(), m.Attachments()[0].Data());
}

// Names a message supplies for its attachments never carry a path, so the
// servers can not be led to write outside the folder they chose.
TEST(Message, ParsedAttachmentNamesKeepOnlyTheFileName) {
  // Three names with path parts: a relative path climbing with "..", a drive path with
  // backslashes, and ".." alone. Each part holds "QUJD", which decodes to "ABC".
  const std::string message =
      "From: a@x.test\r\n"
      "To: b@x.test\r\n"
      "Mime-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
      "\r\n"
      "--XYZ\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "text\r\n"
      "--XYZ\r\n"
      "Content-Type: application/octet-stream; name=\"../../etc/passwd\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "QUJD\r\n"
      "--XYZ\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"C:\\x\\y.txt\"\r\n"
      "\r\n"
      "QUJD\r\n"
      "--XYZ\r\n"
      "Content-Type: application/octet-stream; name=\"..\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "QUJD\r\n"
      "--XYZ--\r\n";
  TmsMessage m;
  std::istringstream in(message);
  m.LoadFromStream(in);
  ASSERT_EQ(m.Attachments().Count(), 3);
  // Only the last path segment is kept: "passwd" after the slashes, "y.txt" after the backslashes.
  // ".." leaves no usable name, so the third attachment falls back to "att." and its index, 2.
  EXPECT_EQ(m.Attachments()[0].FileName(), "passwd");
  EXPECT_EQ(m.Attachments()[0].Data(), "ABC");
  EXPECT_EQ(m.Attachments()[1].FileName(), "y.txt");
  EXPECT_EQ(m.Attachments()[2].FileName(), "att.2");
}

// Messages are handed in as unique_ptr, and Add returns the new item's index, starting at 0. Items
// and [] read by index, an index past the end throws EListError, and Clear empties the list.
TEST(MessageList, OwnsItsMessages) {
  TmsMessageList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add(std::make_unique<TmsMessage>()), 0);
  list.Add(std::make_unique<TmsMessage>());
  list[1].SetSubject("second");
  EXPECT_EQ(list.Items(1).Subject(), "second");
  EXPECT_THROW(list.Items(2), EListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace qp
