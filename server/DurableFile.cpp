// Durable writes of spool and attachment files.
#include "server/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/Exception.h"

namespace qp {
namespace {

// Builds the text "what name: system error text" and throws it as Exception; each caller passes
// errno at once, before another call can change it.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& name, int err) {
  throw Exception(what + " " + name.string() + ": " + std::strerror(err));
}

// Closes its descriptor when it leaves scope, so a throw from fail() midway through a write does
// not leak the descriptor; a negative value means there is nothing to close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor back and leaves -1, so the caller can close it and check the result while
  // the destructor does nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// write() may take fewer bytes than asked, so the loop resumes at the offset reached: 10 bytes
// written as 4 then 6. A call interrupted by a signal is retried; any other error throws.
void writeAll(int fd, std::string_view data, const std::filesystem::path& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      fail("Error writing file", name, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

void SyncDirectory(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("Error opening folder", folder, errno);
  if (::fsync(fd.get()) != 0) fail("Error writing folder", folder, errno);
}

// ftruncate cuts away what an older, longer content left past the new end: 100 old bytes rewritten
// with 60 lose the last 40.
void RewriteDescriptorDurably(int fd, std::string_view data, const std::filesystem::path& name) {
  if (::lseek(fd, 0, SEEK_SET) < 0) fail("Error writing file", name, errno);
  writeAll(fd, data, name);
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) fail("Error writing file", name, errno);
  if (::fsync(fd) != 0) fail("Error writing file", name, errno);
}

void WriteFileDurably(const std::filesystem::path& path, std::string_view data) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) fail("Error creating file", path, errno);
  writeAll(fd.get(), data, path);
  if (::fsync(fd.get()) != 0) fail("Error writing file", path, errno);
  // close() is checked because it can report a write error that fsync did not; the folder is
  // synchronised after the file.
  if (::close(fd.release()) != 0) fail("Error writing file", path, errno);
  SyncDirectory(path.parent_path());
}

}  // namespace qp
