// Streaming, synchronised file copies for the store.
#include "server/DurableCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/DurableFile.h"
#include "server/EngineTable.h"

namespace qp {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on destruction unless it is negative. closeNow closes early,
// returns close's result so a late write error can be reported, and sets -1 so the destructor does
// not close again.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int closeNow() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what, const fs::path& name, int err) {
  throw EStoreError(what + " " + name.string() + ": " + std::strerror(err));
}

// Reads in 64 KiB blocks until read returns 0. A short write continues from the offset already
// written, and EINTR retries either call.
void copyData(int in, int out, const fs::path& from, const fs::path& to) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("Error reading file", from, errno);
    }
    if (got == 0) return;
    ssize_t done = 0;
    while (done < got) {
      ssize_t wrote = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        fail("Error writing file", to, errno);
      }
      done += wrote;
    }
  }
}

}  // namespace

// Returns true when the copy is made or both paths are one file. It returns false only when the
// source is missing (ENOENT or ENOTDIR), and throws EStoreError on any other failure.
bool CopyFileDurably(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The error_code overload does not throw: when either path does not exist it returns false and
  // the copy proceeds.
  if (fs::equivalent(from, to, ec)) return true;
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("Error opening file", from, errno);
  }
  // The temporary file sits in the destination's folder so rename replaces the target in one step,
  // e.g. "/s/a.db" copies through "/s/.a.db.copy".
  fs::path temp = to.parent_path() / ("." + to.filename().string() + ".copy");
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) fail("Error creating file", temp, errno);
  try {
    copyData(in.get(), out.get(), from, temp);
    // fsync runs before the rename so the data is on disk before the destination name points at
    // it.
    if (::fsync(out.get()) != 0) fail("Error writing file", temp, errno);
    if (out.closeNow() != 0) fail("Error writing file", temp, errno);
    if (::rename(temp.c_str(), to.c_str()) != 0) fail("Error renaming file", temp, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  try {
    // Syncing the folder makes the rename itself durable. Its Exception is rethrown as
    // EStoreError, so callers catch one error type.
    SyncDirectory(to.parent_path());
  } catch (const Exception& e) {
    throw EStoreError(e.message());
  }
  return true;
}

}  // namespace qp
