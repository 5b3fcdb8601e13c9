// TagWinsock: the socket library of the mail components, loaded at run
// time and called by function name, one object for the whole process.  On
// this system the library is the C library and the functions are the
// POSIX socket calls under their Winsock names ("closesocket" is close).
//
// Every component that switches WinsockLoaded on holds one reference; the
// library is unloaded when the last holder lets go, so a second component
// never unloads it under the first.
//
// The numbered texts of the socket components (57000-57012) live here too.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/Exception.h"

namespace qp {

inline constexpr int kSockTimedOut = 57000;
inline constexpr int kSockCanceled = 57001;
inline constexpr int kSockServerRequired = 57002;
inline constexpr int kSockBadVersion = 57003;
inline constexpr int kSockHostNotResolved = 57004;
inline constexpr int kSockServiceRequired = 57005;
inline constexpr int kSockNotConnected = 57008;
inline constexpr int kSockFunctionMissing = 57010;
inline constexpr int kSockNotLoaded = 57011;
inline constexpr int kSockLibraryMissing = 57012;

// The text of a socket message number ("%s" already replaced by Name for
// 57010); empty for a number without text.
std::string SocketString(int Number, const std::string& Name = {});

// The library could not be loaded or lacks a function.
class EWinsockDLLError : public Exception {
 public:
  using Exception::Exception;
};

class TagWinsock {
 public:
  // The process-wide library object.
  static TagWinsock& Shared();

  explicit TagWinsock(std::string LibraryName = "libc.so.6");
  ~TagWinsock();
  TagWinsock(const TagWinsock&) = delete;
  TagWinsock& operator=(const TagWinsock&) = delete;

  // Takes one reference, loading the library for the first:
  // EWinsockDLLError 57012 when it cannot be loaded.
  void Acquire();
  // Gives one reference back; the last one unloads the library.
  void Release();
  bool Loaded() const;
  int Holders() const;

  // The function with the Winsock name Name: 57011 when the library is not
  // loaded, 57010 when it lacks the function.
  template <typename F>
  F* Function(const char* Name) const {
    return reinterpret_cast<F*>(lookup(Name));
  }

 private:
  void* lookup(const char* Name) const;

  std::string libraryName_;
  mutable std::mutex mutex_;
  void* handle_ = nullptr;
  int holders_ = 0;
};

}  // namespace qp
