// Incremental matching of one data trigger.
#include "comm/serial/DataTrigger.h"

#include <array>
#include <cctype>

namespace qp::comm {

namespace {

// The upper-casing of every byte, taken once from the C library.
const std::array<char, 256>& UpperTable() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<char>(std::toupper(i));
    return t;
  }();
  return table;
}

char Upper(char c) { return UpperTable()[static_cast<unsigned char>(c)]; }

}  // namespace

bool TDataTrigger::Assign(std::string_view data, bool ignoreCase) {
  if (data.size() > kMaxDataTriggerLength) return false;
  Length = static_cast<std::uint32_t>(data.size());
  IgnoreCase = ignoreCase;
  Data.fill(0);
  for (std::size_t i = 0; i < data.size(); ++i) Data[i] = ignoreCase ? Upper(data[i]) : data[i];
  Matched = false;
  ResetMatch();
  return true;
}

// Each of the Length states holds the index of the next expected byte of
// one partial match (0 = idle).  A byte advances every live partial match
// and may start one new match in the first idle state.
bool TDataTrigger::Match(char c) {
  if (Length == 0) return false;
  if (IgnoreCase) c = Upper(c);
  // With no partial match under way, a byte other than the first of the
  // string changes nothing: the common case costs one comparison.
  if (!Partial && c != Data[0]) return false;
  bool result = false;
  bool started = false;
  bool check = true;
  for (std::uint32_t i = 0; i < Length; ++i) {
    if (check) {
      if (Data[MatchState[i]] == c) {
        if (MatchState[i] == Length - 1) {
          result = true;
          ResetMatch();
        } else {
          ++MatchState[i];
        }
      } else if (Data[0] == c) {
        started = true;
        MatchState[i] = 1;
      } else {
        MatchState[i] = 0;
      }
    }
    if (MatchState[i] == 1) started = true;
    if (i + 1 < Length) {
      check = started ? MatchState[i + 1] != 0 : (MatchState[i + 1] != 0 || Data[0] == c);
    } else {
      check = false;
    }
  }
  Partial = false;
  for (std::uint32_t i = 0; i < Length && !Partial; ++i) Partial = MatchState[i] != 0;
  return result;
}

}  // namespace qp::comm
