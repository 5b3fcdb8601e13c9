// TOpenTables: store tables opened once and read again and again.
//
// Storing a message reads the mailbox list and the rules tables for each
// copy; opening a table costs its four files, their locks and a look at
// the folder, which for a pass over thousands of copies outweighs the
// reads themselves.  The set opens each table the first time it is asked
// for and hands out the same handle afterwards, with no tag selected, as
// a freshly opened one would be.  A handle reads the table anew at every
// query, so what other writers changed meanwhile is seen.
//
// What a caller read from the tables can be kept with them (Keep) and
// handed out again (Kept) while the tables' files show no change since
// the read began, as a stamp of them tells (a write by any process
// changes the table file's times): the same lookup for every copy of a
// pass is then made once.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ChangeStamp.h"

namespace qp {

class TStoreTable;

class TOpenTables {
 public:
  explicit TOpenTables(std::string dataPath);
  ~TOpenTables();
  TOpenTables(const TOpenTables&) = delete;
  TOpenTables& operator=(const TOpenTables&) = delete;

  const std::string& dataPath() const { return dataPath_; }

  // The table fileName of the data path, opened at the first call; raises
  // EStoreError when it cannot be opened (and tries again at the next).
  TStoreTable& Get(std::string_view fileName);

  // A stamp of the tables' files now; take it before reading what is to
  // be kept.
  platform::TChangeStamp Stamp(std::initializer_list<std::string_view> fileNames);
  // The value kept under key when the files stamped before its read are
  // unchanged in now; nullptr otherwise.
  std::shared_ptr<const void> Kept(const std::string& key, const platform::TChangeStamp& now) const;
  // Keeps value under key; kept only when before is settled (every file's
  // last change came before it began, so that any later one shows).
  void Keep(const std::string& key, const platform::TChangeStamp& before, std::shared_ptr<const void> value);

 private:
  struct KeptRead {
    platform::TChangeStamp stamp;
    std::shared_ptr<const void> value;
  };
  std::string dataPath_;
  std::vector<std::pair<std::string, std::unique_ptr<TStoreTable>>> tables_;
  std::map<std::string, KeptRead> kept_;
  std::map<std::string, std::string, std::less<>> tableFiles_;  // table name: its file
};

}  // namespace qp
