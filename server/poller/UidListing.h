// The unique ids a provider gave for the messages of one session: the data
// of its answer to "UIDL" without an argument, one line "n uid" a message.
// The unique id is the whole rest of the line after the number and its
// blanks, whatever characters it holds (quotes and blanks included).  An
// id is only of use when it names one message: an id the list gives for
// two messages, or a message the list names twice, has none; so has one
// whose id is longer than kMaxUidBytes.
//
// The list is read in bounded memory whatever its length: only the ids of
// the messages a session takes (a run of them) are kept.  Every other id
// is marked in a fixed-size filter that can tell only "maybe" or "no", so
// an id kept that may also name a message outside the run is no proof
// either.
#pragma once

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qp {

class TUidListing {
 public:
  // Longer ids (RFC 1939 allows 70 characters) are not taken.
  static constexpr std::size_t kMaxUidBytes = 512;
  // Bits of the filter of the ids not kept (8 MB), made at the first one.
  static constexpr std::size_t kFilterBits = std::size_t{1} << 26;

  // Reads the data of the answer (dot-stuffed lines, up to the end line
  // "." when there is one) for messages 1 to count, keeping the ids of
  // messages first to last; numbers outside 1 to count are passed over.
  void Read(std::istream& in, int count, int first, int last);

  // The unique id of message n; empty when the list gives it none that
  // names it alone.
  std::string Of(int n) const;
  // The ids kept (those of several messages and over-long ones aside).
  std::size_t KeptIds() const { return kept_.size(); }
  // Whether uid is one of the ids kept.
  bool Keeps(const std::string& uid) const { return kept_.contains(uid); }
  // False only when the list surely does not give uid.
  bool MayList(const std::string& uid) const;

  // What made a message lose its id, for the log.
  struct TOverlong {
    int number;
    std::size_t length;
  };
  const std::vector<TOverlong>& Overlong() const { return overlong_; }
  // The messages whose id another message of the list shares, or that the
  // list names twice.
  const std::set<int>& Ambiguous() const { return ambiguous_; }
  // The messages whose id a message outside the kept ones may share.
  const std::set<int>& MaybeShared() const { return maybeShared_; }

 private:
  void Mark(const std::string& uid);
  bool Marked(const std::string& uid) const;

  int first_ = 1;                                     // the first message kept
  std::vector<std::string> byNumber_;                 // index n - first_
  std::unordered_map<std::string, int> kept_;         // id, how many messages kept have it
  std::vector<std::uint64_t> filter_;                 // empty until an id is not kept
  std::vector<TOverlong> overlong_;
  std::set<int> ambiguous_;
  std::set<int> maybeShared_;
};

}  // namespace qp
