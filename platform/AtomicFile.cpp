// Whole-file replacement by a temporary file and rename, and the escaping
// of values kept one per line in such files.
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/FullDisk.h"
#include "platform/UniqueFd.h"

namespace qp {

namespace {

// The message joins what failed with the path; the error code is kept with the generic category.
[[noreturn]] void throwErrno(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

// The temporary file, removed unless it was renamed into place.
class TempFile {
 public:
  // Names are the target's prefix, the process id and two random numbers. O_EXCL never opens an
  // existing file, so a clash (EEXIST) tries a new name, up to 100 times; any other error throws
  // at once.
  TempFile(const std::string& target, mode_t mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = TemporaryFilePrefix(target) + std::to_string(::getpid()) + "." +
                         std::to_string(random()) + std::to_string(random());
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        name_ = std::move(name);
        fd_.reset(fd);
        return;
      }
      if (errno != EEXIST) throwErrno(errno, "Cannot create a temporary file for", target);
    }
    throwErrno(EEXIST, "No free temporary file name for", target);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The descriptor is closed before the unlink. After kept() the name is empty and nothing is
  // removed.
  ~TempFile() {
    fd_.reset();
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  platform::UniqueFd& fd() { return fd_; }
  const std::string& name() const { return name_; }
  void kept() { name_.clear(); }

 private:
  std::string name_;
  platform::UniqueFd fd_;
};

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A write may take only part of the data, so the loop continues with the rest. A call
    // interrupted by a signal (EINTR) is repeated.
    ssize_t n = platform::DiskWrite(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno(errno, "Cannot write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Makes the rename itself durable.  A file system that cannot flush a
// folder (EINVAL) has nothing more to do.
void syncFolder(const std::string& path) {
  // A bare file name has an empty parent path, which means the current folder.
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throwErrno(errno, "Cannot open the folder of", path);
  if (platform::DiskFsync(dir.get()) != 0 && errno != EINVAL) throwErrno(errno, "Cannot flush the folder of", path);
}

constexpr char kHex[] = "0123456789ABCDEF";

// Escaping '%' itself keeps the encoding reversible. Tab, CR, LF and NUL are escaped so a value
// cannot break its line.
bool escaped(unsigned char c) { return c == '%' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace {

// The order matters: the data is written, flushed and closed in the temporary file, and only then
// does the rename replace the target. A failure at any step throws, and the TempFile destructor
// removes the temporary file, leaving the old target whole.
void replaceFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  TempFile temp(path, mode);
  int fd = temp.fd().get();
  // The mode given to open is reduced by the umask, so fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) throwErrno(errno, "Cannot set the permissions of", path);
  writeAll(fd, data, path);
  if (sync && platform::DiskFsync(fd) != 0) throwErrno(errno, "Cannot flush", path);
  // A close error can report a failed write-back, so it is checked before the target is replaced.
  if (int err = temp.fd().close(); err != 0) throwErrno(err, "Cannot close", path);
  // The temporary file is in the target's own folder (same prefix), so the rename stays within one
  // file system and swaps the file in one step.
  if (platform::DiskRename(temp.name().c_str(), path.c_str()) != 0) throwErrno(errno, "Cannot replace", path);
  // The temporary name is gone after the rename; clearing it stops the destructor from unlinking
  // that name.
  temp.kept();
  // The folder is flushed after the rename, so the new directory entry is on disk too.
  if (sync) syncFolder(path);
}

}  // namespace

// For example, "data.txt" gives temporary names beginning "data.txt.tmp.".
std::string TemporaryFilePrefix(const std::string& path) { return path + ".tmp."; }

void WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  // Flushed: the file and its folder are on disk before the call returns.
  replaceFile(path, data, mode, true);
}

// The same replacement without flushes: readers see old or new content whole, but a crash may lose
// the change.
void ReplaceFileUnsynced(const std::string& path, std::string_view data, mode_t mode) {
  replaceFile(path, data, mode, false);
}

std::string EscapeLineField(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (!escaped(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    // Two upper-case hex digits: tab (9) becomes "%09" and '%' becomes "%25".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string UnescapeLineField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it, i + 2 < size. Otherwise, or when either is not a hex
    // digit, it is copied as it is; for example, "%4g" stays "%4g".
    int high = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    int low = high >= 0 ? hexValue(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    // "%0A" and "%0a" both give LF (10); the two digits are skipped.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace qp
