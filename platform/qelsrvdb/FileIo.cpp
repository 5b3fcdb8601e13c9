// Descriptor, positioned I/O, OFD locks and case-blind names (see FileIo.h).
#include "platform/qelsrvdb/FileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "platform/AsciiText.h"
#include "platform/FullDisk.h"
#include "platform/qelsrvdb/qelsrvdb.h"

namespace qp::platform::qelsrvdb {

// True only when all size bytes were read; hitting end of file early counts as failure.
bool readAt(int fd, void* buf, size_t size, off_t offset) {
  return readUpTo(fd, buf, size, offset) == static_cast<ssize_t>(size);
}

// Repeats pread after short reads and EINTR until size bytes arrive or end of file. Returns the
// byte count, which can be short at end of file, or -1 on an error.
ssize_t readUpTo(int fd, void* buf, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Loops over partial writes and retries EINTR; any other error returns false, possibly after part
// of the data was written.
bool writeAt(int fd, const void* buf, size_t size, off_t offset) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = DiskPwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes at most eight pieces; more pieces return false before anything is written.
bool writeAtGathered(int fd, std::initializer_list<std::string_view> pieces, off_t offset) {
  iovec parts[8];
  size_t count = 0;
  for (std::string_view piece : pieces) {
    if (count == std::size(parts)) return false;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  ssize_t n;
  do {
    n = DiskPwritev(fd, parts, static_cast<int>(count), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // What a short write left goes piece by piece.
  size_t done = static_cast<size_t>(n);
  off_t at = offset;
  for (std::string_view piece : pieces) {
    if (done >= piece.size()) {
      done -= piece.size();
    } else {
      if (!writeAt(fd, piece.data() + done, piece.size() - done, at + static_cast<off_t>(done))) return false;
      done = 0;
    }
    at += static_cast<off_t>(piece.size());
  }
  return true;
}

// Returns -1 when fstat fails.
off_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool syncData(int fd) {
  while (DiskFdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

namespace {

// A lock description of one byte (l_pid must be 0 for OFD locks).
struct flock oneByte(off_t byte, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}

// OFD locks belong to the open file description, so two separately opened descriptors conflict
// even within one process. wait selects the blocking F_OFD_SETLKW; otherwise a held lock returns
// false at once.
bool setLock(int fd, off_t byte, short type, bool wait) {
  struct flock fl = oneByte(byte, type);
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

bool tryLock(int fd, off_t byte, LockKind kind) {
  return setLock(fd, byte, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, false);
}

bool waitLock(int fd, off_t byte, LockKind kind) {
  return setLock(fd, byte, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, true);
}

// The result of unlocking is ignored.
void unlock(int fd, off_t byte) { setLock(fd, byte, F_UNLCK, false); }

// Asks whether a write lock on the byte would conflict; locks held through this same open
// description never count. A failed query is treated as held.
bool othersHoldLock(int fd, off_t byte) {
  struct flock fl = oneByte(byte, F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Tries at least once, sleeping LOCK4RETRY_MILLISECONDS between tries but not before the first.
bool lockWithAttempts(int fd, off_t byte, LockKind kind, int attempts) {
  if (attempts < 1) attempts = 1;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(LOCK4RETRY_MILLISECONDS));
    if (tryLock(fd, byte, kind)) return true;
  }
  return false;
}

// Returns the path unchanged if it names a regular file. Otherwise the directory is scanned for an
// entry matching the last component case-blindly, and only that component is replaced. Returns ""
// when the name is empty, the directory cannot be opened, or no regular file matches.
std::string resolvePath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return {};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (AsciiIEquals(e->d_name, name)) {
      found = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + e->d_name;
      if (::stat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode)) break;
      found.clear();
    }
  }
  ::closedir(d);
  return found;
}

// Swaps the extension, or appends one, keeping the dot inside upperExt. It is lower-cased if the
// old extension has any lower-case letter, so "cust.dbf" with ".CDX" gives "cust.cdx". A dot in a
// directory name is not taken as an extension.
std::string siblingPath(const std::string& path, const std::string& upperExt) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string base = hasExt ? path.substr(0, dot) : path;
  bool lower = false;
  if (hasExt) {
    for (size_t i = dot + 1; i < path.size(); ++i) {
      if (path[i] >= 'a' && path[i] <= 'z') lower = true;
    }
  }
  return base + (lower ? AsciiLower(upperExt) : upperExt);
}

// The helpers below read and write unsigned integers byte by byte in little-endian (Le) or
// big-endian (Be) order, independent of the host's byte order.
uint32_t getLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t getLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putLe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
uint32_t getBe32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void putBe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
uint64_t getLe64(const unsigned char* p) {
  return uint64_t{getLe32(p)} | uint64_t{getLe32(p + 4)} << 32;
}
void putLe64(unsigned char* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace qp::platform::qelsrvdb
