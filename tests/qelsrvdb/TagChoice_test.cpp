// Filtered walks served by index tags: the records a walk stops on, and
// their order, are those of a walk that visits every record, for the
// store's own queries and the edge cases of key matching (letter case,
// trailing blanks, FOR filters, deleted records, a selected tag); and a
// walk for a few records of a large table reads only those.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

const FIELD4INFO kFields[] = {{"ID", 'N', 10, 0},     {"INOUT", 'C', 3, 0},  {"STATUS", 'N', 4, 0},
                              {"TOREL", 'N', 2, 0},   {"FLAG", 'C', 1, 0},   {"TOID", 'C', 24, 0},
                              {"OWNERID", 'N', 6, 0}, {"NAME", 'C', 12, 0},  {"BODY", 'M', 10, 0},
                              {nullptr, 0, 0, 0}};
const TAG4INFO kTags[] = {
    {"ID", "ID", nullptr, 0},
    {"MAILOUT", "ID", "INOUT='Out' .AND. STATUS=1 .AND. TOREL<>0 .AND. .NOT. DELETED()", 0},
    {"INBOX", "UPPER(TOID)", "INOUT='In' .AND. STATUS=0 .AND. .NOT. DELETED()", 0},
    {"USERID", "LOWER(TOID)", nullptr, 0},
    {"FLAG", "FLAG", nullptr, 0},
    {"OWNER", "OWNERID", nullptr, 0},
    {"NAME", "NAME", nullptr, 1},
    {"DONE", "ID", "(INOUT='Out' .AND. STATUS=0) .OR. (INOUT='In' .AND. STATUS<>0)", 0},
    {nullptr, nullptr, nullptr, 0}};

const char* const kOwners[] = {"alice@example.com", "ALICE@EXAMPLE.COM", "Alice@Example.com",
                               "bob@example.com",   "bob@example.co",    "",
                               " bob@example.com",  "carol@example.org", "a@b"};

class TagChoiceTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "MESSAGES.DBF").string(); }

  // Random records, some rewritten and some deleted after they were added.
  void makeTable(unsigned seed, int records) {
    CodeHandle c = newCode();
    DATA4* d = d4create(c.get(), path().c_str(), kFields, kTags);
    ASSERT_NE(d, nullptr);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int i = 1; i <= records; ++i) {
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      setFields(d, i, pick);
      ASSERT_EQ(d4append(d), r4success);
    }
    for (int i = 0; i < records / 4; ++i) {
      ASSERT_EQ(d4go(d, 1 + pick(records)), r4success);
      if (pick(3) == 0) d4delete(d);
      else setFields(d, 1 + pick(records), pick);
    }
    ASSERT_EQ(d4close(d), r4success);
  }

  template <typename Pick>
  static void setFields(DATA4* d, int id, Pick& pick) {
    static const char* const kInOut[] = {"In", "Out", "", "in"};
    static const char* const kFlags[] = {"A", " ", "a"};
    f4assignInt(d4field(d, "ID"), id);
    f4assign(d4field(d, "INOUT"), kInOut[pick(4)]);
    f4assignInt(d4field(d, "STATUS"), pick(3));
    f4assignInt(d4field(d, "TOREL"), pick(2));
    f4assign(d4field(d, "FLAG"), kFlags[pick(3)]);
    f4assign(d4field(d, "TOID"), kOwners[pick(static_cast<int>(std::size(kOwners)))]);
    f4assignInt(d4field(d, "OWNERID"), pick(5) - 1);
    f4assign(d4field(d, "NAME"), ("n" + std::to_string(pick(40))).c_str());
    f4memoAssign(d4field(d, "BODY"), pick(2) ? "text" : "");
  }

  struct Walk {
    std::vector<long> records;
    std::string tag;
    long visited = 0;
  };

  static Walk walk(DATA4* d, const char* query, bool useTags, long backwards = 0) {
    Walk w;
    RELATE4* r = relate4init(d);
    relate4optimize(r, useTags ? 1 : 0);
    EXPECT_EQ(relate4querySet(r, query), r4success) << query;
    for (int rc = relate4top(r); rc == r4success && !relate4eof(r); rc = relate4skip(r, 1))
      w.records.push_back(d4recNo(d));
    EXPECT_TRUE(relate4eof(r));
    w.tag = relate4tagUsed(r);
    w.visited = relate4visited(r);
    // Back from the end: the same records in reverse.
    for (long n = 0; n < backwards && relate4skip(r, -1) == r4success; ++n) w.records.push_back(-d4recNo(d));
    relate4free(r, 0);
    return w;
  }

  TempDir dir_;
};

struct FilterCase {
  const char* query;
  const char* tag;  // the tag that serves it, "" for a walk over every record
};

const FilterCase kFilters[] = {
    // The store's queries.
    {"InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) ='ALICE@EXAMPLE.COM'", "INBOX"},
    {"InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) ='BOB@EXAMPLE.COM'", "INBOX"},
    {".NOT. DELETED().AND. status=1 .AND. torel=1 .AND. inout='Out'", "MAILOUT"},
    {".NOT. DELETED().AND. STATUS = 1 .AND. TOREL <> 0 .AND. INOUT = 'Out'", "MAILOUT"},
    {"(INOUT='Out' .AND. STATUS=0) .or. (INOUT='In' .AND. STATUS<>0)", "DONE"},
    {"(INOUT='Out' .AND. STATUS=0) .or. (INOUT='In' .AND. STATUS<>1)", ""},
    {"InOut='In' .AND. Status=0 .AND. .NOT. DELETED()", "INBOX"},
    {"OWNERID=2", "OWNER"},
    {"OWNERID=2 .AND. NAME='n7'", "OWNER"},
    {"FLAG='A' .AND. UPPER(TOID)='CAROL@EXAMPLE.ORG'", "USERID"},
    // Letter case: a query in one case served by a tag in another.
    {"UPPER(TOID)='ALICE@EXAMPLE.COM'", "USERID"},
    {"UPPER(TOID)='alice@example.com'", "USERID"},
    {"LOWER(TOID)='alice@example.com'", "USERID"},
    {"TOID='Alice@Example.com'", "USERID"},
    {"'CAROL@EXAMPLE.ORG'=UPPER(TOID) .AND. FLAG='a'", "USERID"},
    // '=' is exact once trailing blanks are ignored; leading blanks count.
    {"UPPER(TOID)='BOB@EXAMPLE.COM   '", "USERID"},
    {"UPPER(TOID)='BOB@EXAMPLE.CO'", "USERID"},
    {"UPPER(TOID)=' BOB@EXAMPLE.COM'", "USERID"},
    {"UPPER(TOID)='BOB@EXAMPLE.COM.AND.MORE.THAN.THE.FIELD.HOLDS'", "USERID"},
    {"TOID=''", "USERID"},
    {"TOID='a@b' .AND. DELETED()", "USERID"},
    {"FLAG='A'", "FLAG"},
    {"FLAG=' '", "FLAG"},
    // Numbers: negative, zero, no such key.
    {"OWNERID=-1", "OWNER"},
    {"OWNERID=0 .AND. STATUS=2", "OWNER"},
    {"OWNERID=99", "OWNER"},
    {"ID=17", "ID"},
    // FOR filters the query does not imply: the tag may not serve.
    {"INOUT='Out' .AND. STATUS=1 .AND. TOREL=0", ""},
    {"INOUT='Out' .AND. STATUS=1 .AND. TOREL=1", ""},
    {"InOut='in' .AND. Status=0 .AND. .NOT. DELETED() .AND. UPPER(TOID)='A@B'", "USERID"},
    {"Status=0 .AND. .NOT. DELETED() .AND. UPPER(TOID)='A@B'", "USERID"},
    // No equality on a key, or not in an .AND. chain; unique tags never serve.
    {"UPPER(TOID)='A@B' .OR. OWNERID=1", ""},
    {".NOT. UPPER(TOID)='A@B'", ""},
    {"OWNERID>2", ""},
    {"TRIM(TOID)='a@b'", ""},
    {"NAME='n7'", ""},
    {"BODY='text' .AND. STATUS=1", ""},
};

TEST_F(TagChoiceTest, TaggedWalksStopOnTheRecordsOfAFullWalk) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    makeTable(seed, 700);
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    ASSERT_NE(d, nullptr);
    const long count = d4recCountDo(d);
    for (const FilterCase& f : kFilters) {
      SCOPED_TRACE(std::string(f.query) + " seed " + std::to_string(seed));
      Walk full = walk(d, f.query, false, 3);
      Walk tagged = walk(d, f.query, true, 3);
      EXPECT_EQ(tagged.records, full.records);
      EXPECT_EQ(full.tag, "");
      EXPECT_EQ(full.visited, count);
      EXPECT_EQ(tagged.tag, f.tag);
      if (*f.tag) { EXPECT_LT(tagged.visited, count); }
    }
    // With a tag selected the walk keeps that tag's order, and only that
    // tag may serve it.
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "USERID")), r4success);
    for (const char* q : {"UPPER(TOID)='ALICE@EXAMPLE.COM'", "OWNERID=2"}) {
      SCOPED_TRACE(q);
      Walk full = walk(d, q, false);
      Walk tagged = walk(d, q, true);
      EXPECT_EQ(tagged.records, full.records);
      EXPECT_EQ(tagged.tag, std::string(q).find("TOID") != std::string::npos ? "USERID" : "");
    }
    ASSERT_EQ(d4tagSelect(d, nullptr), r4success);
  }
}

// Local delivery marks each record it stops on as done, which takes it out
// of the tag serving the walk: every waiting record is still reached once.
TEST_F(TagChoiceTest, RecordsChangedDuringTheWalkAreEachReachedOnce) {
  makeTable(7, 400);
  const char* query = ".NOT. DELETED().AND. status=1 .AND. torel=1 .AND. inout='Out'";
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  const std::vector<long> waiting = walk(d, query, false).records;
  ASSERT_FALSE(waiting.empty());
  RELATE4* r = relate4init(d);
  ASSERT_EQ(relate4querySet(r, query), r4success);
  std::vector<long> reached;
  for (int rc = relate4top(r); rc == r4success; rc = relate4skip(r, 1)) {
    reached.push_back(d4recNo(d));
    f4assignInt(d4field(d, "STATUS"), 0);
  }
  EXPECT_EQ(std::string(relate4tagUsed(r)), "MAILOUT");
  relate4free(r, 0);
  EXPECT_EQ(reached, waiting);
  EXPECT_TRUE(walk(d, query, false).records.empty());
  EXPECT_TRUE(walk(d, query, true).records.empty());
}

// A walk reads the records ahead of where it stands; a record its own
// handle rewrites before the walk reaches it is tested as rewritten.
TEST_F(TagChoiceTest, ARecordRewrittenAheadOfTheWalkIsReadAsRewritten) {
  makeTable(5, 700);
  const char* query = "InOut='In' .AND. Status=0 .AND. .NOT. DELETED()";
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<long> waiting = walk(d, query, false).records;
  ASSERT_GE(waiting.size(), 3u);
  const long first = waiting.front(), taken = waiting[1], later = waiting[2];
  RELATE4* r = relate4init(d);
  ASSERT_EQ(relate4querySet(r, query), r4success);
  std::vector<long> reached;
  for (int rc = relate4top(r); rc == r4success; rc = relate4skip(r, 1)) {
    reached.push_back(d4recNo(d));
    if (d4recNo(d) != first) continue;
    ASSERT_EQ(d4go(d, taken), r4success);
    f4assignInt(d4field(d, "STATUS"), 1);
    ASSERT_EQ(d4flush(d), r4success);
  }
  EXPECT_EQ(std::string(relate4tagUsed(r)), "INBOX");
  relate4free(r, 0);
  waiting.erase(waiting.begin() + 1);
  EXPECT_EQ(reached, waiting);
  EXPECT_EQ(reached[1], later);
}

TEST_F(TagChoiceTest, MailboxWalkReadsOnlyThatMailbox) {
  constexpr long kRecords = 20000;
  createFilled(path(), kFields, kTags, kRecords, [](DATA4* d, long i) {
    f4assignLong(d4field(d, "ID"), i);
    f4assign(d4field(d, "INOUT"), "In");
    f4assignInt(d4field(d, "STATUS"), 0);
    const std::string owner = i % 2000 == 0 ? "Small@Example.com" : "user" + std::to_string(i % 97);
    f4assign(d4field(d, "TOID"), owner.c_str());
  });
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  const char* query = "InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) ='SMALL@EXAMPLE.COM'";
  Walk tagged = walk(d, query, true);
  EXPECT_EQ(tagged.records.size(), 10u);
  EXPECT_EQ(tagged.visited, 10);
  Walk full = walk(d, query, false);
  EXPECT_EQ(full.records, tagged.records);
  EXPECT_EQ(full.visited, kRecords);
}

}  // namespace
}  // namespace qp::test
