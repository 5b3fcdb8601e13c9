// Damaged files: an index with bytes flipped anywhere either opens
// rebuilt (and then answers every seek, walk and deletion right) or does
// not open at all; a table file cut short keeps what it holds readable
// and says that records were lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

constexpr long kRecords = 2500;  // several pages and levels per tag
constexpr off_t kPage = 4096;

const FIELD4INFO kFields[] = {{"ID", 'N', 10, 0},   {"INOUT", 'C', 3, 0}, {"STATUS", 'N', 4, 0},
                              {"TOID", 'C', 40, 0}, {"BODY", 'M', 10, 0}, {nullptr, 0, 0, 0}};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0},
                          {"INBOX", "UPPER(TOID)", "INOUT='In' .AND. STATUS=0 .AND. .NOT. DELETED()", 0},
                          {nullptr, nullptr, nullptr, 0}};

std::string ownerOf(long id) { return "user" + std::to_string(id % 50) + "@example.com"; }

const char* kInboxQuery = "INOUT='In' .AND. STATUS=0 .AND. .NOT. DELETED() .AND. UPPER(TOID)='USER7@EXAMPLE.COM'";

class DamageTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "MESSAGES.DBF").string(); }
  std::string indexPath() const { return (dir_.path() / "MESSAGES.QIX").string(); }

  void makeTable(long n) {
    createFilled(path(), kFields, kTags, n, [](DATA4* d, long id) {
      f4assignLong(d4field(d, "ID"), id);
      f4assign(d4field(d, "INOUT"), id % 5 ? "In" : "Out");
      f4assignInt(d4field(d, "STATUS"), 0);
      f4assign(d4field(d, "TOID"), ownerOf(id).c_str());
      f4memoAssign(d4field(d, "BODY"), ("body of " + std::to_string(id)).c_str());
    });
  }

  // XORs count bytes from at on (so each one surely changes).
  static void flip(const std::string& file, off_t at, size_t count) {
    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string b(count, '\0');
    const ssize_t got = ::pread(fd, b.data(), count, at);
    ASSERT_GT(got, 0);
    for (char& c : b) c = static_cast<char>(c ^ 0xA5);
    ASSERT_EQ(::pwrite(fd, b.data(), static_cast<size_t>(got), at), got);
    ::close(fd);
  }

  static std::vector<long> inboxWalk(DATA4* d, bool useTags, std::string* tag = nullptr) {
    RELATE4* r = relate4init(d);
    relate4optimize(r, useTags ? 1 : 0);
    EXPECT_EQ(relate4querySet(r, kInboxQuery), r4success);
    std::vector<long> ids;
    for (int rc = relate4top(r); rc == r4success; rc = relate4skip(r, 1)) ids.push_back(f4long(d4field(d, "ID")));
    if (tag) *tag = relate4tagUsed(r);
    relate4free(r, 0);
    return ids;
  }

  // Seeks, the ID tag's order, the mailbox walk and a POP3-style deletion
  // (seek by ID, lock, mark, flush) all answer as on an intact index.
  void expectRightAnswers(DATA4* d) {
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
    for (long id : {1L, 2L, kRecords / 2, kRecords - 1, kRecords}) {
      ASSERT_EQ(d4seek(d, std::to_string(id).c_str()), r4success) << id;
      EXPECT_EQ(f4long(d4field(d, "ID")), id);
      EXPECT_EQ(d4recNo(d), id);
    }
    long seen = 0;
    for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) ASSERT_EQ(f4long(d4field(d, "ID")), ++seen);
    EXPECT_EQ(seen, kRecords);
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "INBOX")), r4success);
    long inbox = 0;
    for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) ++inbox;
    EXPECT_EQ(inbox, kRecords - kRecords / 5);
    ASSERT_EQ(d4tagSelect(d, nullptr), r4success);
    std::string tag;
    std::vector<long> before = inboxWalk(d, true, &tag);
    EXPECT_EQ(tag, "INBOX");
    ASSERT_EQ(before, inboxWalk(d, false));
    ASSERT_EQ(before.size(), static_cast<size_t>(kRecords / 50));
    const long gone = before[before.size() / 2];
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
    ASSERT_EQ(d4seek(d, std::to_string(gone).c_str()), r4success);
    ASSERT_EQ(d4lock(d, d4recNo(d)), r4success);
    d4delete(d);
    ASSERT_EQ(d4unlock(d), r4success);
    ASSERT_EQ(d4flush(d), r4success);
    ASSERT_EQ(d4tagSelect(d, nullptr), r4success);
    std::vector<long> after = inboxWalk(d, true);
    EXPECT_EQ(after, inboxWalk(d, false));
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), gone), 0);
  }

  TempDir dir_;
};

struct FlipCase {
  const char* what;
  off_t at;
  size_t count;
  bool opens;        // false: the open fails with e4tag
  bool foundAtOpen;  // damage4index reported by d4open itself
};

class IndexFlipTest : public DamageTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(IndexFlipTest, IndexIsRebuiltOrTheOpenFails) {
  const FlipCase& fc = GetParam();
  makeTable(kRecords);
  flip(indexPath(), fc.at, fc.count);
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  if (!fc.opens) {
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(code4errorCode(c.get()), e4tag);
    return;
  }
  ASSERT_NE(d, nullptr) << code4errorCode(c.get());
  EXPECT_EQ((d4damage(d) & damage4index) != 0, fc.foundAtOpen) << d4damageText(d);
  expectRightAnswers(d);
  EXPECT_NE(d4damage(d) & damage4index, 0) << "found at the latest when a damaged page is read";
  EXPECT_NE(std::string(d4damageText(d)).find("MESSAGES.QIX"), std::string::npos);
  ASSERT_EQ(d4close(d), r4success);
  // Mended for good: the next user finds nothing wrong.
  CodeHandle again = newCode();
  DATA4* d2 = d4open(again.get(), path().c_str());
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(d4damage(d2), 0) << d4damageText(d2);
}

void PrintTo(const FlipCase& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(
    Flips, IndexFlipTest,
    ::testing::Values(FlipCase{"47 bytes from the magic on", 0, 47, true, true},
                      FlipCase{"stamp, counts and flags", 12, 40, true, true},
                      FlipCase{"a tag's key length and root", 64 + 24, 8, true, true},
                      FlipCase{"a tag's key expression", 64 + 480 + 32, 3, true, true},
                      FlipCase{"unused end of the header", kPage - 10, 6, true, true},
                      FlipCase{"the copy of the tag descriptions", kPage + 60, 47, true, true},
                      FlipCase{"header and copy", 0, static_cast<size_t>(kPage) + 100, false, false},
                      FlipCase{"the ID tag's first leaf", 2 * kPage + 30, 47, true, false},
                      FlipCase{"a page's checksum", 5 * kPage + 20, 4, true, false},
                      FlipCase{"a page's count", 9 * kPage + 6, 2, true, false},
                      FlipCase{"a whole page", 12 * kPage, static_cast<size_t>(kPage), true, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Bytes flipped at random places all over the index: whatever is hit, the
// table never answers wrong.
TEST_F(DamageTest, RandomFlipsNeverGiveWrongAnswers) {
  makeTable(kRecords);
  const std::string pristineIndex = (dir_.path() / "pristine.qix").string();
  const std::string pristineTable = (dir_.path() / "pristine.dbf").string();
  std::filesystem::copy_file(indexPath(), pristineIndex);
  std::filesystem::copy_file(path(), pristineTable);
  const off_t size = static_cast<off_t>(std::filesystem::file_size(indexPath()));
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(pristineIndex, indexPath(), overwrite);
    std::filesystem::copy_file(pristineTable, path(), overwrite);
    std::mt19937 rng(seed);
    for (int i = 0; i < 6; ++i) flip(indexPath(), static_cast<off_t>(rng() % static_cast<unsigned>(size)), 1 + rng() % 47);
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    if (d == nullptr) {
      EXPECT_EQ(code4errorCode(c.get()), e4tag);
      continue;
    }
    expectRightAnswers(d);
    ASSERT_EQ(d4close(d), r4success);
  }
}

// An index file cut shorter than its header page keeps no tag descriptions:
// the table opens as with a deleted index file (no tags, every record
// readable), says so, and the tags added again answer right.
struct IndexCutCase {
  const char* what;
  off_t size;  // -1: the file is deleted
};

class IndexCutTest : public DamageTest, public ::testing::WithParamInterface<IndexCutCase> {};

TEST_P(IndexCutTest, OpensWithoutTagsAndTheTagsAreBuiltAgain) {
  const IndexCutCase& cut = GetParam();
  makeTable(kRecords);
  if (cut.size < 0)
    ASSERT_EQ(::unlink(indexPath().c_str()), 0);
  else
    ASSERT_EQ(::truncate(indexPath().c_str(), cut.size), 0);
  {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    ASSERT_NE(d, nullptr) << code4errorCode(c.get());
    EXPECT_EQ(d4tag(d, "ID"), nullptr);
    EXPECT_EQ(d4recCountDo(d), kRecords);
    EXPECT_EQ(inboxWalk(d, true).size(), static_cast<size_t>(kRecords / 50));
    if (cut.size < 0) {
      EXPECT_EQ(d4damage(d), 0) << d4damageText(d);
    } else {
      EXPECT_EQ(d4damage(d), damage4index);
      EXPECT_NE(std::string(d4damageText(d)).find("MESSAGES.QIX holds " + std::to_string(cut.size) + " bytes"),
                std::string::npos)
          << d4damageText(d);
    }
    ASSERT_EQ(d4close(d), r4success);
  }
  {
    CodeHandle c = newCode();
    code4accessMode(c.get(), 1);
    DATA4* d = d4open(c.get(), path().c_str());
    ASSERT_NE(d, nullptr) << code4errorCode(c.get());
    ASSERT_EQ(d4tagAdd(d, kTags), r4success);
    expectRightAnswers(d);
    ASSERT_EQ(d4close(d), r4success);
  }
  CodeHandle again = newCode();
  DATA4* d = d4open(again.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4damage(d), 0) << d4damageText(d);
  EXPECT_NE(d4tag(d, "INBOX"), nullptr);
}

void PrintTo(const IndexCutCase& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(IndexCuts, IndexCutTest,
                         ::testing::Values(IndexCutCase{"deleted", -1}, IndexCutCase{"empty", 0},
                                           IndexCutCase{"one byte", 1},
                                           IndexCutCase{"the header but its last byte", kPage - 1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// An index file of the first layout (no header checksum, no copy of the
// tag descriptions) is rebuilt in the current one by its first user.
TEST_F(DamageTest, IndexOfTheFirstLayoutIsRebuiltInTheCurrentOne) {
  makeTable(kRecords);
  auto version = [&] {
    unsigned char v[4] = {};
    int fd = ::open(indexPath().c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, v, 4, 8), 4);
    ::close(fd);
    return v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24;
  };
  {
    int fd = ::open(indexPath().c_str(), O_RDWR);
    const unsigned char first[4] = {1, 0, 0, 0};
    ASSERT_EQ(::pwrite(fd, first, 4, 8), 4);
    ::close(fd);
  }
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4damage(d), 0) << d4damageText(d);
  EXPECT_EQ(version(), 2);
  expectRightAnswers(d);
}

// ---- a memo whose length is damaged ---------------------------------------

struct MemoLengthCase {
  const char* what;
  long id;             // the record whose memo is read
  long lengthPastEnd;  // > 0: its length is made to reach this far past the file's end
  std::string read;
};

class MemoLengthTest : public DamageTest, public ::testing::WithParamInterface<MemoLengthCase> {};

std::string longBody() { return std::string(3000, 'L') + "end"; }

// A text is read whole whether it fits in the memo's first block or spans
// several; a length that reaches past the end of the memo file reads as no
// text, never as a text made up of whatever lies beyond.
TEST_P(MemoLengthTest, ATextIsReadOnlyWhereTheFileHoldsIt) {
  const MemoLengthCase& mc = GetParam();
  createFilled(path(), kFields, kTags, 3, [](DATA4* d, long id) {
    f4assignLong(d4field(d, "ID"), id);
    f4memoAssign(d4field(d, "BODY"), id == 2 ? longBody().c_str() : ("body of " + std::to_string(id)).c_str());
  });
  const std::string memo = (dir_.path() / "MESSAGES.FPT").string();
  if (mc.lengthPastEnd > 0) {
    const std::string bytes = readFile(memo);
    const std::size_t text = bytes.find("body of " + std::to_string(mc.id));
    ASSERT_NE(text, std::string::npos);
    const uint64_t length = bytes.size() - text + static_cast<uint64_t>(mc.lengthPastEnd);
    const unsigned char be[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    int fd = ::open(memo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, be, 4, static_cast<off_t>(text - 4)), 4);
    ::close(fd);
  }
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4go(d, mc.id), r4success);
  EXPECT_EQ(std::string(f4memoStr(d4field(d, "BODY"))), mc.read);
}

void PrintTo(const MemoLengthCase& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoLengthTest,
    ::testing::Values(MemoLengthCase{"ShortText", 1, 0, "body of 1"},
                      MemoLengthCase{"TextOfSeveralBlocks", 2, 0, longBody()},
                      MemoLengthCase{"LastTextIntact", 3, 0, "body of 3"},
                      MemoLengthCase{"OneBytePastTheEnd", 3, 1, ""},
                      MemoLengthCase{"FarPastTheEnd", 3, 1L << 30, ""},
                      MemoLengthCase{"EarlierTextReachingPastTheEnd", 1, 1, ""}),
    [](const auto& info) { return info.param.what; });

// ---- a table file cut short ------------------------------------------------

struct CutCase {
  const char* what;
  long fullRecords;     // records left whole
  long partialBytes;    // bytes of one more record
  bool damaged;
};

class TableCutTest : public DamageTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(TableCutTest, LostRecordsAreReportedAndTheRestStaysReadable) {
  const CutCase& cc = GetParam();
  constexpr long kMade = 300;
  makeTable(kMade);
  long headerLen = 0, recordLen = 0;
  {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), path().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d4damage(d), 0) << d4damageText(d);
    recordLen = 1;
    for (int j = 1; j <= d4numFields(d); ++j) recordLen += f4len(d4fieldJ(d, j));
    headerLen = static_cast<long>(std::filesystem::file_size(path())) - kMade * recordLen - 1;
  }
  std::filesystem::resize_file(path(), static_cast<uintmax_t>(headerLen + cc.fullRecords * recordLen + cc.partialBytes));

  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), path().c_str());
  ASSERT_NE(d, nullptr);
  const std::string text = d4damageText(d);
  EXPECT_EQ((d4damage(d) & damage4table) != 0, cc.damaged) << text;
  if (cc.damaged) {
    EXPECT_NE(text.find("MESSAGES.DBF"), std::string::npos) << text;
    EXPECT_NE(text.find("holds " + std::to_string(cc.fullRecords)), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(kMade - cc.fullRecords) + " records are lost"), std::string::npos) << text;
  }
  // Every whole record reads back, by number, by tag and by a walk.
  const long left = cc.damaged ? cc.fullRecords : kMade;
  EXPECT_EQ(d4recCountDo(d), left);
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
  long seen = 0;
  for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) {
    ASSERT_EQ(f4long(d4field(d, "ID")), ++seen);
    EXPECT_EQ(std::string(f4memoStr(d4field(d, "BODY"))), "body of " + std::to_string(seen));
  }
  EXPECT_EQ(seen, left);
  EXPECT_EQ(d4seek(d, std::to_string(left + 1).c_str()), r4eof);
  ASSERT_EQ(d4tagSelect(d, nullptr), r4success);
  EXPECT_EQ(inboxWalk(d, true), inboxWalk(d, false));
  // Each handle that opens the table while it is short is told so.
  CodeHandle other = newCode();
  DATA4* d2 = d4open(other.get(), path().c_str());
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ((d4damage(d2) & damage4table) != 0, cc.damaged);
  // A new record goes after the whole ones and makes the table whole again.
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  f4assignLong(d4field(d, "ID"), left + 1);
  ASSERT_EQ(d4append(d), r4success);
  EXPECT_EQ(d4recNo(d), left + 1);
  ASSERT_EQ(d4close(d), r4success);
  CodeHandle later = newCode();
  DATA4* d3 = d4open(later.get(), path().c_str());
  ASSERT_NE(d3, nullptr);
  EXPECT_EQ(d4damage(d3) & damage4table, 0) << d4damageText(d3);
  EXPECT_EQ(d4recCountDo(d3), left + 1);
}

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(
    Cuts, TableCutTest,
    ::testing::Values(CutCase{"in the middle of a record", 123, 37, true},
                      CutCase{"on a record boundary", 200, 0, true},
                      CutCase{"one byte into the last record", 299, 1, true},
                      CutCase{"every record", 0, 5, true},
                      CutCase{"only the end-of-file mark", 300, 0, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace qp::test
