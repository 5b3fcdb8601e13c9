// TTransferPace: how long the data of one reply (a retrieved message) may
// take when it comes in many receives.  Each receive waits at most the
// reply's time-out, the span; and in every span, counted from the start of
// the reply, at least kFloorBytesPerSecond bytes a second must arrive.  A
// slow but steady line (a 56k modem brings some 5 KB a second) so takes as
// long as its message needs, while a peer that keeps a reply alive with a
// byte now and then is given up at the end of the first span it falls
// under the floor in: at most two spans after it began to trickle.
//
// It keeps no clock of its own: the caller gives the times, so that the
// rule can be followed with any clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace qp {

class TTransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  // The floor of the rate: 512 bytes a second, 30 KB a minute.
  static constexpr std::uint64_t kFloorBytesPerSecond = 512;

  // A span of zero or less bounds nothing: every wait lasts as long as it
  // takes.
  TTransferPace(Clock::duration span, Clock::time_point start);

  // Count bytes that arrived at now.  False when a span that ended by now
  // brought less than the floor: the transfer is to be given up.
  bool Arrived(std::uint64_t bytes, Clock::time_point now);
  // The latest time the next bytes may arrive: a span after the last ones,
  // or the end of the current span when without more it stays under the
  // floor.  Clock::time_point::max() when nothing is bounded.
  Clock::time_point NextDeadline() const;
  // The bytes a span must bring.
  std::uint64_t SpanFloor() const { return floor_; }

 private:
  Clock::duration span_;
  std::uint64_t floor_ = 0;
  Clock::time_point spanEnd_;
  Clock::time_point last_;
  std::uint64_t spanBytes_ = 0;
};

}  // namespace qp
