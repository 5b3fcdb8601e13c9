// The raw header lines of a message, one line a string, continuation lines
// kept as their own strings beginning with a blank or a tab, and the field
// lookups the parser and the servers use.  Field names are matched at the
// very start of a line without regard to letter case.
#pragma once

#include <string>
#include <vector>

#include "mail/MailTypes.h"

namespace qp {

class TmsHeaders {
 public:
  TmsHeaders() = default;
  TmsHeaders(const TmsHeaders&) = default;
  TmsHeaders& operator=(const TmsHeaders&) = default;

  // Line access, as a string list.
  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  // The line at Index; EListError when Index is outside the list.
  const std::string& Strings(int Index) const;
  std::string& Strings(int Index);
  const std::string& operator[](int Index) const { return Strings(Index); }
  std::string& operator[](int Index) { return Strings(Index); }
  int Add(const std::string& Line);
  void Insert(int Index, const std::string& Line);
  void Delete(int Index);
  void Clear() { lines_.clear(); }
  const TStringList& Lines() const { return lines_; }
  void SetLines(const TStringList& Lines) { lines_ = Lines; }
  void Assign(const TmsHeaders& Source) { lines_ = Source.lines_; }
  TStringList::const_iterator begin() const { return lines_.begin(); }
  TStringList::const_iterator end() const { return lines_.end(); }

  // The value of the first field called Name (a ":" is appended unless Name
  // ends with one): everything after the colon, trimmed, with each following
  // continuation line's trimmed text appended after one blank.  Empty when
  // there is no such field.
  std::string GetFieldValue(const std::string& Name) const;

  // Clears List, then adds the comma-separated items of every line that
  // begins with Name (used as given, so "TO" also matches "To-..."), with
  // the continuation lines that follow each (lines holding no ":").  A comma
  // inside double quotes does not split; empty items are left out.  A
  // matching line without ":" ends the search.
  void GetFieldList(const std::string& Name, TStringList& List) const;

  // Deletes the first field called Name (":" appended unless present) and
  // the continuation lines that directly follow it.
  void RemoveField(const std::string& Name);

 private:
  TStringList lines_;
};

}  // namespace qp
