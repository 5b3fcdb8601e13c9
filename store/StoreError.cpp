// Logging of store errors that their caller goes on from.
#include "store/StoreError.h"

#include <string>

#include "base/LogWriter.h"
#include "platform/DebugOutput.h"

namespace qp {

void LogStoreError(std::string_view what, const std::exception& cause) {
  std::string line = std::string(what) + ": " + cause.what();
  WriteLog(kLogISP, line);
  platform::OutputDebugString((line + "\r\n").c_str());
}

}  // namespace qp
