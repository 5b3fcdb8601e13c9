// Registry and log writer costs: a cached settings read (what WriteLog pays
// on every line to test its switch), a durable settings write (lock, write,
// fsync, rename), and WriteLog lines per second from one and from eight
// threads.  Prints one table row per measurement.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <chrono>

#include "bench/BenchTiming.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"

namespace {


using qp::bench::perSecond;

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qpbench.XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  setenv("QUILLPOST_ROOT", pattern.c_str(), 1);
  for (int i = 0; i < 40; ++i) qp::RegWriteString("Server", "Filler " + std::to_string(i), "value");
  qp::RegWriteInteger("ISP", "ISP Log to file", 1);

  std::printf("%-40s %14s\n", "operation", "per second");
  constexpr int kReads = 20000;
  double reads = perSecond(kReads, [] {
    for (int i = 0; i < kReads; ++i) qp::RegReadInteger("ISP", "ISP Log to file", 0);
  });
  std::printf("%-40s %14.0f\n", "RegReadInteger (cached hive)", reads);

  constexpr int kWrites = 200;
  double writes = perSecond(kWrites, [] {
    for (int i = 0; i < kWrites; ++i) qp::RegWriteInteger("Server", "Counter", i);
  });
  std::printf("%-40s %14.0f\n", "RegWriteInteger (fsync + rename)", writes);

  for (int threads : {1, 8}) {
    constexpr int kLines = 4000;
    double lines = perSecond(kLines, [threads] {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([threads] {
          for (int i = 0; i < kLines / threads; ++i) qp::WriteLog("ISP", "Checking mailbox user@example.org");
        });
      for (auto& th : pool) th.join();
    });
    std::printf("%-40s %14.0f\n", ("WriteLog lines, " + std::to_string(threads) + " thread(s)").c_str(), lines);
  }
  std::filesystem::remove_all(pattern);
  return 0;
}
