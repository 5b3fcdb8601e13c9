// The crash points of the durable write paths (see CrashPoint.h).
#include "platform/CrashPoint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace qp::platform {
namespace {

struct ArmedPoint {
  std::string name;
  long count = 1;
};

// Read once: the variable belongs to the process's start.
const ArmedPoint* armedPoint() {
  static const ArmedPoint* armed = [] () -> const ArmedPoint* {
    const char* value = std::getenv("QUILLPOST_EXIT_AT");
    if (value == nullptr || *value == '\0') return nullptr;
    static ArmedPoint point;
    std::string text(value);
    const std::size_t colon = text.rfind(':');
    point.name = text.substr(0, colon);
    if (colon != std::string::npos) point.count = std::max(1L, std::atol(text.c_str() + colon + 1));
    return &point;
  }();
  return armed;
}

std::atomic<long>& passes() {
  static std::atomic<long> count{0};
  return count;
}

}  // namespace

void PassCrashPoint(const char* name) {
  const ArmedPoint* armed = armedPoint();
  if (armed == nullptr || armed->name != name) return;
  if (passes().fetch_add(1) + 1 == armed->count) ::_exit(137);
}

}  // namespace qp::platform
