// Filter expressions of relations: each operator, function, literal form
// and malformed input, run over a small message table; every case lists
// the record numbers the walk must stop on.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

// Column list of the message table, ended by the all-null entry as in every field list here;
// MESSAGE is a memo, so filters can compare memo text as well as character and numeric columns.
const FIELD4INFO kFields[] = {{"ID", 'N', 10, 0},     {"INOUT", 'C', 3, 0},   {"STATUS", 'N', 1, 0},
                              {"TOREL", 'N', 1, 0},   {"TOID", 'C', 30, 0},   {"NAME", 'C', 20, 0},
                              {"OWNERID", 'N', 6, 0}, {"MESSAGE", 'M', 10, 0}, {nullptr, 0, 0, 0}};

// One record's values before it is appended; deleted rows get their mark before d4append, so
// records 5 and 6 are stored already deleted and DELETED() cases can tell them apart.
struct Row {
  const char* inout;
  int status;
  int torel;
  const char* toid;
  const char* name;
  int owner;
  bool deleted;
};

// Record numbers are the positions in this list, from 1.
const Row kRows[] = {
    {"Out", 1, 1, "", "plain", 7, false},               // 1
    {"Out", 0, 1, "", "done", 7, false},                // 2
    {"In", 0, 0, "john@example.com", "John", 7, false},  // 3
    {"In", 2, 0, "johnny@example.com", "rule", 8, false},  // 4
    {"In", 0, 0, "JOHN@EXAMPLE.COM", "O'Brien", 8, true},  // 5 deleted
    {"Out", 1, 1, "", "say \"hi\"", 70, true},          // 6 deleted
    {"In", 0, 0, "a@b.c", "[x]", 0, false},             // 7
    {"In", 0, 0, "a@b.com", "Rule one", 7, false},       // 8
};

// An expression and the record numbers the walk must stop on, in walk order; for a malformed case
// the list is empty and only the e4expr results are checked.
struct QueryCase {
  const char* expression;
  std::vector<long> records;  // expected matches; ignored when malformed
  bool malformed = false;
};

// Every case shares one table, built once per suite in the folder held by the static dir_; each
// case opens its own code object and handle, so cases never see one another's positions or
// relations.
class QueryTest : public ::testing::TestWithParam<QueryCase> {
 protected:
  // Each kRows entry becomes a record whose ID is its position from 1, so ID and record number
  // agree, which ID-1>=1 and RECNO()>6 rely on. The memo receives the NAME text, which is why
  // MESSAGE='John' matches only record 3.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    CodeHandle c = newCode();
    DATA4* d = d4create(c.get(), path().c_str(), kFields, nullptr);
    ASSERT_NE(d, nullptr);
    int id = 0;
    for (const Row& r : kRows) {
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      f4assignInt(d4field(d, "ID"), ++id);
      f4assign(d4field(d, "INOUT"), r.inout);
      f4assignInt(d4field(d, "STATUS"), r.status);
      f4assignInt(d4field(d, "TOREL"), r.torel);
      f4assign(d4field(d, "TOID"), r.toid);
      f4assign(d4field(d, "NAME"), r.name);
      f4assignInt(d4field(d, "OWNERID"), r.owner);
      f4memoAssign(d4field(d, "MESSAGE"), r.name);
      if (r.deleted) d4delete(d);
      ASSERT_EQ(d4append(d), r4success);
    }
    // Closing writes the table out before any case opens it; a failed ASSERT here only leaves this
    // static function, and the cases then fail at their own d4open.
    ASSERT_EQ(d4close(d), r4success);
  }
  // Frees the folder holder and clears the pointer, so a later setup of the suite starts from a
  // null dir_.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path() { return (dir_->path() / "MESSAGES.DBF").string(); }
  static TempDir* dir_;
};

TempDir* QueryTest::dir_ = nullptr;

// Collects d4recNo of the relation's table at each stop and compares it with the expected list,
// order included; no tag is selected, so matches come in record order.
TEST_P(QueryTest, WalkStopsOnMatchingRecords) {
  const QueryCase& qc = GetParam();
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  RELATE4* r = relate4init(d);
  ASSERT_NE(r, nullptr);
  const int setRc = relate4querySet(r, qc.expression);
  // A refused expression must leave the relation unusable, not empty: relate4top repeats e4expr
  // and the relation reports eof, so a caller that ignored the first code still gets no records.
  if (qc.malformed) {
    EXPECT_EQ(setRc, e4expr);
    EXPECT_EQ(relate4top(r), e4expr);
    EXPECT_TRUE(relate4eof(r));
    relate4free(r, 0);
    return;
  }
  ASSERT_EQ(setRc, r4success);
  // The loop ends on any code other than r4success as well as on eof, so an unexpected error shows
  // up as a short list rather than an endless walk.
  std::vector<long> got;
  for (int rc = relate4top(r); rc == r4success && !relate4eof(r); rc = relate4skip(r, 1))
    got.push_back(d4recNo(relate4dataP(r)));
  EXPECT_EQ(got, qc.records);
  // Past the last match the relation stays at eof, and one more skip answers r4eof rather than
  // starting over.
  EXPECT_TRUE(relate4eof(r));
  EXPECT_EQ(relate4skip(r, 1), r4eof);
  // Passing 0 frees the relation but leaves the table open; the CodeHandle deleter then tears down
  // the code object with it.
  relate4free(r, 0);
}

// Listed by the expression (a long one cut), not by the case's bytes.
void PrintTo(const QueryCase& c, std::ostream* out) {
  // Found through argument lookup, this printer names each case in failure messages. Example: the
  // 270-character parenthesis case prints as its first 60 characters followed by "...", and an
  // empty expression prints as "(empty)".
  const std::string expression = c.expression;
  if (expression.empty()) *out << "(empty)";
  else if (expression.size() > 60) *out << expression.substr(0, 60) << "...";
  else *out << expression;
}

// Names are "Case" plus the index because expressions hold characters test names cannot, so
// inserting a case renumbers those after it. Comparisons are bytewise: NAME>'R' takes "plain",
// "done", "rule", "say \"hi\"", "[x]" and "Rule one", since lower-case letters and '[' sort above
// 'R', while "John" and "O'Brien" fall below it. An empty expression and .T. both match all eight
// records, deleted ones included.
INSTANTIATE_TEST_SUITE_P(
    Expressions, QueryTest,
    ::testing::Values(
        // The store's own queries.
        QueryCase{".NOT. DELETED().AND. status=1 .AND. torel=1 .AND. inout='Out'", {1}},
        QueryCase{"(INOUT='Out' .AND. STATUS=0) .or. (INOUT='In' .AND. STATUS<>0)", {2, 4}},
        QueryCase{"InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) ='JOHN@EXAMPLE.COM'", {3}},
        QueryCase{".NOT. DELETED().AND. STATUS = 1 .AND. TOREL <> 0 .AND. INOUT = 'Out'", {1}},
        QueryCase{".NOT.DELETED().AND.status#0.AND.torel#0", {1}},
        QueryCase{"OWNERID=7", {1, 2, 3, 8}},
        QueryCase{"OWNERID=7 .AND. NAME='Rule one'", {8}},
        QueryCase{"OWNERID=7 .AND. NAME='Rule'", {}},
        // Character '=' is exact once trailing blanks are ignored.
        QueryCase{"UPPER(TOID)='JOHN@EXAMPLE.COM '", {3, 5}},
        QueryCase{"TOID='john'", {}},
        QueryCase{"TOID='a@b.c'", {7}},
        QueryCase{"TOID=''", {1, 2, 6}},
        QueryCase{"TOID<>''", {3, 4, 5, 7, 8}},
        // Orderings.
        QueryCase{"OWNERID<7", {7}},
        QueryCase{"OWNERID>=8", {4, 5, 6}},
        QueryCase{"OWNERID<=7 .AND. OWNERID>0", {1, 2, 3, 8}},
        QueryCase{"NAME>='R' .AND. NAME<'S'", {8}},
        QueryCase{"NAME>'R'", {1, 2, 4, 6, 7, 8}},
        QueryCase{"NAME<'P'", {3, 5}},
        // Literal forms and quotes inside values.
        QueryCase{"NAME=\"O'Brien\"", {5}},
        QueryCase{"NAME='O''Brien'", {5}},
        QueryCase{"NAME=[say \"hi\"]", {6}},
        QueryCase{"NAME='[x]'", {7}},
        QueryCase{"DELETED()", {5, 6}},
        QueryCase{".NOT.(DELETED() .OR. INOUT='In')", {1, 2}},
        QueryCase{"!DELETED() .AND. STATUS != 0", {1, 4}},
        QueryCase{"STATUS=0 .AND. (OWNERID=8 .OR. OWNERID=0)", {5, 7}},
        QueryCase{"lower(inout)='out' .and. status=1", {1, 6}},
        QueryCase{"'ule' $ NAME", {4, 8}},
        QueryCase{"STR(OWNERID,3)+INOUT=' 70Out'", {6}},
        QueryCase{"VAL('7')=OWNERID .AND. OWNERID*2=14 .AND. -OWNERID=-7 .AND. ID-1>=1", {2, 3, 8}},
        QueryCase{"TRIM(INOUT)+'x'='Inx' .AND. RECNO()>6", {7, 8}},
        QueryCase{"MESSAGE='John'", {3}},
        QueryCase{".T.", {1, 2, 3, 4, 5, 6, 7, 8}},
        QueryCase{"", {1, 2, 3, 4, 5, 6, 7, 8}},
        // Malformed or ill-typed: an error result, never a crash.
        QueryCase{"STATUS=", {}, true},
        QueryCase{"STATUS=1 .AND.", {}, true},
        QueryCase{"NAME='open", {}, true},
        QueryCase{"NAME=[open", {}, true},
        QueryCase{"(STATUS=1", {}, true},
        QueryCase{"STATUS=1)", {}, true},
        QueryCase{"NOSUCH=1", {}, true},
        QueryCase{"STATUS='1'", {}, true},
        QueryCase{"STATUS", {}, true},
        QueryCase{"UPPER(STATUS)='1'", {}, true},
        QueryCase{"NOFUNC(NAME)='x'", {}, true},
        QueryCase{".XOR. STATUS=1", {}, true},
        QueryCase{"STATUS=1 .AND STATUS=1", {}, true},
        QueryCase{"NAME=='x' ~", {}, true},
        QueryCase{"((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
                  "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
                  "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((",
                  {}, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Thousands of random token strings and random bytes: each either parses
// and evaluates or is refused; none crashes (the sanitizers watch).
TEST(ExpressionCheck, RandomInputNeverCrashes) {
  TempDir dir;
  CodeHandle c = newCode();
  DATA4* d = d4create(c.get(), (dir.path() / "R.DBF").string().c_str(), kFields, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  f4assign(d4field(d, "NAME"), "x");
  ASSERT_EQ(d4append(d), r4success);
  // Fragments such as "UPPER(", a lone quote or "[" make random strings hit open calls, unbalanced
  // parentheses and unterminated literals as often as whole ones.
  const char* tokens[] = {"NAME", "status", "ID", "MESSAGE", "'a'", "\"b\"", "[c]", "'d''e'", "1", "2.5",
                          ".5", "=", "<>", "#", "<", ">=", "$", "+", "-", "*", "/", "(", ")", ",",
                          ".AND.", ".OR.", ".NOT.", "!", ".T.", ".F.", "UPPER(", "STR(", "VAL(",
                          "SUBSTR(", "IIF(", "DELETED()", "RECNO()", "TRIM(", "'", "[", "\"", ".", " "};
  // The fixed seed makes each run build the same 20000 expressions, so a failure repeats, and the
  // expression streamed after each check names it.
  std::mt19937 rng(7);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string e;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // Every fifth expression is one to twelve raw bytes instead of tokens; a zero byte there
      // ends the C string early, so the text handed over is sometimes shorter than e.
      if (i % 5 == 0) e.push_back(static_cast<char>(rng() % 256));
      else e += tokens[rng() % std::size(tokens)];
    }
    RELATE4* r = relate4init(d);
    // A fresh relation per expression. An accepted one must evaluate to some non-negative code, a
    // match or eof; a refused one must refuse again at relate4top with e4expr.
    if (relate4querySet(r, e.c_str()) == r4success) {
      ++parsed;
      EXPECT_GE(relate4top(r), 0) << e;
    } else {
      EXPECT_EQ(relate4top(r), e4expr) << e;
    }
    relate4free(r, 0);
  }
  // More than 100 accepted expressions out of 20000 shows the token mix still yields parseable
  // input, so the evaluation branch is really exercised.
  EXPECT_GT(parsed, 100);
}

// expr4check judges an expression against the table's columns with no records present: ID+INOUT
// adds a number to text and is refused, while STR(ID,10) turns the number into text so the sum is
// accepted.
TEST(ExpressionCheck, ReportsSyntaxAndTypeErrors) {
  TempDir dir;
  CodeHandle c = newCode();
  DATA4* d = d4create(c.get(), (dir.path() / "E.DBF").string().c_str(), kFields, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(expr4check(d, "UPPER(TOID)"), r4success);
  EXPECT_EQ(expr4check(d, "STR(ID,10)+INOUT"), r4success);
  EXPECT_EQ(expr4check(d, "ID+INOUT"), e4expr);
  EXPECT_EQ(expr4check(d, "UPPER(TOID"), e4expr);
}

// Each operator of a chain adds a level to the tree that evaluation walks
// recursively: a chain of a hundred thousand is refused rather than
// exhausting the stack, one of a few hundred still works.
TEST(ExpressionCheck, LongOperatorChainsAreRefusedNotACrash) {
  TempDir dir;
  CodeHandle c = newCode();
  DATA4* d = d4create(c.get(), (dir.path() / "L.DBF").string().c_str(), kFields, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  f4assign(d4field(d, "NAME"), "x");
  ASSERT_EQ(d4append(d), r4success);
  struct Chain {
    const char* head;
    const char* link;
    const char* tail;
  };
  // Each chain repeats its link after the head, so 300 links make 301 operands; the tail turns a
  // numeric or character chain into a logical. Both lengths are tried for every chain.
  const Chain chains[] = {{"STATUS=0", " .AND. STATUS=0", ""},
                          {"STATUS=1", " .OR. STATUS=0", ""},
                          {"ID", "+ID", ">=0"},
                          {"ID", "*1", ">=0"},
                          {"NAME", "+NAME", "<>'z'"}};
  for (const Chain& chain : chains) {
    for (int links : {300, 100000}) {
      std::string e = chain.head;
      for (int i = 0; i < links; ++i) e += chain.link;
      e += chain.tail;
      RELATE4* r = relate4init(d);
      // Only the 300-link form may pass, and it must pass both querySet and top; the 100000-link
      // form must be refused at both, with the streamed link and count naming the failing case.
      const bool accepted = links == 300;
      EXPECT_EQ(relate4querySet(r, e.c_str()), accepted ? r4success : e4expr) << chain.link << links;
      EXPECT_EQ(relate4top(r), accepted ? r4success : e4expr) << chain.link << links;
      relate4free(r, 0);
    }
  }
}

// Single quotes come first, double quotes when the value holds a single quote, brackets when it
// holds both; with all three present the value goes back in single quotes with each inner one
// doubled, so '"] becomes '''"]'.
TEST(QuoteLiteral, ChoosesADelimiterTheValueLacks) {
  EXPECT_EQ(qelQuoteLiteral("john"), "'john'");
  EXPECT_EQ(qelQuoteLiteral("o'brien"), "\"o'brien\"");
  EXPECT_EQ(qelQuoteLiteral("o'b\"x"), "[o'b\"x]");
  EXPECT_EQ(qelQuoteLiteral("'\"]"), "'''\"]'");
}

// Every value quoted by the helper finds exactly its own record.
TEST(QuoteLiteral, QuotedValuesMatchThemselves) {
  TempDir dir;
  const std::string path = (dir.path() / "Q.DBF").string();
  CodeHandle c = newCode();
  const FIELD4INFO fields[] = {{"NAME", 'C', 20, 0}, {nullptr, 0, 0, 0}};
  DATA4* d = d4create(c.get(), path.c_str(), fields, nullptr);
  ASSERT_NE(d, nullptr);
  // The values cover every delimiter choice: "a]'\"b" holds all three, "''" needs doubling, and
  // "a.AND.b" checks an operator inside a literal stays text. All fit the 20-wide NAME, so stored
  // values equal the originals.
  const std::vector<std::string> values = {"plain", "o'brien", "say \"hi\"", "a]'\"b", "[x]", "''", "a.AND.b"};
  for (const std::string& v : values) {
    ASSERT_EQ(d4appendStart(d, 0), r4success);
    f4assign(d4field(d, "NAME"), v.c_str());
    ASSERT_EQ(d4append(d), r4success);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    RELATE4* r = relate4init(d);
    const std::string q = "NAME=" + qelQuoteLiteral(values[i]);
    ASSERT_EQ(relate4querySet(r, q.c_str()), r4success) << q;
    ASSERT_EQ(relate4top(r), r4success) << q;
    // relate4top moves d itself, so d4recNo on d names the match; the values differ, so exactly
    // one record matches and the next skip gives r4eof.
    EXPECT_EQ(d4recNo(d), static_cast<long>(i + 1)) << q;
    EXPECT_EQ(relate4skip(r, 1), r4eof) << q;
    relate4free(r, 0);
  }
}

// A relation walks in the order of the table's selected tag.
TEST(RelationOrder, FollowsTheSelectedTag) {
  TempDir dir;
  const std::string path = (dir.path() / "RULES.DBF").string();
  CodeHandle c = newCode();
  const FIELD4INFO fields[] = {{"OWNERID", 'N', 6, 0}, {"ORDER", 'N', 4, 0}, {nullptr, 0, 0, 0}};
  const TAG4INFO tags[] = {{"ORDER", "ORDER", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
  DATA4* d = d4create(c.get(), path.c_str(), fields, tags);
  ASSERT_NE(d, nullptr);
  // Records are appended with ORDER 5, 1, 4, 2, 3; the one with ORDER 4 gets OWNERID 2 and fails
  // the filter. Walking by the tag then yields 1, 2, 3, 5, where record order would give 5, 1, 2,
  // 3.
  for (int order : {5, 1, 4, 2, 3}) {
    ASSERT_EQ(d4appendStart(d, 0), r4success);
    f4assignInt(d4field(d, "OWNERID"), order == 4 ? 2 : 1);
    f4assignInt(d4field(d, "ORDER"), order);
    ASSERT_EQ(d4append(d), r4success);
  }
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "ORDER")), r4success);
  RELATE4* r = relate4init(d);
  ASSERT_EQ(relate4querySet(r, "OWNERID=1"), r4success);
  std::vector<long> orders;
  for (int rc = relate4top(r); rc == r4success; rc = relate4skip(r, 1))
    orders.push_back(f4int(d4field(d, "ORDER")));
  EXPECT_EQ(orders, (std::vector<long>{1, 2, 3, 5}));
  // Freeing with closeFiles closes the table.
  EXPECT_EQ(relate4free(r, 1), r4success);
}

}  // namespace
}  // namespace qp::test
