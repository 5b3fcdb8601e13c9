// The daily log a test reads: yesterday's file and today's, in that order,
// so that a test running over midnight still finds the lines it wrote
// before it (each test has a machine root, and so a log folder, of its own).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/LogWriter.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

inline std::string recentLog(const std::string& kind) {
  const auto now = std::chrono::system_clock::now();
  const auto yesterday = LogFilePath(kind, now - std::chrono::hours(24));
  const auto today = LogFilePath(kind, now);
  std::string log;
  if (yesterday != today && std::filesystem::exists(yesterday)) log += readFile(yesterday);
  if (std::filesystem::exists(today)) log += readFile(today);
  return log;
}

}  // namespace qp::test
