// TCBTable over real tables: naming, opening, tags, seeks, queries, fields,
// append, delete, pack, identifiers and the error texts.
#include "base/CBTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/qelsrvdb/qelsrvdb.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// One seed row of DIREC.DBF, in the order SetUp assigns the columns ID, MUSERID, POPLOGIN,
// ISACTIVE and MMEMO.
struct Mailbox {
  int id;
  const char* address;
  const char* login;
  int active;
  const char* memo;
};

// A data folder with a small mailbox table, a domain table and counters.
class CBTableTest : public ::testing::Test {
 protected:
  // Builds three tables in the fresh data folder through a private CODE4 session, which it ends
  // once every table is closed, so each test opens them again only through TCBTable.
  void SetUp() override {
    dir_ = data_.path().string();
    CODE4* code = code4initP();
    // Each entry gives the name, the type (character, numeric or memo), the width and the
    // decimals; the entry with a null name ends the list.
    FIELD4INFO direc[] = {{"ID", 'N', 10, 0},       {"MUSERID", 'C', 60, 0},
                          {"POPLOGIN", 'C', 30, 0}, {"ISACTIVE", 'N', 2, 0},
                          {"MMEMO", 'M', 10, 0},    {nullptr, 0, 0, 0}};
    // USERID keys on UPPER(MUSERID), so every seek by address in the tests is written in capitals;
    // DIREC_ID keys on the numeric ID.
    TAG4INFO direcTags[] = {{"DIREC_ID", "ID", nullptr, 0},
                            {"USERID", "UPPER(MUSERID)", nullptr, 0},
                            {nullptr, nullptr, nullptr, 0}};
    DATA4* d = d4create(code, (data_.path() / "DIREC.DBF").c_str(), direc, direcTags);
    ASSERT_NE(d, nullptr);
    const Mailbox rows[] = {{1, "ann@a.test", "ann", 1, "x@y.test\r\n"},
                            {2, "annabel@a.test", "annabel", 1, ""},
                            {3, "o'brien@example.com", "o'brien", 1, ""},
                            {4, "bob@b.test", "bob", 0, ""},
                            {5, "ann@a.test", "ann2", 1, ""}};
    for (const Mailbox& r : rows) {
      // Blanking the new record buffer means any field left unassigned reads back as blanks or
      // zero.
      d4appendStart(d, 0);
      d4blank(d);
      f4assignInt(d4field(d, "ID"), r.id);
      f4assign(d4field(d, "MUSERID"), r.address);
      f4assign(d4field(d, "POPLOGIN"), r.login);
      f4assignInt(d4field(d, "ISACTIVE"), r.active);
      f4memoAssign(d4field(d, "MMEMO"), r.memo);
      ASSERT_EQ(d4append(d), r4success);
    }
    d4close(d);

    // domain.dbf is left empty and has no row in the counter table, which makes it the table that
    // refuses an autoid.
    FIELD4INFO domain[] = {{"DOMNAME", 'C', 60, 0}, {"ISMX", 'N', 2, 0}, {nullptr, 0, 0, 0}};
    d = d4create(code, (data_.path() / "domain.dbf").c_str(), domain, nullptr);
    ASSERT_NE(d, nullptr);
    d4close(d);

    // CS_IDS.DBF holds one counter per table name, keyed by CSIX on NAME; GetID reads these, so
    // Direc at 5 yields 6 next and Messages at 7 yields 8.
    FIELD4INFO ids[] = {{"NAME", 'C', 20, 0}, {"ID", 'N', 10, 0}, {nullptr, 0, 0, 0}};
    TAG4INFO idTags[] = {{"CSIX", "NAME", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
    d = d4create(code, (data_.path() / "CS_IDS.DBF").c_str(), ids, idTags);
    ASSERT_NE(d, nullptr);
    for (auto [key, value] : {std::pair{"Messages", 7}, std::pair{"Direc", 5}}) {
      d4appendStart(d, 0);
      d4blank(d);
      f4assign(d4field(d, "NAME"), key);
      f4assignInt(d4field(d, "ID"), value);
      d4append(d);
    }
    d4close(d);
    // Ending the session closes every handle it opened before any TCBTable opens the same files.
    code4initUndoP(code);
  }

  // Every property is set before SetActive(true) opens the table; an empty tag leaves the table in
  // record order.
  void OpenDirec(TCBTable& t, const std::string& tag = "") {
    t.SetDatabase(dir_);
    t.SetTableName("DIREC.DBF");
    t.SetIndexName(tag);
    t.SetActive(true);
  }

  // dir_ is the folder path as text, which the expected error messages are built from.
  test::TempDir data_;
  std::string dir_;
};

// Runs f and returns the message of the ECBTableError it raised.
std::string ErrorOf(const std::function<void()>& f) {
  // Returns "(no error)" when f completes, so either outcome compares with one EXPECT; exceptions
  // of any other type are not caught.
  try {
    f();
  } catch (const ECBTableError& e) {
    return e.what();
  }
  return "(no error)";
}

// With no Database set, a full path given as the table name is split into folder and file name.
TEST_F(CBTableTest, FullPathTableNameIsSplitWhenDatabaseIsEmpty) {
  TCBTable t;
  t.SetTableName(dir_ + "/DIREC.DBF");
  EXPECT_EQ(t.Database(), dir_);
  EXPECT_EQ(t.TableName(), "DIREC.DBF");
  t.SetActive(true);
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(t.Count(), 5);
}

// One trailing slash is dropped from the folder, and the lower-case name still opens DIREC.DBF.
TEST_F(CBTableTest, NamesMatchWithoutRegardToCaseAndTrailingSlashIsDropped) {
  TCBTable t;
  t.SetDatabase(dir_ + "/");
  t.SetTableName("direc.dbf");
  EXPECT_EQ(t.Database(), dir_);
  t.SetActive(true);
  EXPECT_EQ(t.Count(), 5);
}

// Most cases build their own component so no state carries over; only the first uses t, so that
// the last line can check that SetTableName kept no name it refused.
TEST_F(CBTableTest, ErrorTexts) {
  TCBTable t;
  struct Case {
    const char* label;
    std::function<void()> action;
    std::string message;
  } cases[] = {
      {"missing table", [&] { t.SetDatabase(dir_); t.SetTableName("NOPE.DBF"); },
       dir_ + "/NOPE.DBF does not exist."},
      {"no database", [&] { TCBTable u; u.SetTableName("DIREC.DBF"); },
       "Database property must be filled."},
      {"index while inactive", [&] { TCBTable u; u.SetIndex("ID"); },
       "Can not change an index when the table is not active."},
      {"query while inactive", [&] { TCBTable u; u.ExecQuery(); },
       "The table must be active before you can query it."},
      {"count while inactive", [&] { TCBTable u; u.GetCount(); },
       "Error accessing the data. Database not initialized."},
      {"deleted mark while inactive", [&] { TCBTable u; u.IsDeleted(); },
       "Error accessing the data. Database not initialized."},
      {"no query", [&] { TCBTable u; OpenDirec(u); u.ExecQuery(); },
       "You must set the Query property first."},
      {"field without name", [&] { TCBTable u; OpenDirec(u); u.FieldAsString(""); },
       "Can not get value of a field with no name!."},
      {"missing field", [&] { TCBTable u; OpenDirec(u); u.FieldAsString("NOPE"); },
       "Field NOPE does not exist."},
      {"text as integer", [&] { TCBTable u; OpenDirec(u); u.FieldAsInteger("MUSERID"); },
       "MUSERID is not a numeric field"},
      {"integer into text", [&] { TCBTable u; OpenDirec(u); u.SetFieldInteger("MUSERID", 1); },
       "MUSERID is not a numeric field"},
      {"no autoid", [&] {
         // domain.dbf has no counter row, so GetID raises instead of returning a number.
         TCBTable u; u.SetDatabase(dir_); u.SetTableName("domain.dbf"); u.GetID(); },
       "This table does not allow autoid."},
      {"GoToRec under a query", [&] {
         // Once a query has been executed, GoToRec is refused.
         TCBTable u; OpenDirec(u); u.SetQuery("ISACTIVE=1"); u.ExecQuery(); u.GoToRec(1); },
       "Can not use GoToRec with a query."},
  };
  // The label is printed with any failing case.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.action), c.message) << c.label;
  EXPECT_EQ(t.TableName(), "");  // the missing name was not kept
}

// The file exists but is not a table, so opening fails with this exact text and the component
// stays inactive.
TEST_F(CBTableTest, OpeningAVanishedFileNamesThePath) {
  test::writeFile(data_.path() / "GONE.DBF", "not a table");
  TCBTable t;
  t.SetDatabase(dir_);
  t.SetTableName("GONE.DBF");
  EXPECT_EQ(ErrorOf([&] { t.SetActive(true); }), "sError opening file: " + dir_ + "/GONE.DBF");
  EXPECT_FALSE(t.Active());
}

// An unknown tag does not just fail: it closes the table, and a new SetActive(true) is needed to
// open it again.
TEST_F(CBTableTest, MissingTagClosesTheTable) {
  TCBTable t;
  OpenDirec(t);
  EXPECT_EQ(ErrorOf([&] { t.SetIndex("NOTAG"); }), "Tag: NOTAG does not exist.");
  EXPECT_FALSE(t.Active());
  t.SetActive(true);  // a fresh handle opens it again
  EXPECT_TRUE(t.Active());
}

// Seek matches whole keys only: "ANN@A" and "ANNA" are only the beginnings of longer keys, and
// each failed seek leaves Eof true.
TEST_F(CBTableTest, SeekMatchesOnlyWholeKeysAndNextWalksTheSameKey) {
  TCBTable t;
  OpenDirec(t, "USERID");
  EXPECT_FALSE(t.Seek("ANN@A"));  // only the beginning of a longer key
  EXPECT_TRUE(t.Eof());
  EXPECT_FALSE(t.Seek("ANNA"));
  EXPECT_TRUE(t.Eof());

  ASSERT_TRUE(t.Seek("ANN@A.TEST"));
  EXPECT_EQ(t.FieldAsString("POPLOGIN"), "ann");
  // After a hit, Next stays on records with the same key: ann (ID 1), then ann2 (ID 5), then Eof,
  // though annabel follows in tag order.
  t.Next();
  ASSERT_FALSE(t.Eof());
  EXPECT_EQ(t.FieldAsString("POPLOGIN"), "ann2");
  t.Next();
  EXPECT_TRUE(t.Eof());  // annabel has another key

  TCBTable byId;
  OpenDirec(byId, "DIREC_ID");
  // A numeric tag is sought with the number written as text.
  ASSERT_TRUE(byId.Seek("3"));
  EXPECT_EQ(byId.FieldAsString("MUSERID"), "o'brien@example.com");
  EXPECT_FALSE(byId.Seek("9"));
}

// Without a selected tag, Seek returns false rather than raising.
TEST_F(CBTableTest, SeekNeedsASelectedTag) {
  TCBTable t;
  OpenDirec(t);
  EXPECT_FALSE(t.Seek("ANN@A.TEST"));
}

// Going inactive clears IndexName, Query and the seek key; reopened, the table has no tag, so Seek
// fails and First and Next walk record order, giving IDs 1 and then 2.
TEST_F(CBTableTest, InactiveClearsIndexQueryAndSeekKey) {
  TCBTable t;
  OpenDirec(t, "USERID");
  t.SetQuery("ISACTIVE=1");
  ASSERT_TRUE(t.Seek("BOB@B.TEST"));
  t.SetActive(false);
  EXPECT_EQ(t.IndexName(), "");
  EXPECT_EQ(t.Query(), "");
  EXPECT_TRUE(t.Eof());
  t.SetActive(true);
  EXPECT_FALSE(t.Seek("BOB@B.TEST"));  // no tag any more
  t.First();
  EXPECT_EQ(t.FieldAsInteger("ID"), 1);  // record order, no seek key held
  t.Next();
  EXPECT_EQ(t.FieldAsInteger("ID"), 2);
}

// qelQuoteLiteral quotes the address holding an apostrophe, so the filter selects only record 3.
TEST_F(CBTableTest, QueryDrivesNavigationAndQuotedLiteralsSelectExactly) {
  TCBTable t;
  OpenDirec(t, "DIREC_ID");
  t.SetQuery("ISACTIVE=1 .AND. UPPER(MUSERID)=" + qelQuoteLiteral("O'BRIEN@EXAMPLE.COM"));
  t.ExecQuery();
  t.First();
  ASSERT_FALSE(t.Eof());
  EXPECT_EQ(t.FieldAsInteger("ID"), 3);
  t.Next();
  EXPECT_TRUE(t.Eof());

  // Executing a new query replaces the previous one; only record 4 is inactive.
  t.SetQuery("ISACTIVE=0");
  t.ExecQuery();
  std::vector<int> ids;
  for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldAsInteger("ID"));
  EXPECT_EQ(ids, std::vector<int>{4});

  // Only the fact of an error is checked; its text is not.
  t.SetQuery("ISACTIVE=");  // a filter the engine cannot read is refused
  EXPECT_NE(ErrorOf([&] { t.ExecQuery(); }), "(no error)");
}

// Append, SetField and Post write a new record that a second component sees. Text fields come back
// without trailing blanks, a number reads back as "77", an unassigned number as 0, and the memo
// keeps CR, LF and CRLF just as written.
TEST_F(CBTableTest, FieldsReadBackAsWritten) {
  TCBTable t;
  OpenDirec(t, "DIREC_ID");
  t.Append();
  t.SetFieldInteger("ID", 77);
  t.SetFieldString("MUSERID", "new@x.test");
  t.SetFieldString("MMEMO", "one\r\ntwo\rthree\n");
  t.Post();
  EXPECT_EQ(t.Count(), 6);

  TCBTable other;
  OpenDirec(other, "DIREC_ID");
  ASSERT_TRUE(other.Seek("77"));
  EXPECT_EQ(other.FieldAsString("MUSERID"), "new@x.test");  // trailing blanks removed
  EXPECT_EQ(other.FieldAsString("ID"), "77");
  EXPECT_EQ(other.FieldAsInteger("ISACTIVE"), 0);  // blank record
  EXPECT_EQ(other.FieldAsString("MMEMO"), "one\r\ntwo\rthree\n");
  // Record 2's memo was assigned "" and reads back empty.
  ASSERT_TRUE(other.Seek("2"));
  EXPECT_EQ(other.FieldAsString("MMEMO"), "");

  // A found record is changed in place and written by Post.
  other.SetFieldString("MUSERID", "changed@x.test");
  // With no Append, Post writes the record found by Seek; a third component finds it by the new
  // upper-cased key.
  other.Post();
  TCBTable third;
  OpenDirec(third, "USERID");
  EXPECT_TRUE(third.Seek("CHANGED@X.TEST"));
}

// A second CODE4 session locks record 2, so the lock that Delete asks for is refused and Delete
// does nothing and raises nothing; ending that session releases the lock.
TEST_F(CBTableTest, DeleteMarksUnlessAnotherUserHoldsTheRecord) {
  TCBTable t;
  OpenDirec(t, "DIREC_ID");
  ASSERT_TRUE(t.Seek("2"));

  CODE4* code = code4initP();
  DATA4* holder = d4open(code, (data_.path() / "DIREC.DBF").c_str());
  ASSERT_EQ(d4lock(holder, 2), r4success);
  t.Delete();  // the lock is refused: nothing happens
  EXPECT_FALSE(t.IsDeleted());
  code4initUndoP(code);

  t.Delete();
  EXPECT_TRUE(t.IsDeleted());
  // Deleted records are hidden only by the query; Count still counts all 5 physical records.
  t.SetQuery(".NOT. DELETED()");
  t.ExecQuery();
  int live = 0;
  for (t.First(); !t.Eof(); t.Next()) ++live;
  EXPECT_EQ(live, 4);
  EXPECT_EQ(t.Count(), 5);  // deleted records still count

  // Pack removes the deleted record and leaves the component inactive; once reopened, the table
  // holds 4 records.
  t.Pack();
  EXPECT_FALSE(t.Active());
  t.SetActive(true);
  EXPECT_EQ(t.Count(), 4);
}

// Every write on a read-only component raises a message containing "is read only."; a second
// component then confirms that record 2 and the record count are unchanged.
TEST_F(CBTableTest, AReadOnlyComponentReadsButRefusesEveryWrite) {
  TCBTable t;
  t.SetReadOnly(true);
  OpenDirec(t, "DIREC_ID");
  ASSERT_TRUE(t.Seek("2"));
  const std::string address = t.FieldAsString("MUSERID");
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { t.SetFieldString("MUSERID", "changed@example.com"); },
           [&] { t.SetFieldInteger("ISACTIVE", 0); },
           [&] { t.Append(); },
           [&] { t.Delete(); },
           [&] { t.Pack(); }})
    EXPECT_NE(ErrorOf(write).find("is read only."), std::string::npos);
  TCBTable reader;
  OpenDirec(reader, "DIREC_ID");
  ASSERT_TRUE(reader.Seek("2"));
  EXPECT_EQ(reader.FieldAsString("MUSERID"), address);
  EXPECT_FALSE(reader.IsDeleted());
  EXPECT_EQ(reader.Count(), 5);
}

// GetID needs no open table. It finds the counter row by the table's base name without regard to
// case (direc.dbf matches Direc), stores the next value and returns it: 5 becomes 6, then 7.
TEST_F(CBTableTest, IdComesFromTheCountersOfTheTablesFolder) {
  TCBTable direc;
  direc.SetDatabase(dir_);
  direc.SetTableName("direc.dbf");
  EXPECT_EQ(direc.GetID(), 6);
  EXPECT_EQ(direc.GetID(), 7);

  // MESSAGES.DBF is written empty only because SetTableName refuses a file that does not exist.
  test::writeFile(data_.path() / "MESSAGES.DBF", "");
  TCBTable messages;
  messages.SetDatabase(dir_);
  messages.SetTableName("MESSAGES.DBF");
  EXPECT_EQ(messages.GetID(), 8);

  // With the counter table gone, GetID returns 0 instead of raising.
  fs::remove(data_.path() / "CS_IDS.DBF");
  EXPECT_EQ(direc.GetID(), 0);
}

}  // namespace
}  // namespace qp
