// Pack and memo compression: deleted records go, memos survive whole and
// the memo file shrinks, tags are rebuilt; an interrupted switch of files
// is finished (or discarded) at the next open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

namespace fs = std::filesystem;

std::string memoFor(int id) { return std::string(static_cast<size_t>(id * 300), static_cast<char>('a' + id % 26)); }

class PackTest : public TableTest {
 protected:
  void SetUp() override {
    std::vector<DirecRow> rows;
    for (int id = 1; id <= 30; ++id)
      rows.push_back({id, "user" + std::to_string(id) + "@x", "u" + std::to_string(id), " ", 1, memoFor(id)});
    createDirec(rows);
    // Rewrite every memo once, so the memo file holds dead blocks, and mark
    // every third record deleted.
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), tablePath().c_str());
    ASSERT_NE(d, nullptr);
    for (long r = 1; r <= 30; ++r) {
      ASSERT_EQ(d4go(d, r), r4success);
      f4memoAssign(d4field(d, "MMEMO"), memoFor(static_cast<int>(r)).c_str());
      if (r % 3 == 0) d4delete(d);
    }
    ASSERT_EQ(d4flush(d), r4success);
  }

  std::string memoPath() const { return (dir_.path() / "DIREC.FPT").string(); }

  void expectPacked(DATA4* d) {
    EXPECT_EQ(d4recCountDo(d), 20);
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "DIREC_ID")), r4success);
    std::vector<long> ids;
    for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) {
      const long id = f4long(d4field(d, "ID"));
      ids.push_back(id);
      EXPECT_FALSE(d4deleted(d));
      EXPECT_EQ(std::string(f4memoStr(d4field(d, "MMEMO"))), memoFor(static_cast<int>(id)));
    }
    ASSERT_EQ(ids.size(), 20u);
    for (long id : ids) EXPECT_NE(id % 3, 0);
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "USERID")), r4success);
    EXPECT_EQ(d4seek(d, "USER29@X"), r4success);
    EXPECT_NE(d4seek(d, "USER27@X"), r4success);
  }
};

TEST_F(PackTest, PackRemovesDeletedRecordsAndCompressesMemos) {
  const auto before = fs::file_size(memoPath());
  CodeHandle c = newCode();
  code4accessMode(c.get(), 1);
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4pack(d), r4success);
  expectPacked(d);
  ASSERT_EQ(d4close(d), r4success);
  EXPECT_LT(fs::file_size(memoPath()), before / 2);
  // Appends after a pack continue the table.
  code4accessMode(c.get(), 0);
  d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  appendRow(d, {99, "new@x", "new", " ", 1, "fresh"});
  ASSERT_EQ(d4tagSelect(d, d4tag(d, "DIREC_ID")), r4success);
  ASSERT_EQ(d4seek(d, "99"), r4success);
  EXPECT_EQ(std::string(f4memoStr(d4field(d, "MMEMO"))), "fresh");
  EXPECT_EQ(d4recNo(d), 21);
}

TEST_F(PackTest, MemoCompressKeepsEveryRecord) {
  const auto before = fs::file_size(memoPath());
  CodeHandle c = newCode();
  code4accessMode(c.get(), 1);
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4memoCompress(d), r4success);
  EXPECT_EQ(d4recCountDo(d), 30);
  for (long r = 1; r <= 30; ++r) {
    ASSERT_EQ(d4go(d, r), r4success);
    EXPECT_EQ(d4deleted(d), r % 3 == 0 ? 1 : 0);
    EXPECT_EQ(std::string(f4memoStr(d4field(d, "MMEMO"))), memoFor(static_cast<int>(r)));
  }
  EXPECT_LT(fs::file_size(memoPath()), before);
}

// A pack killed after writing its new files: with the marker the switch is
// completed at the next open, without it the new files are dropped.
TEST_F(PackTest, InterruptedSwitchIsFinishedOrDiscardedAtOpen) {
  // Make packed copies beside the table, as a pack does before its switch.
  const fs::path dir = dir_.path();
  const fs::path keep = dir / "keep";
  fs::create_directory(keep);
  for (const char* f : {"DIREC.DBF", "DIREC.FPT", "DIREC.QIX"}) fs::copy_file(dir / f, keep / f);
  {
    CodeHandle c = newCode();
    code4accessMode(c.get(), 1);
    DATA4* d = d4open(c.get(), (keep / "DIREC.DBF").string().c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d4pack(d), r4success);
  }
  fs::copy_file(keep / "DIREC.DBF", dir / "DIREC.DBF.qptmp");
  fs::copy_file(keep / "DIREC.FPT", dir / "DIREC.FPT.qptmp");

  // No marker: the switch never began; the table stays as it was.
  {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), tablePath().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d4recCountDo(d), 30);
    EXPECT_FALSE(fs::exists(dir / "DIREC.DBF.qptmp"));
  }
  // Marker present, memo file already switched: the open completes it.
  fs::copy_file(keep / "DIREC.DBF", dir / "DIREC.DBF.qptmp");
  fs::copy_file(keep / "DIREC.FPT", dir / "DIREC.FPT", fs::copy_options::overwrite_existing);
  { std::ofstream(dir / "DIREC.DBF.qppack"); }
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), tablePath().c_str());
  ASSERT_NE(d, nullptr);
  expectPacked(d);
  EXPECT_FALSE(fs::exists(dir / "DIREC.DBF.qppack"));
}

}  // namespace
}  // namespace qp::test
