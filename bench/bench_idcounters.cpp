// Identifier counters under contention: identifiers handed out per second
// by 1 to 8 threads taking "Messages" identifiers from one CS_IDS.DBF (each
// one an open, seek, record lock, durable flush and close), and the time a
// single TCBTable seek on the mailbox tag takes in a store of 2,000
// mailboxes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/CBTable.h"
#include "base/IdCounters.h"
#include "store/StoreInstaller.h"
#include "store/StoreQueries.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("qp-bench-ids." + std::to_string(getpid()));
  setenv("QUILLPOST_ROOT", (root / "machine").c_str(), 1);
  std::string dir = (root / "store").string();
  qp::CreateStore(dir);

  std::printf("%-8s %10s %12s %10s\n", "threads", "ids", "ids/second", "zeros");
  for (int threads : {1, 2, 4, 8}) {
    const int perThread = 200;
    std::atomic<int> zeros{0};
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i = 0; i < perThread; ++i)
          if (qp::NextCounterID(dir, "Messages") == 0) ++zeros;
      });
    for (auto& th : pool) th.join();
    double s = Seconds(Clock::now() - start);
    int total = threads * perThread;
    std::printf("%-8d %10d %12.0f %10d\n", threads, total, total / s, zeros.load());
  }

  const int mailboxes = 2000;
  for (int i = 0; i < mailboxes; ++i)
    qp::AddMailbox(dir, "user" + std::to_string(i) + "@bench.test", "pw");
  qp::TCBTable direc;
  direc.SetDatabase(dir);
  direc.SetTableName("DIREC.DBF");
  direc.SetIndexName("USERID");
  direc.SetActive(true);
  const int seeks = 20000;
  int found = 0;
  auto start = Clock::now();
  for (int i = 0; i < seeks; ++i)
    found += direc.Seek(qp::UserIdSeekKey("USER" + std::to_string(i % mailboxes) + "@bench.test"));
  double s = Seconds(Clock::now() - start);
  std::printf("\n%-28s %10s %12s\n", "mailbox seek (2,000 boxes)", "seeks", "us/seek");
  std::printf("%-28s %10d %12.2f\n", found == seeks ? "all found" : "MISSING", seeks,
              s * 1e6 / seeks);
  direc.SetActive(false);
  fs::remove_all(root);
  return found == seeks ? 0 : 1;
}
