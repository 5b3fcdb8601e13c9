// TChangeStamp: what a few files looked like at one moment (device, inode,
// size, change times, or their absence), read with one stat each.  Two
// stamps of the same files differ once any process has written, created,
// removed or replaced one of them, which lets a reader keep what it built
// from the files until they change, without reading them again.
//
// File times come from a clock that advances in ticks: two writes in one
// tick may leave the same times.  A stamp is therefore trusted only when it
// is settled: every file's last change lies before the tick in which the
// stamp began, so any later change carries a later time.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace qp::platform {

struct TFileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const TFileStamp& other) const;
};

class TChangeStamp {
 public:
  // Begins a stamp: reads the clock that file times are taken from.
  TChangeStamp();

  // Adds the state of path.  A file that cannot be looked at (for another
  // reason than its absence) makes the stamp unusable, with the reason in
  // error().
  void Add(const std::string& path);

  bool usable() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Usable, and every file's last change came before the stamp began.
  bool Settled() const;
  // The same files in the same state; an unusable stamp equals none.
  bool SameFiles(const TChangeStamp& other) const;

 private:
  timespec begun_{};
  std::vector<TFileStamp> files_;
  std::string error_;
};

}  // namespace qp::platform
