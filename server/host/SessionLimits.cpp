// Session limits taken from the environment when a test sets them.
#include "server/host/SessionLimits.h"

#include <cstdlib>

namespace qp {

int EnvironmentNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 65535) return fallback;
  return static_cast<int>(value);
}

}  // namespace qp
