// TOpenTables: store tables opened once and read again and again.
//
// Storing a message reads the mailbox list and the rules tables for each
// copy; opening a table costs its four files, their locks and a look at
// the folder, which for a pass over thousands of copies outweighs the
// reads themselves.  The set opens each table the first time it is asked
// for and hands out the same handle afterwards, with no tag selected, as
// a freshly opened one would be.  A handle reads the table anew at every
// query, so what other writers changed meanwhile is seen.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

 private:
  std::string dataPath_;
  std::vector<std::pair<std::string, std::unique_ptr<TStoreTable>>> tables_;
};

}  // namespace qp
