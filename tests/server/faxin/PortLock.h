// Whether the fax service holds a serial device: the service opens its port
// with an exclusive lock, so another lock on the device fails while it does.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace qp::test {

// True when device exists and nobody holds its lock.
inline bool PortFree(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace qp::test
