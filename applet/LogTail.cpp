// Reads a log file's tail, then only its growth.
#include "applet/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/UniqueFd.h"

namespace qp {
namespace {

constexpr off_t kChunk = 64 * 1024;

[[noreturn]] void fail(const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

std::string readRange(int fd, off_t from, off_t to, const std::filesystem::path& path) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(path);
    if (got == 0) break;  // cut short meanwhile: what there is
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

void TLogTail::restart(const std::filesystem::path& path, dev_t device, ino_t inode) {
  path_ = path;
  device_ = device;
  inode_ = inode;
  offset_ = 0;
  fresh_ = true;
  partial_.clear();
  lines_.clear();
}

// Where the last keep_ whole lines (and the line being written) begin: the
// file is searched back from its end a chunk at a time.
off_t TLogTail::tailStart(int fd, off_t size) const {
  std::size_t ends = 0;
  off_t at = size;
  while (at > 0) {
    off_t from = std::max<off_t>(0, at - kChunk);
    std::string chunk = readRange(fd, from, at, path_);
    for (std::size_t i = chunk.size(); i-- > 0;) {
      if (chunk[i] != '\n') continue;
      // The line end of the last byte closes the last line, not a new one.
      if (from + static_cast<off_t>(i) == size - 1) continue;
      if (++ends > keep_) return from + static_cast<off_t>(i) + 1;
    }
    at = from;
  }
  return 0;
}

std::size_t TLogTail::take(std::string_view bytes) {
  std::size_t taken = 0;
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos;
       start = end + 1, end = bytes.find('\n', start)) {
    partial_.append(bytes.substr(start, end - start));
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(std::move(partial_));
    partial_.clear();
    ++taken;
    if (lines_.size() > keep_) lines_.pop_front();
  }
  partial_.append(bytes.substr(start));
  return taken;
}

bool TLogTail::Refresh(const std::filesystem::path& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return false;
    fail(path);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(path);
  bool changed = false;
  if (path != path_ || info.st_dev != device_ || info.st_ino != inode_ || info.st_size < offset_) {
    changed = !lines_.empty();
    restart(path, info.st_dev, info.st_ino);
  }
  if (info.st_size == offset_) return changed;
  off_t from = fresh_ ? tailStart(file.get(), info.st_size) : offset_;
  fresh_ = false;
  std::string bytes = readRange(file.get(), from, info.st_size, path_);
  offset_ = from + static_cast<off_t>(bytes.size());
  return take(bytes) > 0 || changed;
}

}  // namespace qp
