// The rate floor of a long reply, followed with a clock of the test's own:
// slow but steady lines at the installer's time-out bring their messages
// whole, however long that takes; trickling and stalling peers are given
// up, and no later than the bound the rule states.
#include "base/TransferPace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qp {
namespace {

using namespace std::chrono_literals;
using Clock = TTransferPace::Clock;

// A stretch of a transfer: bytes sent at a steady rate in pieces.
struct Phase {
  std::uint64_t bytes;
  double bytesPerSecond;
  std::uint64_t piece;
};

struct Outcome {
  bool whole = false;
  Clock::duration ended{};  // when it ended, from the start
};

// Plays the phases against a pace of the given span: a piece that would
// arrive after NextDeadline ends the transfer there (the receive timed
// out); one that Arrived refuses ends it when it arrives.
Outcome Play(Clock::duration span, const std::vector<Phase>& phases) {
  const Clock::time_point start{};
  TTransferPace pace(span, start);
  Clock::time_point now = start;
  for (const Phase& phase : phases) {
    const auto gap = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(phase.piece) / phase.bytesPerSecond));
    for (std::uint64_t sent = 0; sent < phase.bytes; sent += phase.piece) {
      now += gap;
      if (now > pace.NextDeadline()) return {false, pace.NextDeadline() - start};
      if (!pace.Arrived(phase.piece, now)) return {false, now - start};
    }
  }
  return {true, now - start};
}

constexpr std::uint64_t kKB = 1024;

TEST(TransferPaceTest, SteadyLinesBringTheirMessagesWhole) {
  const struct {
    const char* name;
    Clock::duration span;
    Phase phase;
  } cases[] = {
      {"2 MB at 16 KB/s, the installer's 60 s", 60s, {2048 * kKB, 16.0 * kKB, 4 * kKB}},
      {"400 KB at 5 KB/s (a 56k line), 60 s", 60s, {400 * kKB, 5.0 * kKB, 536}},
      {"400 KB at 5 KB/s, 120 s without the setting", 120s, {400 * kKB, 5.0 * kKB, 536}},
      {"10 MB at 16 KB/s, 60 s", 60s, {10240 * kKB, 16.0 * kKB, 16 * kKB}},
      {"just over the floor for 20 minutes", 60s, {600 * 1200, 600.0, 60}},
      {"a piece every 59 s, each over the floor", 60s, {60 * 40 * kKB, 40.0 * kKB / 59, 40 * kKB}},
      {"no span: a byte a second", 0s, {600, 1.0, 1}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Play(c.span, {c.phase});
    EXPECT_TRUE(outcome.whole) << c.name << ": given up after "
                               << std::chrono::duration_cast<std::chrono::seconds>(outcome.ended).count() << " s";
  }
}

TEST(TransferPaceTest, TricklingAndStallingPeersAreGivenUpWithinTheBound) {
  const struct {
    const char* name;
    Clock::duration span;
    std::vector<Phase> phases;
    Clock::duration bound;  // given up by then, from the start
  } cases[] = {
      {"a byte a second", 60s, {{1000 * kKB, 1.0, 1}}, 60s},
      {"a byte a second, 120 s", 120s, {{1000 * kKB, 1.0, 1}}, 120s},
      {"just under the floor", 60s, {{1000 * kKB, 500.0, 50}}, 60s},
      {"fast for 100 s, then a byte a second", 60s, {{1600 * kKB, 16.0 * kKB, 4 * kKB}, {1000 * kKB, 1.0, 1}},
       100s + 2 * 60s},
      {"a large piece, then silence past the span", 60s, {{kKB * kKB, 1e9, kKB * kKB}, {kKB, 1.0 / 61, 1}}, 61s},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Play(c.span, c.phases);
    EXPECT_FALSE(outcome.whole) << c.name;
    EXPECT_LE(outcome.ended, c.bound) << c.name << ": "
                                      << std::chrono::duration_cast<std::chrono::seconds>(outcome.ended).count();
  }
}

// The floor is a rate over each span, not over the whole transfer: a span
// that brings its share is never judged again.
TEST(TransferPaceTest, EachSpanIsJudgedOnItsOwn) {
  const Clock::time_point start{};
  TTransferPace pace(10s, start);
  EXPECT_EQ(pace.SpanFloor(), 10 * TTransferPace::kFloorBytesPerSecond);
  EXPECT_EQ(pace.NextDeadline(), start + 10s);  // short: the span's end
  EXPECT_TRUE(pace.Arrived(pace.SpanFloor(), start + 1s));
  EXPECT_EQ(pace.NextDeadline(), start + 11s);  // met: a span after the last bytes
  EXPECT_TRUE(pace.Arrived(1, start + 10s));    // the second span begins
  EXPECT_EQ(pace.NextDeadline(), start + 20s);
  EXPECT_FALSE(pace.Arrived(1, start + 20s));  // it brought 1 byte
}

}  // namespace
}  // namespace qp
