// Recipient and attachment line layouts and memo line splitting.
#include "store/StoreLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp {
namespace {

using Lines = std::vector<std::string>;

struct MemoCase {
  const char* label;
  std::string text;
  Lines lines;
};

class MemoSplit : public ::testing::TestWithParam<MemoCase> {};

// Every memo line must end at CR LF, a lone CR or a lone LF, with CR LF taken as one break. A
// break at the very end adds no empty last line, but an empty line between two breaks is kept. For
// example, "a\r\n\r\n" gives {"a", ""}. LF then CR pairs as nothing, so "a\n\rb" holds two breaks.
TEST_P(MemoSplit, BreaksAtEveryLineEnd) {
  EXPECT_EQ(SplitMemoLines(GetParam().text), GetParam().lines);
}

// gtest finds this overload for MemoCase, so a failing case prints as its label rather than as raw
// field bytes.
void PrintTo(const MemoCase& c, std::ostream* out) { *out << c.label; }

// The name generator returns each label as the instance name, so every label must be unique and
// made only of letters and digits, as these are.
INSTANTIATE_TEST_SUITE_P(
    Store, MemoSplit,
    ::testing::Values(
        MemoCase{"Empty", "", {}},
        MemoCase{"CrLf", "a\r\nb\r\n", {"a", "b"}},
        MemoCase{"LoneCr", "a\rb", {"a", "b"}},
        MemoCase{"LoneLf", "a\nb\n", {"a", "b"}},
        MemoCase{"Mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        MemoCase{"EmptyLineKept", "a\r\n\r\nb", {"a", "", "b"}},
        MemoCase{"TrailingEmptyLine", "a\r\n\r\n", {"a", ""}},
        MemoCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
        MemoCase{"TabsKept", "x\ty\t\r\n", {"x\ty\t"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Joining with CR separates lines and does not terminate them: there is no LF anywhere and no CR
// after the last line. The CR LF join ends every line with CR LF. Both must split back to the same
// lines, even though the lines hold tabs and empty fields.
TEST(StoreLines, RecipientLinesRewrittenWithCrReadBackTheSame) {
  Lines lines = {
      MakeRecipientLine("Ann", "Main", "", "Sent", "Internet", "ann@a.test", "DW"),
      MakeRecipientLine("", "CC", "", "Ready", "Internet", "bob@b.test", ""),
      MakeRecipientLine("", "BCC", "", "Failed", "Internet", "c@c.test", "")};
  std::string cr = JoinMemoLinesCr(lines);
  EXPECT_EQ(cr.find('\n'), std::string::npos);
  EXPECT_NE(cr.back(), '\r');
  EXPECT_EQ(SplitMemoLines(cr), lines);
  EXPECT_EQ(SplitMemoLines(JoinMemoLinesCrLf(lines)), lines);
  EXPECT_EQ(JoinMemoLinesCrLf({"a", "b"}), "a\r\nb\r\n");
}

TEST(StoreLines, RecipientLineHasSevenFieldsInOrder) {
  std::string line =
      MakeRecipientLine("Ann Lee", "CC", "Org", "Ready", "Internet", "ann@a.test", "DW");
  // The seven values join with exactly one TAB between each, in argument order, with no escaping.
  EXPECT_EQ(line, "Ann Lee\tCC\tOrg\tReady\tInternet\tann@a.test\tDW");
  std::vector<std::string> f = SplitTabFields(line);
  // The kRec* constants index the split fields: send type is field 1, status 3, address 5 and the
  // local flag 6.
  ASSERT_EQ(f.size(), static_cast<size_t>(kRecipientFieldCount));
  EXPECT_EQ(f[kRecSndType], "CC");
  EXPECT_EQ(f[kRecStatus], "Ready");
  EXPECT_EQ(f[kRecAddress], "ann@a.test");
  EXPECT_EQ(f[kRecLocalOK], "DW");
  // The mark constants must match as plain substrings of a built line: this CC line carries the
  // Ready, CC and local marks and lacks the BCC mark.
  EXPECT_NE(line.find(kReadyMark), std::string::npos);
  EXPECT_NE(line.find(kCCMark), std::string::npos);
  EXPECT_NE(line.find(kLocalMark), std::string::npos);
  EXPECT_EQ(line.find(kBCCMark), std::string::npos);

  // An Internet recipient leaves field 7 empty: the line ends in a TAB.
  std::string internet = MakeRecipientLine("", "Main", "", "Ready", "Internet", "x@y.test", "");
  // Seven fields need six separators even when the last one is empty.
  EXPECT_EQ(CountTabs(internet), 6);
  EXPECT_EQ(internet.back(), '\t');
  EXPECT_EQ(internet.find(kLocalMark), std::string::npos);
  EXPECT_EQ(internet.find(kFaxMark), std::string::npos);
}

TEST(StoreLines, StatusReplacedOnlyWhenItMatches) {
  std::string line = MakeRecipientLine("", "Main", "", "Ready", "Internet", "Ready@x.test", "DW");
  EXPECT_TRUE(ReplaceLineStatus(line, kStatusReady, kStatusSent));
  EXPECT_EQ(line, "\tMain\t\tSent\tInternet\tReady@x.test\tDW");
  EXPECT_FALSE(ReplaceLineStatus(line, kStatusReady, kStatusSent));
  std::string shortLine = "a\tb";
  EXPECT_FALSE(ReplaceLineStatus(shortLine, kStatusReady, kStatusSent));
  EXPECT_EQ(shortLine, "a\tb");
}

// SMTP lines put the MIME type third and end in "Ready" framed by TABs with an empty last field.
// Poller lines put AttachmentKind ("tar" for "photo.tar.gz") third and end with "Ready" and no TAB
// after it. Both hold nine fields and at least kAttachLineMinTabs TABs.
TEST(StoreLines, SmtpAndPollerAttachLinesDifferInTheirTail) {
  std::string smtp = MakeSmtpAttachLine("00000042.001", "report.pdf", "application/pdf");
  EXPECT_EQ(smtp, "00000042.001\treport.pdf\tapplication/pdf\tNone\tNone\tNone\t\tReady\t");
  EXPECT_EQ(SplitTabFields(smtp).size(), 9u);
  EXPECT_NE(smtp.find(kReadyMark), std::string::npos);
  EXPECT_GE(CountTabs(smtp), kAttachLineMinTabs);

  std::string poll = MakePollerAttachLine("00000042.002", "photo.tar.gz", "image/jpeg");
  EXPECT_EQ(poll, "00000042.002\tphoto.tar.gz\ttar\timage/jpeg\tNone\tNone\tNone\tNone\tReady");
  EXPECT_EQ(SplitTabFields(poll).size(), 9u);
  EXPECT_EQ(poll.find(kReadyMark), std::string::npos);  // never "\tReady\t"
  EXPECT_NE(poll.find(kReadyTail), std::string::npos);  // still offered by POP3
  EXPECT_GE(CountTabs(poll), kAttachLineMinTabs);
  EXPECT_EQ(SplitTabFields(poll)[kAttStoredName], "00000042.002");
  EXPECT_EQ(SplitTabFields(poll)[kAttFileName], "photo.tar.gz");
}

// The kind runs from after the first dot up to the next dot: "a.tar.gz" gives "tar". "x." gives an
// empty kind. A name with no dot, including the empty name, gives "UNK".
TEST(StoreLines, AttachmentKindIsTheTextAfterTheFirstDot) {
  struct {
    const char* name;
    const char* kind;
  } cases[] = {{"report.pdf", "pdf"}, {"a.tar.gz", "tar"}, {"README", "UNK"},
               {"", "UNK"},           {"x.", ""},          {".profile", "profile"}};
  for (const auto& c : cases) EXPECT_EQ(AttachmentKind(c.name), c.kind) << c.name;
}

// Splitting keeps empty fields, including a trailing one, and the empty string yields one empty
// field rather than none. This is what lets joining restore the exact input.
TEST(StoreLines, TabFieldsSplitAndJoinRoundTrip) {
  std::vector<std::string> f = SplitTabFields("a\t\tb\t");
  EXPECT_EQ(f, (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(JoinTabFields(f), "a\t\tb\t");
  EXPECT_EQ(SplitTabFields(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace qp
