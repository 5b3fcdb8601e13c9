// Timing helper shared by the benchmark programs.
#pragma once

#include <chrono>

namespace qp::bench {

// Runs body once and returns count divided by the seconds it took.
template <typename F>
double perSecond(int count, F&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return count / seconds;
}

}  // namespace qp::bench
