// Shared syncs of the spool folder.
#include "server/smtp/SpoolFolderSync.h"

#include <exception>

#include "base/Exception.h"
#include "store/DurableFile.h"

namespace qp {
namespace {

constexpr std::size_t kKeptFailures = 64;

}  // namespace

void TSpoolFolderSync::Sync(const std::filesystem::path& folder) {
  std::unique_lock guard(lock_);
  // Each caller takes a ticket, and it is done once covered_ reaches that ticket, by whichever
  // caller's sync took it in.
  const std::uint64_t mine = ++requested_;
  while (covered_ < mine) {
    if (running_) {
      done_.wait(guard);
      continue;
    }
    // No sync under way: this caller runs one for everyone registered.
    running_ = true;
    const std::uint64_t from = covered_ + 1;
    // The round covers every ticket taken so far, waiters included; tickets taken after the unlock
    // wait for the next round.
    const std::uint64_t upTo = requested_;
    guard.unlock();
    std::string error;
    try {
      SyncDirectory(folder);
    } catch (const std::exception& e) {
      error = e.what();
    }
    guard.lock();
    // Tickets count as covered even when the sync failed; the failure list tells their callers.
    covered_ = upTo;
    if (!error.empty()) {
      failures_.push_back({from, upTo, error});
      if (failures_.size() > kKeptFailures) failures_.pop_front();
    }
    running_ = false;
    done_.notify_all();
  }
  for (const Failure& failure : failures_)
    if (mine >= failure.from && mine <= failure.upTo) throw Exception(failure.error);
}

}  // namespace qp
