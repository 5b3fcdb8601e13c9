// Recipient and attachment line codecs: the field order, missing and extra
// fields, lines with too few TABs, and round trips through the memo text.
#include "store/RecLines.h"

#include <gtest/gtest.h>

#include "store/StoreLines.h"

namespace qp {
namespace {

// One parse case: the name it is shown and instantiated under, the input line, the return expected
// from ParseRecLine (0 when the line is taken, -1 when it is refused), and the seven fields
// expected in the TRecInfo after the call.
struct RecCase {
  const char* what;
  std::string line;
  int result;
  TRecInfo expected;
};

class ParseRecLineTest : public ::testing::TestWithParam<RecCase> {};

TEST_P(ParseRecLineTest, FillsFieldsOrRefuses) {
  const RecCase& c = GetParam();
  // Every field starts as "keep" so that a refused line can be seen to leave the caller's fields
  // untouched; kUnchanged below holds the same seven values and must stay in step with this line.
  TRecInfo info{"keep", "keep", "keep", "keep", "keep", "keep", "keep"};
  EXPECT_EQ(ParseRecLine(c.line, info), c.result);
  EXPECT_EQ(info, c.expected);
}

// The fields expected after a refused line, equal to the starting value the test body gives info.
const TRecInfo kUnchanged{"keep", "keep", "keep", "keep", "keep", "keep", "keep"};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const RecCase& c, std::ostream* out) { *out << c.what; }

// Fields go in the order name, send type, organisation, status, mail system, address, local flag.
// Six fields are still taken, with the flag left empty; five fields or an empty line are refused;
// fields after the seventh are dropped. The last argument names each instance by its what text, so
// those texts must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRecLineTest,
    ::testing::Values(
        RecCase{"local", "Bob\tMain\t\tReady\tInternet\tbob@example.com\tDW", 0,
                {"Bob", "Main", "", "Ready", "Internet", "bob@example.com", "DW"}},
        RecCase{"internet_cc", "\tCC\tAcme\tSent\tInternet\tx@remote.org\t", 0,
                {"", "CC", "Acme", "Sent", "Internet", "x@remote.org", ""}},
        RecCase{"six_fields", "\tBCC\t\tFailed\tInternet\ty@remote.org", 0,
                {"", "BCC", "", "Failed", "Internet", "y@remote.org", ""}},
        RecCase{"five_fields", "\tMain\t\tReady\tInternet", -1, kUnchanged},
        RecCase{"empty", "", -1, kUnchanged},
        RecCase{"extra_fields", "N\tMain\t\tReady\tInternet\ta@b\tFX\tmore\tstuff", 0,
                {"N", "Main", "", "Ready", "Internet", "a@b", "FX"}},
        RecCase{"quote_in_address", "\tMain\t\tReady\tInternet\to'brien@example.com\tDW", 0,
                {"", "Main", "", "Ready", "Internet", "o'brien@example.com", "DW"}}),
    [](const auto& info) { return std::string(info.param.what); });

// The same kind of case for attachment lines, whose TAttInfo has eight fields.
struct AttCase {
  const char* what;
  std::string line;
  int result;
  TAttInfo expected;
};

class ParseAttachLineTest : public ::testing::TestWithParam<AttCase> {};

TEST_P(ParseAttachLineTest, FillsFieldsOrRefuses) {
  const AttCase& c = GetParam();
  // Eight "keep" values, one per TAttInfo field, so a refusal shows as all of them kept.
  TAttInfo info{"keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"};
  EXPECT_EQ(ParseAttachLine(c.line, info), c.result);
  EXPECT_EQ(info, c.expected);
}

void PrintTo(const AttCase& c, std::ostream* out) { *out << c.what; }

// The SMTP layout puts the content type third and fills the rest with "None", an empty field and
// "Ready". The poller layout puts "tar" third and the type fourth. Seven TABs (eight fields) are
// taken, while six TABs are refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseAttachLineTest,
    ::testing::Values(
        AttCase{"smtp_layout", MakeSmtpAttachLine("00000123.001", "a.txt", "text/plain"), 0,
                {"00000123.001", "a.txt", "text/plain", "None", "None", "None", "", "Ready"}},
        AttCase{"poller_layout", MakePollerAttachLine("00000124.002", "b.tar.gz", "app/x"), 0,
                {"00000124.002", "b.tar.gz", "tar", "app/x", "None", "None", "None", "None"}},
        AttCase{"seven_tabs_eight_fields", "s\tf\t3\t4\t5\t6\t7\t8", 0,
                {"s", "f", "3", "4", "5", "6", "7", "8"}},
        AttCase{"six_tabs", "s\tf\t3\t4\t5\t6\t7", -1,
                {"keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"}}),
    [](const auto& info) { return std::string(info.param.what); });

// The content type an attachment line keeps, in either layout; a field
// that is no MIME type is never taken for one.
TEST(AttachmentContentType, TakesTheTypeOfEitherLayout) {
  // The SMTP layout keeps the type in its third field and the poller layout in its fourth; a type
  // with quoted parameters comes back whole. "None", an empty type, and a line whose third field
  // is "pdf" with "None" fourth all give an empty type.
  const struct {
    std::string line;
    std::string type;
  } cases[] = {
      {MakeSmtpAttachLine("00000123.001", "_alt.0", "text/html"), "text/html"},
      {MakeSmtpAttachLine("00000123.002", "_alt.1", "multipart/related; boundary=\"b=1\""),
       "multipart/related; boundary=\"b=1\""},
      {MakePollerAttachLine("00000124.001", "b.tar.gz", "application/gzip"), "application/gzip"},
      {MakePollerAttachLine("00000124.002", "noext", "None"), ""},
      {MakeSmtpAttachLine("00000125.001", "a.bin", ""), ""},
      {"s\tf\tpdf\tNone\t5\t6\t7\tReady", ""},
  };
  // Each line must parse before its type is checked, so a change to either layout fails here
  // first; the line is streamed to show which case failed.
  for (const auto& c : cases) {
    TAttInfo info;
    ASSERT_EQ(ParseAttachLine(c.line, info), 0) << c.line;
    EXPECT_EQ(AttachmentContentType(info), c.type) << c.line;
  }
}

// The seven setters feed BuildRecLine in the same order ParseRecLine reads the fields back, so
// building then parsing must give the same seven values.
TEST(BuildRecLine, JoinsTheSevenFieldsInOrderAndParsesBack) {
  TmsMailAddress address;
  address.SetName("Carol C");
  address.SetSndType("CC");
  address.SetOrg("Org");
  address.SetStatus("Ready");
  address.SetMailSystem("Internet");
  address.SetAddress("carol@example.com");
  address.SetLocalOK("DW");
  std::string line = BuildRecLine(address);
  EXPECT_EQ(line, "Carol C\tCC\tOrg\tReady\tInternet\tcarol@example.com\tDW");
  TRecInfo info;
  ASSERT_EQ(ParseRecLine(line, info), 0);
  EXPECT_EQ(info, (TRecInfo{"Carol C", "CC", "Org", "Ready", "Internet", "carol@example.com", "DW"}));
}

// The second line ends in a TAB (an empty local flag), which must survive splitting. Text joined
// with CR alone and with CRLF must both split back into the same two lines.
TEST(RecLinesMemo, LinesRewrittenWithSingleCrReadBackTheSame) {
  std::vector<std::string> lines = {"\tMain\t\tSent\tInternet\ta@x\tDW",
                                    "\tMain\t\tReady\tInternet\tb@y\t"};
  // Loops over an initializer list of two temporary strings, one per join style.
  for (const std::string& text : {JoinMemoLinesCr(lines), JoinMemoLinesCrLf(lines)}) {
    std::vector<std::string> back = SplitMemoLines(text);
    ASSERT_EQ(back, lines);
    TRecInfo info;
    ASSERT_EQ(ParseRecLine(back[1], info), 0);
    EXPECT_EQ(info.Address, "b@y");
  }
}

// Only the text before the first TAB is swapped; a line with no TAB is replaced whole.
TEST(ReplaceStoredName, ReplacesOnlyTheFirstField) {
  EXPECT_EQ(ReplaceStoredName("00000001.002\ta.txt\tx", "00000009.002"), "00000009.002\ta.txt\tx");
  EXPECT_EQ(ReplaceStoredName("lonely", "other"), "other");
}

}  // namespace
}  // namespace qp
