// Reading a provider's list of unique ids.
#include "server/poller/UidListing.h"

#include <cctype>

namespace qp {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void TUidListing::Read(std::istream& in, int count) {
  std::map<std::string, std::vector<int>> numbersOf;
  std::map<int, int> times;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") break;
    if (line.starts_with("..")) line.erase(0, 1);
    std::size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at > 9 || at == line.size() || !Blank(line[at])) continue;
    const int number = std::stoi(line.substr(0, at));
    if (number < 1 || number > count) continue;
    while (at < line.size() && Blank(line[at])) ++at;
    ++times[number];
    if (at == line.size()) continue;  // no id given
    if (line.size() - at > kMaxUidBytes) {
      overlong_.push_back({number, line.size() - at});
      continue;
    }
    numbersOf[line.substr(at)].push_back(number);
  }
  for (auto& [uid, numbers] : numbersOf) {
    listed_.insert(uid);
    if (numbers.size() == 1 && times[numbers[0]] == 1) {
      byNumber_[numbers[0]] = uid;
      continue;
    }
    ambiguous_.insert(numbers.begin(), numbers.end());
  }
  // A message named twice has no id, whichever line named it.
  for (const auto& [number, n] : times)
    if (n > 1) ambiguous_.insert(number);
  std::erase_if(byNumber_, [&](const auto& entry) { return ambiguous_.contains(entry.first); });
}

std::string TUidListing::Of(int n) const {
  const auto found = byNumber_.find(n);
  return found == byNumber_.end() ? std::string() : found->second;
}

}  // namespace qp
