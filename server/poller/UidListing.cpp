// Reading a provider's list of unique ids.
#include "server/poller/UidListing.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

namespace qp {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Longer lines are read past, only their length counted.
constexpr std::size_t kLineBytesKept = TUidListing::kMaxUidBytes + 32;

// One line without its CR LF (or LF); false at the end of the data.  At
// most kLineBytesKept bytes of it are kept; length is the whole line's.
bool ReadLine(std::streambuf& in, std::string& line, std::size_t& length) {
  line.clear();
  length = 0;
  int last = 0;
  int c = in.sbumpc();
  for (; c != std::char_traits<char>::eof() && c != '\n'; c = in.sbumpc()) {
    if (line.size() < kLineBytesKept) line.push_back(static_cast<char>(c));
    ++length;
    last = c;
  }
  if (c == std::char_traits<char>::eof() && length == 0) return false;
  if (last == '\r') {
    if (line.size() == length) line.pop_back();
    --length;
  }
  return true;
}

std::uint64_t Mixed(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The filter's bits for uid: four, by double hashing.
template <typename F>
void ForEachBit(const std::string& uid, F f) {
  const std::uint64_t h1 = std::hash<std::string_view>{}(uid);
  const std::uint64_t h2 = Mixed(h1) | 1;
  for (std::uint64_t k = 0; k < 4; ++k) f((h1 + k * h2) % TUidListing::kFilterBits);
}

}  // namespace

void TUidListing::Mark(const std::string& uid) {
  if (filter_.empty()) filter_.assign(kFilterBits / 64, 0);
  ForEachBit(uid, [&](std::uint64_t bit) { filter_[bit / 64] |= std::uint64_t{1} << (bit % 64); });
}

bool TUidListing::Marked(const std::string& uid) const {
  if (filter_.empty()) return false;
  bool all = true;
  ForEachBit(uid, [&](std::uint64_t bit) { all = all && (filter_[bit / 64] >> (bit % 64) & 1) != 0; });
  return all;
}

void TUidListing::Read(std::istream& in, int count, int first, int last) {
  first_ = std::max(1, first);
  last = std::min(last, count);
  const std::size_t kept = last >= first_ ? static_cast<std::size_t>(last - first_ + 1) : 0;
  byNumber_.assign(kept, std::string());
  std::vector<int> times(kept, 0);
  std::string line;
  std::size_t length = 0;
  while (in.rdbuf() != nullptr && ReadLine(*in.rdbuf(), line, length)) {
    if (line == ".") break;
    if (line.starts_with("..")) {
      line.erase(0, 1);
      --length;
    }
    std::size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at > 9 || at == line.size() || !Blank(line[at])) continue;
    const int number = std::stoi(line.substr(0, at));
    if (number < 1 || number > count) continue;
    while (at < line.size() && Blank(line[at])) ++at;
    const bool isKept = number >= first_ && number <= last;
    const bool firstTime = isKept && times[number - first_]++ == 0;
    if (at == line.size()) continue;  // no id given
    if (length - at > kMaxUidBytes) {
      if (firstTime) overlong_.push_back({number, length - at});
      continue;
    }
    if (length != line.size()) continue;  // blanks past any id's length before it: no id of use
    std::string uid = line.substr(at);
    if (!firstTime) {
      // A message outside the kept ones, or one named again.
      Mark(uid);
      continue;
    }
    ++kept_[uid];
    byNumber_[number - first_] = std::move(uid);
  }
  for (std::size_t k = 0; k < kept; ++k) {
    const int n = first_ + static_cast<int>(k);
    std::string& uid = byNumber_[k];
    // A message named twice has no id, whichever line named it.
    if (times[k] > 1 || (!uid.empty() && kept_[uid] > 1)) {
      ambiguous_.insert(n);
      uid.clear();
    } else if (!uid.empty() && Marked(uid)) {
      maybeShared_.insert(n);
      uid.clear();
    }
  }
}

std::string TUidListing::Of(int n) const {
  if (n < first_ || static_cast<std::size_t>(n - first_) >= byNumber_.size()) return {};
  return byNumber_[n - first_];
}

bool TUidListing::MayList(const std::string& uid) const { return kept_.contains(uid) || Marked(uid); }

}  // namespace qp
