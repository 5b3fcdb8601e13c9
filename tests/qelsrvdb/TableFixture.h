// Shared helpers of the table engine tests: a temporary folder holding a
// small mailbox-directory table made through the engine itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/qelsrvdb/qelsrvdb.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

struct CodeDeleter {
  void operator()(CODE4* c) const { code4initUndoP(c); }
};
using CodeHandle = std::unique_ptr<CODE4, CodeDeleter>;

inline CodeHandle newCode(int lockAttempts = 1) {
  CodeHandle c(code4initP());
  code4lockAttempts(c.get(), lockAttempts);
  code4lockAttemptsSingle(c.get(), lockAttempts);
  code4errOff(c.get(), 1);
  return c;
}

// Fields of the directory table used by most tests.
inline const FIELD4INFO* direcFields() {
  static const FIELD4INFO fields[] = {
      {"ID", 'N', 10, 0},      {"MUSERID", 'C', 40, 0}, {"POPLOGIN", 'C', 20, 0},
      {"FLAG", 'C', 1, 0},     {"ISACTIVE", 'N', 1, 0}, {"CONALL", 'N', 1, 0},
      {"MMEMO", 'M', 10, 0},   {nullptr, 0, 0, 0}};
  return fields;
}

inline const TAG4INFO* direcTags() {
  static const TAG4INFO tags[] = {{"DIREC_ID", "ID", nullptr, 0},
                                  {"USERID", "UPPER(MUSERID)", nullptr, 0},
                                  {"ACTIVE", "UPPER(POPLOGIN)", "ISACTIVE=1 .AND. .NOT. DELETED()", 0},
                                  {nullptr, nullptr, nullptr, 0}};
  return tags;
}

struct DirecRow {
  int id;
  std::string userId;
  std::string login;
  std::string flag;
  int active;
  std::string memo;
};

inline void appendRow(DATA4* d, const DirecRow& r) {
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  d4blank(d);
  f4assignInt(d4field(d, "ID"), r.id);
  f4assign(d4field(d, "MUSERID"), r.userId.c_str());
  f4assign(d4field(d, "POPLOGIN"), r.login.c_str());
  f4assign(d4field(d, "FLAG"), r.flag.c_str());
  f4assignInt(d4field(d, "ISACTIVE"), r.active);
  f4assignInt(d4field(d, "CONALL"), 1);
  f4memoAssignN(d4field(d, "MMEMO"), r.memo.data(), static_cast<unsigned>(r.memo.size()));
  ASSERT_EQ(d4append(d), r4success);
}

// Creates a table at path and appends records 1 to n, each set by
// fill(data, number) before it is appended; the table is closed after.
template <typename Fill>
void createFilled(const std::string& path, const FIELD4INFO* fields, const TAG4INFO* tags, long n,
                  Fill fill) {
  CodeHandle c = newCode();
  DATA4* d = d4create(c.get(), path.c_str(), fields, tags);
  ASSERT_NE(d, nullptr) << code4errorCode(c.get());
  for (long i = 1; i <= n; ++i) {
    ASSERT_EQ(d4appendStart(d, 0), r4success);
    fill(d, i);
    ASSERT_EQ(d4append(d), r4success);
  }
  ASSERT_EQ(d4close(d), r4success);
}

inline std::string trimmed(const char* s) {
  std::string v = s ? s : "";
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

class TableTest : public ::testing::Test {
 protected:
  std::string tablePath() const { return (dir_.path() / "DIREC.DBF").string(); }

  // Creates the directory table with rows and closes it.
  void createDirec(const std::vector<DirecRow>& rows) {
    CodeHandle c = newCode();
    DATA4* d = d4create(c.get(), tablePath().c_str(), direcFields(), direcTags());
    ASSERT_NE(d, nullptr) << code4errorCode(c.get());
    for (const DirecRow& r : rows) appendRow(d, r);
    ASSERT_EQ(d4flush(d), r4success);
    ASSERT_EQ(d4close(d), r4success);
  }

  TempDir dir_;
};

}  // namespace qp::test
