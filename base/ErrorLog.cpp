// Logging of caught errors.
#include "base/ErrorLog.h"

#include <cstdio>
#include <exception>

#include "base/LogWriter.h"
#include "platform/DebugOutput.h"

namespace qp {

// The bare rethrow is the only way to reach the exception in flight. Called outside a handler, it
// ends the program through std::terminate.
std::string CaughtErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void LogCaught(const std::string& kind, const std::string& what) {
  const std::string line = what + ": " + CaughtErrorText();
  WriteLog(kind, line);
  platform::OutputDebugString((line + "\r\n").c_str());
}

bool RunLogged(const std::string& kind, const std::string& what, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    LogCaught(kind, what);
    return false;
  }
}

void TellOperator(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void NotifyOperator(const std::string& kind, const std::string& text) {
  WriteLog(kind, text);
  TellOperator(text);
}

}  // namespace qp
