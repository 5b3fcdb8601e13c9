// Data triggers: a string of up to 21 bytes looked for in the received
// stream one byte at a time, with overlapping partial matches, so that a
// match is found as the byte that completes it arrives and nothing is
// scanned twice.  With IgnoreCase the string and the incoming bytes are
// compared upper-cased.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qp::comm {

inline constexpr std::size_t kMaxDataTriggerLength = 21;

struct TDataTrigger {
  std::int32_t Handle = 0;
  std::uint32_t Length = 0;
  std::array<std::uint32_t, kMaxDataTriggerLength + 1> MatchState{};
  bool Matched = false;
  bool IgnoreCase = false;
  bool Partial = false;  // some partial match is under way
  std::array<char, kMaxDataTriggerLength> Data{};

  // Sets the string (upper-cased when ignoring case) and clears the state;
  // false when it is longer than 21 bytes.
  bool Assign(std::string_view data, bool ignoreCase);
  void ResetMatch() {
    MatchState.fill(0);
    Partial = false;
  }
  // Feeds one received byte; true when it completes the string.
  bool Match(char c);
};

}  // namespace qp::comm
