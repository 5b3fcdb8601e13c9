// Tables, fields, memos and tags: what callers store comes back, seeks are
// exact, tags follow every change and the files open whatever the case of
// their names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

// The IDs 3, 1, 2, 10 make record order, ID order and user order all differ. The memos cover line
// breaks, an empty value, binary bytes including a zero byte (kept by giving the length 10
// explicitly) and a 70000-byte value.
std::vector<DirecRow> sampleRows() {
  return {{3, "carol@example.com", "carol", " ", 1, "dave@example.com\r\nerin@example.com"},
          {1, "Alice@Example.com", "alice", "A", 1, ""},
          {2, "bob@example.com", "bob", " ", 0, std::string("bin\0ary\x1a\xff", 10)},
          {10, "bobby@example.com", "bobby", " ", 1, std::string(70000, 'x')}};
}

// Reads a column in the order of a tag (null tag: record order).
std::vector<std::string> walk(DATA4* d, const char* tagName, const char* field) {
  // A tag name that d4tag cannot find yields null, which selects record order, so a misspelt name
  // silently walks unindexed. Values are trimmed because character fields come back blank-padded.
  std::vector<std::string> out;
  EXPECT_EQ(d4tagSelect(d, tagName ? d4tag(d, tagName) : nullptr), r4success);
  for (int rc = d4top(d); rc == r4success && !d4eof(d); rc = d4skip(d, 1))
    out.push_back(trimmed(f4str(d4field(d, field))));
  return out;
}

// The lowercase "id" shows field lookup ignores case. Memos are compared using f4memoLen, so the
// embedded zero byte counts. d4go to record 5 of four answers r4entry.
TEST_F(TableTest, StoredFieldsAndMemosReadBack) {
  createDirec(sampleRows());
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4recCountDo(d), 4);
  const auto rows = sampleRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(d4go(d, static_cast<long>(i + 1)), r4success);
    EXPECT_EQ(f4int(d4field(d, "id")), rows[i].id);
    EXPECT_EQ(trimmed(f4str(d4field(d, "MUSERID"))), rows[i].userId);
    FIELD4* memo = d4field(d, "MMEMO");
    EXPECT_EQ(f4type(memo), 'M');
    ASSERT_EQ(f4memoLen(memo), rows[i].memo.size());
    EXPECT_EQ(std::string(f4memoStr(memo), f4memoLen(memo)), rows[i].memo);
  }
  EXPECT_EQ(f4type(d4field(d, "ID")), 'N');
  EXPECT_EQ(d4field(d, "NOSUCH"), nullptr);
  EXPECT_EQ(d4go(d, 5), r4entry);
}

TEST_F(TableTest, TagOrderFollowsKeysAndFilter) {
  createDirec(sampleRows());
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(walk(d, nullptr, "POPLOGIN"), (std::vector<std::string>{"carol", "alice", "bob", "bobby"}));
  EXPECT_EQ(walk(d, "DIREC_ID", "POPLOGIN"), (std::vector<std::string>{"alice", "bob", "carol", "bobby"}));
  EXPECT_EQ(walk(d, "userid", "POPLOGIN"), (std::vector<std::string>{"alice", "bob", "bobby", "carol"}));
  // The filtered tag holds only active, undeleted mailboxes.
  EXPECT_EQ(walk(d, "ACTIVE", "POPLOGIN"), (std::vector<std::string>{"alice", "bobby", "carol"}));

  // Changing a key field, the filter's field and the deletion mark moves
  // the record within and out of the tags.
  ASSERT_EQ(d4tagSelect(d, nullptr), r4success);
  // Record 1 (carol) becomes aaron with ID 0 and moves to the front of both tags; record 4 (bobby)
  // is deleted and leaves ACTIVE through its filter but stays in DIREC_ID; record 3 (bob) becomes
  // active and enters ACTIVE. The flush comes before the walks.
  ASSERT_EQ(d4go(d, 1), r4success);
  f4assign(d4field(d, "POPLOGIN"), "aaron");
  f4assignInt(d4field(d, "ID"), 0);
  ASSERT_EQ(d4go(d, 4), r4success);
  d4delete(d);
  ASSERT_EQ(d4go(d, 3), r4success);
  f4assignInt(d4field(d, "ISACTIVE"), 1);
  ASSERT_EQ(d4flush(d), r4success);
  EXPECT_EQ(walk(d, "ACTIVE", "POPLOGIN"), (std::vector<std::string>{"aaron", "alice", "bob"}));
  EXPECT_EQ(walk(d, "DIREC_ID", "POPLOGIN"), (std::vector<std::string>{"aaron", "alice", "bob", "bobby"}));

  // Another handle sees the changes through the shared index file.
  CodeHandle c2 = newCode();
  // A second code object opens its own handle, so these keys come from the files on disk, not from
  // d's buffers.
  DATA4* d2 = d4open(c2.get(), tablePath().c_str());
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(walk(d2, "ACTIVE", "POPLOGIN"), (std::vector<std::string>{"aaron", "alice", "bob"}));
}

struct SeekCase {
  const char* tag;
  const char* key;
  int expected;            // d4seek result
  const char* expectLogin;  // record landed on ("" at end of file)
};

class SeekTest : public TableTest, public ::testing::WithParamInterface<SeekCase> {};

// Each case builds its own table from sampleRows, so cases share no state.
TEST_P(SeekTest, SeekIsExactOnTheWholeKey) {
  createDirec(sampleRows());
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  const SeekCase& sc = GetParam();
  ASSERT_EQ(d4tagSelect(d, d4tag(d, sc.tag)), r4success);
  EXPECT_EQ(d4seek(d, sc.key), sc.expected);
  EXPECT_EQ(d4eof(d) ? std::string() : trimmed(f4str(d4field(d, "POPLOGIN"))), sc.expectLogin);
}

// The key is printed quoted, so trailing blanks and an empty key show in failure messages.
void PrintTo(const SeekCase& c, std::ostream* out) {
  *out << c.tag << " " << ::testing::PrintToString(std::string(c.key));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SeekTest,
    ::testing::Values(SeekCase{"USERID", "ALICE@EXAMPLE.COM", r4success, "alice"},
                      SeekCase{"USERID", "ALICE@EXAMPLE.COM   ", r4success, "alice"},
                      // Tags compare the key expression's value: case matters.
                      SeekCase{"USERID", "alice@example.com", r4eof, ""},
                      // A prefix of a longer key is not a match.
                      SeekCase{"USERID", "BOB", r4after, "bob"},
                      SeekCase{"USERID", "BOB@EXAMPLE.CO", r4after, "bob"},
                      SeekCase{"USERID", "BOBBY@EXAMPLE.COM", r4success, "bobby"},
                      SeekCase{"USERID", "ZED", r4eof, ""},
                      SeekCase{"USERID", "", r4after, "alice"},
                      SeekCase{"USERID", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", r4after, "alice"},
                      SeekCase{"DIREC_ID", "10", r4success, "bobby"},
                      SeekCase{"DIREC_ID", " 3", r4success, "carol"},
                      SeekCase{"DIREC_ID", "4", r4after, "bobby"},
                      SeekCase{"DIREC_ID", "11", r4eof, ""},
                      SeekCase{"ACTIVE", "BOB", r4after, "bobby"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ACTIVE keys are UPPER(POPLOGIN): SAME for records 1 and 3, OTHER for 2 and SAMER for 4. d4seek
// finds record 1 and d4seekNext finds record 3; the third attempt fails and leaves the table on
// SAMER, because "SAME" is only a prefix of that key. Without a selected tag d4seek returns a
// negative code.
TEST_F(TableTest, SeekNextWalksEqualKeysThenFails) {
  createDirec({{1, "x@a", "same", " ", 1, ""},
               {2, "y@a", "other", " ", 1, ""},
               {3, "z@a", "same", " ", 1, ""},
               {4, "w@a", "samer", " ", 1, ""}});
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "ACTIVE")), r4success);
  ASSERT_EQ(d4seek(d, "SAME"), r4success);
  EXPECT_EQ(d4recNo(d), 1);
  ASSERT_EQ(d4seekNext(d, "SAME"), r4success);
  EXPECT_EQ(d4recNo(d), 3);
  EXPECT_NE(d4seekNext(d, "SAME"), r4success);
  EXPECT_EQ(trimmed(f4str(d4field(d, "POPLOGIN"))), "samer");
  ASSERT_EQ(d4tagSelect(d, nullptr), r4success);
  EXPECT_LT(d4seek(d, "SAME"), 0) << "a seek needs a tag";
}

// DIREC_ID order is 1, 2, 3, 10. From 10, skipping back 2 reaches 2; skipping back 5 more runs off
// the start, answers r4bof and stays on ID 1. From eof one step back reaches the last key, 10.
TEST_F(TableTest, SkipBackwardsAndBottom) {
  createDirec(sampleRows());
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "DIREC_ID")), r4success);
  ASSERT_EQ(d4bottom(d), r4success);
  EXPECT_EQ(f4int(d4field(d, "ID")), 10);
  ASSERT_EQ(d4skip(d, -2), r4success);
  EXPECT_EQ(f4int(d4field(d, "ID")), 2);
  EXPECT_EQ(d4skip(d, -5), r4bof);
  EXPECT_EQ(f4int(d4field(d, "ID")), 1);
  ASSERT_EQ(d4goEof(d), r4success);
  EXPECT_TRUE(d4eof(d));
  ASSERT_EQ(d4skip(d, -1), r4success);
  EXPECT_EQ(f4int(d4field(d, "ID")), 10);
}

// Opening "direc.dbf" finds the files created as "DIREC.DBF", and tag lookup ignores case too; a
// missing file yields null and leaves e4open in the code object.
TEST_F(TableTest, NamesMatchWithoutRegardToCase) {
  createDirec(sampleRows());
  CodeHandle c = newCode();
  const std::string lower = (dir_.path() / "direc.dbf").string();
  DATA4* d = d4open(c.get(), lower.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d4tag(d, "Direc_Id"), nullptr);
  EXPECT_EQ(d4tag(d, "NOSUCH"), nullptr);
  EXPECT_EQ(d4open(c.get(), (dir_.path() / "missing.dbf").string().c_str()), nullptr);
  EXPECT_EQ(code4errorCode(c.get()), e4open);
}

// The table is empty, so it opens at eof and d4top answers r4eof. FLAG is one wide, so "XYZ" is
// cut to "X"; 12 does not fit the one-digit ISACTIVE and is stored as "*"; " 42 " is
// right-justified in the 10-wide ID. Unassigned POPLOGIN reads as 20 blanks and the memo as empty.
TEST_F(TableTest, FieldAssignmentsPadCutAndJustify) {
  createDirec({});
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d4eof(d));
  EXPECT_EQ(d4top(d), r4eof);
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  f4assign(d4field(d, "FLAG"), "XYZ");
  f4assignInt(d4field(d, "ISACTIVE"), 12);  // one digit wide
  f4assign(d4field(d, "ID"), " 42 ");
  ASSERT_EQ(d4append(d), r4success);
  EXPECT_EQ(std::string(f4str(d4field(d, "FLAG"))), "X");
  EXPECT_EQ(std::string(f4str(d4field(d, "ISACTIVE"))), "*");
  EXPECT_EQ(std::string(f4str(d4field(d, "ID"))), "        42");
  EXPECT_EQ(f4int(d4field(d, "ID")), 42);
  EXPECT_EQ(std::string(f4str(d4field(d, "POPLOGIN"))), std::string(20, ' '));
  EXPECT_EQ(f4memoLen(d4field(d, "MMEMO")), 0u);
  EXPECT_EQ(d4recNo(d), 1);
}

// PRICE is 8 wide with 2 decimals, so 12.345 is stored rounded as "   12.35". d4appendStart with 1
// copies the current record, memo included; giving the copy its own note afterwards leaves record
// 1's note as it was.
TEST_F(TableTest, CopiedAppendsDecimalsLogicalsAndRecall) {
  CodeHandle c = newCode();
  const FIELD4INFO fields[] = {{"NAME", 'C', 8, 0}, {"PRICE", 'N', 8, 2}, {"OK", 'L', 1, 0},
                               {"DAY", 'D', 8, 0},  {"NOTE", 'M', 10, 0}, {nullptr, 0, 0, 0}};
  DATA4* d = d4create(c.get(), tablePath().c_str(), fields, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  f4assign(d4field(d, "NAME"), "first");
  f4assignDouble(d4field(d, "PRICE"), 12.345);
  f4assign(d4field(d, "OK"), "T");
  f4assign(d4field(d, "DAY"), "20261212");
  f4memoAssign(d4field(d, "NOTE"), "shared note");
  ASSERT_EQ(d4append(d), r4success);
  EXPECT_EQ(std::string(f4str(d4field(d, "PRICE"))), "   12.35");
  EXPECT_DOUBLE_EQ(f4double(d4field(d, "PRICE")), 12.35);
  EXPECT_TRUE(f4true(d4field(d, "OK")));
  // A copy of the current record, memo included; then the copy changes.
  ASSERT_EQ(d4appendStart(d, 1), r4success);
  f4assign(d4field(d, "NAME"), "second");
  ASSERT_EQ(d4append(d), r4success);
  EXPECT_EQ(d4recNo(d), 2);
  EXPECT_EQ(std::string(f4memoStr(d4field(d, "NOTE"))), "shared note");
  EXPECT_EQ(std::string(f4str(d4field(d, "DAY"))), "20261212");
  f4memoAssign(d4field(d, "NOTE"), "own note");
  d4delete(d);
  ASSERT_EQ(d4go(d, 1), r4success);
  EXPECT_EQ(std::string(f4memoStr(d4field(d, "NOTE"))), "shared note");
  ASSERT_EQ(d4go(d, 2), r4success);
  EXPECT_EQ(std::string(f4memoStr(d4field(d, "NOTE"))), "own note");
  EXPECT_TRUE(d4deleted(d));
  d4recall(d);
  // A skip by zero stays on record 2; after the recall its deletion mark reads as cleared.
  ASSERT_EQ(d4skip(d, 0), r4success);
  EXPECT_FALSE(d4deleted(d));
  // A new record left pending is dropped when the table moves on.
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  f4assign(d4field(d, "NAME"), "dropped");
  ASSERT_EQ(d4top(d), r4success);
  EXPECT_EQ(d4recCountDo(d), 2);
}

TEST_F(TableTest, MemoRewritesKeepTheLatestValue) {
  createDirec({{1, "a@b", "a", " ", 1, "first"}});
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  FIELD4* memo = d4field(d, "MMEMO");
  // Each pass writes a longer, then an empty, then a shorter memo; the value must read back before
  // the flush, and after it a second handle must see the same bytes.
  for (const std::string v : {"second, longer than the first one", "", "third"}) {
    ASSERT_EQ(d4go(d, 1), r4success);
    ASSERT_EQ(f4memoAssign(memo, v.c_str()), r4success);
    EXPECT_EQ(std::string(f4memoStr(memo)), v) << "an assigned memo reads back before the write";
    ASSERT_EQ(d4flush(d), r4success);
    CodeHandle c2 = newCode();
    DATA4* d2 = d4open(c2.get(), tablePath().c_str());
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(std::string(f4memoStr(d4field(d2, "MMEMO"))), v);
  }
}

// Refused here are a field name starting with a digit, a tag expression ending in an operator, and
// a character filter where a logical one is needed. None of them may leave a file behind, and
// creating over an existing table is refused too.
TEST_F(TableTest, CreateRefusesBadDescriptions) {
  CodeHandle c = newCode();
  const FIELD4INFO badField[] = {{"1BAD", 'C', 10, 0}, {nullptr, 0, 0, 0}};
  EXPECT_EQ(d4create(c.get(), tablePath().c_str(), badField, nullptr), nullptr);
  const FIELD4INFO fields[] = {{"NAME", 'C', 10, 0}, {nullptr, 0, 0, 0}};
  const TAG4INFO badTag[] = {{"T", "NAME +", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
  EXPECT_EQ(d4create(c.get(), tablePath().c_str(), fields, badTag), nullptr);
  const TAG4INFO badFilter[] = {{"T", "NAME", "NAME", 0}, {nullptr, nullptr, nullptr, 0}};
  EXPECT_EQ(d4create(c.get(), tablePath().c_str(), fields, badFilter), nullptr);
  EXPECT_FALSE(std::filesystem::exists(tablePath()));
  ASSERT_NE(d4create(c.get(), tablePath().c_str(), fields, nullptr), nullptr);
  EXPECT_EQ(d4create(c.get(), tablePath().c_str(), fields, nullptr), nullptr) << "exists already";
}

TEST_F(TableTest, TagAddedLaterIndexesExistingRecords) {
  createDirec(sampleRows());
  CodeHandle c = newCode();
  // The tag is added with access mode 1 set before the open, as in the pack tests.
  code4accessMode(c.get(), 1);
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  // The last member, 1, makes LOGIN unique: the appended record with login "alice" is left out of
  // the tag, so the walk shows four entries and the first alice's user id.
  const TAG4INFO more[] = {{"LOGIN", "POPLOGIN", nullptr, 1}, {nullptr, nullptr, nullptr, 0}};
  ASSERT_EQ(d4tagAdd(d, more), r4success);
  appendRow(d, {20, "dup@x", "alice", " ", 1, ""});
  EXPECT_EQ(walk(d, "LOGIN", "MUSERID"),
            (std::vector<std::string>{"Alice@Example.com", "bob@example.com", "bobby@example.com",
                                      "carol@example.com"}))
      << "a unique tag keeps the first record of a key";
}

}  // namespace
}  // namespace qp::test
