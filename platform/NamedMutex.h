// Named mutexes shared between processes.
//
// A mutex is a file under <root>/mutex/ (its name encoded into a safe file
// name) carrying two open-file-description locks: a shared lock on byte 0 held
// by every open handle (so "the mutex exists" while any process holds a
// handle) and a write lock on byte 1 held by the owner.  The kernel drops both
// when the holding process ends in any way, kill -9 included, so a mutex is
// never left behind by a dead process.  Owning is per handle: two handles of
// one process exclude each other like two processes do.
#pragma once

#include <chrono>
#include <string>

namespace qp::platform {

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex called name.  Returns ERROR_SUCCESS when this
  // handle created it (no other handle existed), ERROR_ALREADY_EXISTS when
  // it was opened (the handle is valid in both cases), or another error
  // code when no handle could be made.  With initialOwner the handle tries to
  // take ownership at once (without waiting); owns() tells whether it did.
  long create(const std::string& name, bool initialOwner);

  bool isOpen() const { return fd_ >= 0; }
  bool owns() const { return owned_; }

  // Waits up to limit to own the mutex; true when owned.  A negative limit
  // waits without end.
  bool acquire(std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
  void release();
  // Releases ownership and the handle.
  void close();

 private:
  bool tryOwn();

  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace qp::platform
