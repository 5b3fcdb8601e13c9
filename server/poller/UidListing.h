// The unique ids a provider gave for the messages of one session: the data
// of its answer to "UIDL" without an argument, one line "n uid" a message.
// The unique id is the whole rest of the line after the number and its
// blanks, whatever characters it holds (quotes and blanks included).  An
// id is only of use when it names one message: an id the list gives for
// two messages, or a message the list names twice, has none; so has one
// whose id is longer than kMaxUidBytes.
#pragma once

#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qp {

class TUidListing {
 public:
  // Longer ids (RFC 1939 allows 70 characters) are not taken.
  static constexpr std::size_t kMaxUidBytes = 512;

  // Reads the data of the answer (dot-stuffed lines, up to the end line
  // "." when there is one) for messages 1 to count; numbers outside are
  // passed over.
  void Read(std::istream& in, int count);

  // The unique id of message n; empty when the list gives it none that
  // names it alone.
  std::string Of(int n) const;
  // Every id listed, those of several messages and over-long ones aside.
  const std::set<std::string>& Listed() const { return listed_; }

  // What made a message lose its id, for the log.
  struct TOverlong {
    int number;
    std::size_t length;
  };
  const std::vector<TOverlong>& Overlong() const { return overlong_; }
  // The messages whose id another message of the list shares, or that the
  // list names twice.
  const std::set<int>& Ambiguous() const { return ambiguous_; }

 private:
  std::map<int, std::string> byNumber_;
  std::set<std::string> listed_;
  std::vector<TOverlong> overlong_;
  std::set<int> ambiguous_;
};

}  // namespace qp
