// File stamps for telling whether another process has changed files since
// they were read.
#include "platform/ChangeStamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qp::platform {
namespace {

// Times compare equal only to the nanosecond, so two stamps a single tick apart already differ.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Strict order on (seconds, nanoseconds): a time equal to the other is not before it, which
// Settled relies on.
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool TFileStamp::operator==(const TFileStamp& other) const {
  // Two absent files are equal whatever their other fields hold; a file that appeared or vanished
  // differs.
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

TChangeStamp::TChangeStamp() {
  // The coarse clock is the one the kernel stamps file times from.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &begun_) != 0)
    error_ = std::string("the clock cannot be read: ") + std::strerror(errno);
}

void TChangeStamp::Add(const std::string& path) {
  TFileStamp file;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    file.exists = true;
    file.device = info.st_dev;
    file.inode = info.st_ino;
    file.size = info.st_size;
    file.modified = info.st_mtim;
    file.changed = info.st_ctim;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    // Only the first failure is kept; ENOENT and ENOTDIR mean absence and still record a stamp
    // with exists false.
    if (error_.empty()) error_ = path + ": " + std::strerror(errno);
  }
  // Absent files are pushed too, so files_ lines up with the Add calls one for one and the vector
  // comparison in SameFiles matches path for path; both stamps must add the same paths in the same
  // order.
  files_.push_back(file);
}

bool TChangeStamp::Settled() const {
  if (!usable()) return false;
  // A file changed in the very tick the stamp began (a time equal to begun_) leaves it unsettled,
  // since a second write in that tick could carry the same time.
  for (const TFileStamp& file : files_)
    if (file.exists && (!before(file.modified, begun_) || !before(file.changed, begun_))) return false;
  return true;
}

bool TChangeStamp::SameFiles(const TChangeStamp& other) const {
  return usable() && other.usable() && files_ == other.files_;
}

}  // namespace qp::platform
