// The store's disk calls and the full-disk switch (see FullDisk.h).
#include "platform/FullDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The room files gave back (by being cut) since the disk filled.
std::atomic<long long>& roomGivenBack() {
  static std::atomic<long long> bytes{0};
  return bytes;
}

constexpr long long kNewName = LLONG_MAX;  // a rename or a link: never room for it

// Counts the call when armed; true (with errno ENOSPC) when the disk is
// full for it: the call that fills the disk fails whatever it is, and
// every later one fails that needs more room (growth() bytes) than files
// have given back since.
template <typename Growth>
bool diskIsFull(Growth growth) {
  const long from = fullFrom().load(std::memory_order_relaxed);
  if (from == 0) return false;
  const long n = calls().fetch_add(1) + 1;
  if (n < from) return false;
  if (n == from) {
    roomGivenBack().store(0);
    std::fprintf(stderr, "QUILLPOST_FULL_DISK_AT: the disk is full from call %ld\n", n);
  }
  if (n > from) {
    const long long needed = growth();
    if (needed <= 0) return false;
    long long room = roomGivenBack().load();
    while (needed != kNewName && room >= needed)
      if (roomGivenBack().compare_exchange_weak(room, room - needed)) return false;
  }
  errno = ENOSPC;
  return true;
}

long long none() { return 0; }
long long newName() { return kNewName; }

off_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// The bytes by which size bytes written at offset grow the file.
long long growthOf(int fd, off_t offset, size_t size) {
  return std::max<long long>(0, offset + static_cast<off_t>(size) - sizeOf(fd));
}

long long growthAtPosition(int fd, size_t size) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return static_cast<long long>(size);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? static_cast<long long>(size) : growthOf(fd, at, size);
}

size_t totalOf(const iovec* parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  return total;
}

}  // namespace

ssize_t DiskWrite(int fd, const void* data, size_t size) {
  if (diskIsFull([&] { return growthAtPosition(fd, size); })) return -1;
  return ::write(fd, data, size);
}

ssize_t DiskPwrite(int fd, const void* data, size_t size, off_t offset) {
  if (diskIsFull([&] { return growthOf(fd, offset, size); })) return -1;
  return ::pwrite(fd, data, size, offset);
}

ssize_t DiskPwritev(int fd, const iovec* parts, int count, off_t offset) {
  if (diskIsFull([&] { return growthOf(fd, offset, totalOf(parts, count)); })) return -1;
  return ::pwritev(fd, parts, count, offset);
}

int DiskFsync(int fd) {
  if (diskIsFull(none)) return -1;
  return ::fsync(fd);
}

int DiskFdatasync(int fd) {
  if (diskIsFull(none)) return -1;
  return ::fdatasync(fd);
}

int DiskSyncfs(int fd) {
  if (diskIsFull(none)) return -1;
  return ::syncfs(fd);
}

int DiskRename(const char* from, const char* to) {
  if (diskIsFull(newName)) return -1;
  return ::rename(from, to);
}

int DiskLink(const char* from, const char* to) {
  if (diskIsFull(newName)) return -1;
  return ::link(from, to);
}

int DiskFtruncate(int fd, off_t size) {
  if (fullFrom().load(std::memory_order_relaxed) == 0) return ::ftruncate(fd, size);
  // Only a file that grows needs room; one cut gives its room back.
  const off_t before = sizeOf(fd);
  if (size > before && diskIsFull([&] { return static_cast<long long>(size - before); })) return -1;
  const int rc = ::ftruncate(fd, size);
  if (rc == 0 && size < before) roomGivenBack() += before - size;
  return rc;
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
