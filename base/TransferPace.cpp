// The rate floor of a long reply.
#include "base/TransferPace.h"

namespace qp {

TTransferPace::TTransferPace(Clock::duration span, Clock::time_point start)
    : span_(span), spanEnd_(start + span), last_(start) {
  if (span_ <= Clock::duration::zero()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span_).count();
  floor_ = kFloorBytesPerSecond * static_cast<std::uint64_t>(ms) / 1000;
}

bool TTransferPace::Arrived(std::uint64_t bytes, Clock::time_point now) {
  if (span_ <= Clock::duration::zero()) return true;
  // Every span that ended before these bytes is judged without them.
  while (now >= spanEnd_) {
    if (spanBytes_ < floor_) return false;
    spanBytes_ = 0;
    spanEnd_ += span_;
  }
  spanBytes_ += bytes;
  last_ = now;
  return true;
}

TTransferPace::Clock::time_point TTransferPace::NextDeadline() const {
  if (span_ <= Clock::duration::zero()) return Clock::time_point::max();
  if (spanBytes_ < floor_) return spanEnd_;
  return last_ + span_;
}

}  // namespace qp
