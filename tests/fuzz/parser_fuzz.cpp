// libFuzzer target for the message parser (a QP_FUZZ build:
// scripts/fuzz-build, run by scripts/fuzz-parser and fuzz-smoke).  Each
// input is parsed as a stored message; what was parsed is composed again
// and the result parsed once more, so the composer is exercised on every
// shape the parser produces.
// Only the system's own exceptions are expected; anything else, a crash or
// a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/Exception.h"
#include "mail/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(Data), Size));
  qp::TmsMessage message;
  try {
    message.LoadFromStream(in);
  } catch (const qp::Exception&) {
    return 0;  // header and sender errors reach the caller by design
  }
  std::stringstream composed;
  try {
    message.SaveToStream(composed);
  } catch (const qp::Exception&) {
    return 0;
  }
  qp::TmsMessage again;
  try {
    again.LoadFromStream(composed);
  } catch (const qp::Exception&) {
  }
  return 0;
}
