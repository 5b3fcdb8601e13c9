// The store's disk calls and the full-disk switch (see FullDisk.h).
#include "platform/FullDisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qp::platform {
namespace {

// The call from which the disk is full; 0: unarmed; LONG_MAX: counting only.
long armedFromEnvironment() {
  const char* value = std::getenv("QUILLPOST_FULL_DISK_AT");
  if (value == nullptr || *value == '\0') return 0;
  const long n = std::atol(value);
  return n < 1 ? 0 : n;
}

std::atomic<long>& fullFrom() {
  static std::atomic<long> from{armedFromEnvironment()};
  return from;
}

std::atomic<long>& calls() {
  static std::atomic<long> count{0};
  return count;
}

// Counts the call when armed; true (with errno ENOSPC) when the disk is
// full for it.
bool diskIsFull() {
  const long from = fullFrom().load(std::memory_order_relaxed);
  if (from == 0) return false;
  const long n = calls().fetch_add(1) + 1;
  if (n < from) return false;
  if (n == from) std::fprintf(stderr, "QUILLPOST_FULL_DISK_AT: the disk is full from call %ld\n", n);
  errno = ENOSPC;
  return true;
}

}  // namespace

ssize_t DiskWrite(int fd, const void* data, size_t size) {
  if (diskIsFull()) return -1;
  return ::write(fd, data, size);
}

ssize_t DiskPwrite(int fd, const void* data, size_t size, off_t offset) {
  if (diskIsFull()) return -1;
  return ::pwrite(fd, data, size, offset);
}

ssize_t DiskPwritev(int fd, const iovec* parts, int count, off_t offset) {
  if (diskIsFull()) return -1;
  return ::pwritev(fd, parts, count, offset);
}

int DiskFsync(int fd) {
  if (diskIsFull()) return -1;
  return ::fsync(fd);
}

int DiskFdatasync(int fd) {
  if (diskIsFull()) return -1;
  return ::fdatasync(fd);
}

int DiskSyncfs(int fd) {
  if (diskIsFull()) return -1;
  return ::syncfs(fd);
}

int DiskRename(const char* from, const char* to) {
  if (diskIsFull()) return -1;
  return ::rename(from, to);
}

int DiskLink(const char* from, const char* to) {
  if (diskIsFull()) return -1;
  return ::link(from, to);
}

int DiskFtruncate(int fd, off_t size) {
  // Only a file that grows needs room; cutting one gives it back.
  if (fullFrom().load(std::memory_order_relaxed) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && size > st.st_size && diskIsFull()) return -1;
  }
  return ::ftruncate(fd, size);
}

int DiskWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = DiskWrite(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void ArmFullDisk(long n) {
  calls().store(0);
  fullFrom().store(n < 1 ? LONG_MAX : n);
}

void DisarmFullDisk() { fullFrom().store(0); }

long FullDiskCalls() { return calls().load(); }

}  // namespace qp::platform
