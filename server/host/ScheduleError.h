// The error family of the schedule server's work: a schedule value that
// forms no time, a dial that failed, a poll that could not list the
// mailboxes it collects.  Kept below the rooms that raise it (the schedule
// and the poller it drives), so neither includes the other for it.
#pragma once

#include "base/Exception.h"

namespace qp {

class EScheduleServer : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qp
