// Named mutexes as open-file-description locks on files under <root>/mutex/.
// Byte 0 carries a shared lock per open handle (the mutex "exists" while any
// is held), byte 1 the owner's write lock.  OFD locks belong to the open
// file, not to the process, so handles of one process exclude each other and
// the kernel drops every lock when the file is closed by the process's end.
#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/MachineRoot.h"
#include "platform/Registry.h"

namespace qp::platform {

namespace {

// Letters, digits, "-", "_" and "." stay; every other byte becomes %XX, so
// names with ":" or "/" make safe, distinct file names.
std::string encodeName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out.empty() ? "%" : out;
}

int setLock(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  while (true) {
    int rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

}  // namespace

NamedMutex::~NamedMutex() { close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

long NamedMutex::create(const std::string& name, bool initialOwner) {
  close();
  auto file = machineSubdir("mutex") / encodeName(name);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
  // A write lock on byte 0 succeeds only when no other handle holds its
  // shared lock; it is then turned into a shared lock in one step.
  bool createdHere = setLock(fd, F_WRLCK, 0, false) == 0;
  if (setLock(fd, F_RDLCK, 0, !createdHere) != 0) {
    ::close(fd);
    return ERROR_INVALID_HANDLE;
  }
  fd_ = fd;
  if (initialOwner) tryOwn();
  return createdHere ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

bool NamedMutex::tryOwn() {
  if (fd_ < 0) return false;
  if (!owned_ && setLock(fd_, F_WRLCK, 1, false) == 0) owned_ = true;
  return owned_;
}

bool NamedMutex::acquire(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  if (owned_) return true;
  if (limit.count() < 0) {
    owned_ = setLock(fd_, F_WRLCK, 1, true) == 0;
    return owned_;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!tryOwn()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void NamedMutex::release() {
  if (fd_ < 0 || !owned_) return;
  setLock(fd_, F_UNLCK, 1, false);
  owned_ = false;
}

void NamedMutex::close() {
  if (fd_ < 0) return;
  release();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace qp::platform
