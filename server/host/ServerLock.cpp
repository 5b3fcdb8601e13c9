// The machine root's server lock.
#include "server/host/ServerLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "platform/MachineRoot.h"
#include "platform/ServerLockFile.h"

namespace qp {
namespace {

// Reads at most 31 bytes from offset 0 with pread, so the descriptor's file offset stays where it
// is, then strips trailing newlines and spaces. For example, "4711\n" gives "4711". A failed or
// empty read gives an empty string, and the caller then leaves the process out of its message.
std::string readOwner(int fd) {
  char text[32] = {};
  ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  std::string owner = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
  while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
  return owner;
}

}  // namespace

std::filesystem::path TServerLock::LockPath() { return platform::serverLockPath(); }

TServerLock::TServerLock() {
  std::filesystem::path path = LockPath();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // O_CREAT lets the first server create the file. O_CLOEXEC keeps programs this process starts
  // from inheriting the descriptor, and with it the lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw Exception("The server lock " + path.string() + " cannot be opened: " +
                    std::strerror(errno));
  // LOCK_NB makes a second server fail here at once instead of waiting until the first one ends.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because readOwner and close may overwrite it.
    int error = errno;
    std::string owner = readOwner(fd_);
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
      throw Exception("Another Quillpost server" +
                      (owner.empty() ? std::string() : " (process " + owner + ")") +
                      " already runs on the machine root " + platform::machineRoot().string() +
                      "; this one does not start");
    throw Exception("The server lock " + path.string() + " cannot be taken: " +
                    std::strerror(error));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // The file is truncated before the write so that a shorter id cannot leave the tail of a longer
  // one. Without it, "12345\n" overwritten by "678\n" would read "678\n5\n".
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; only a second server's message lacks it.
    std::fprintf(stderr, "The server lock %s does not name this process: %s\n", path.c_str(),
                 std::strerror(errno));
  }
}

TServerLock::~TServerLock() {
  // Closing the descriptor releases the flock. The id stays in the file until the next server
  // truncates it.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qp
