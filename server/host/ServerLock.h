// One running server per machine root.
//
// Two servers over the same root would share its store and run two local
// deliveries over the same records, while only one of them could hold the
// ports.  The server takes an exclusive lock on "vexo32.lock" in the
// machine root before it starts its servers and keeps it for the whole
// run; a second server finds it held and does not start.  The lock is the
// kernel's (flock), so it goes with the process however that ends, and
// the file holds the owner's process id for the message of the second.
#pragma once

#include <filesystem>

namespace qp {

class TServerLock {
 public:
  // Takes the lock; raises Exception saying which process holds it when
  // another server runs on this machine root.
  TServerLock();
  ~TServerLock();
  TServerLock(const TServerLock&) = delete;
  TServerLock& operator=(const TServerLock&) = delete;

  static std::filesystem::path LockPath();

 private:
  int fd_ = -1;
};

}  // namespace qp
