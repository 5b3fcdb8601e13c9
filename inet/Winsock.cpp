// The run-time bound socket library.
#include "inet/Winsock.h"

#include <cstring>
#include <string_view>

namespace qp {

namespace {

// Winsock names and the C library's symbols behind them.
struct Binding {
  std::string_view winsock;
  const char* symbol;
};
// dlsym looks up each Winsock name under the C-library symbol beside it; a name missing from this
// table counts as a missing function.
constexpr Binding kBindings[] = {
    {"closesocket", "close"},     {"connect", "connect"},       {"htons", "htons"},
    {"inet_addr", "inet_addr"},   {"recv", "recv"},             {"send", "send"},
    {"socket", "socket"},         {"gethostbyname", "getaddrinfo"}, {"gethostname", "gethostname"},
    {"getservbyname", "getservbyname"}, {"shutdown", "shutdown"}, {"freeaddrinfo", "freeaddrinfo"},
};

const char* SymbolOf(std::string_view Name) {
  // This is a linear search over the table; an unlisted name gives nullptr, which lookup reports
  // as 57010.
  for (const Binding& b : kBindings)
    if (b.winsock == Name) return b.symbol;
  return nullptr;
}

}  // namespace

std::string SocketString(int Number, const std::string& Name) {
  switch (Number) {
    case kSockTimedOut: return "Operation timed out";
    case kSockCanceled: return "Operation has been canceled";
    case kSockServerRequired: return "Server property is required";
    case kSockBadVersion: return "Invalid Winsock version";
    case kSockHostNotResolved: return "Error resolving remote host";
    case kSockServiceRequired: return "Service name is required";
    case kSockNotConnected: return "You have to connect to the server first";
    case kSockFunctionMissing: return "Function " + Name + " not found";
    case kSockNotLoaded: return "Winsock is not loaded";
    case kSockLibraryMissing: return "Winsock not found";
    // Any number without a case here, including unused numbers in the 57000 range, gives an empty
    // text.
    default: return {};
  }
}

TagWinsock& TagWinsock::Shared() {
  // The object is built on the first call (initialisation of a function-local static is
  // thread-safe) and lives until exit, and its destructor unloads a library that is still loaded.
  static TagWinsock shared;
  return shared;
}

TagWinsock::TagWinsock(std::string LibraryName) : libraryName_(std::move(LibraryName)) {}

TagWinsock::~TagWinsock() {
  if (handle_ != nullptr) dlclose(handle_);
}

void TagWinsock::Acquire() {
  std::lock_guard lock(mutex_);
  // Only the first holder opens the library; a failed open throws before holders_ grows, so the
  // count stays 0 and the next Acquire tries to load again.
  if (holders_ == 0) {
    handle_ = dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw EWinsockDLLError(SocketString(kSockLibraryMissing));
  }
  ++holders_;
}

void TagWinsock::Release() {
  std::lock_guard lock(mutex_);
  // A Release with no holders is ignored, so an unmatched call cannot drive the count below zero.
  if (holders_ == 0) return;
  if (--holders_ > 0) return;
  dlclose(handle_);
  handle_ = nullptr;
}

bool TagWinsock::Loaded() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

int TagWinsock::Holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

void* TagWinsock::lookup(const char* Name) const {
  // The mutex is held across dlsym, so a concurrent Release cannot unload the library in the
  // middle of a lookup.
  std::lock_guard lock(mutex_);
  if (handle_ == nullptr) throw EWinsockDLLError(SocketString(kSockNotLoaded));
  const char* symbol = SymbolOf(Name);
  void* function = symbol == nullptr ? nullptr : dlsym(handle_, symbol);
  if (function == nullptr) throw EWinsockDLLError(SocketString(kSockFunctionMissing, Name));
  return function;
}

}  // namespace qp
