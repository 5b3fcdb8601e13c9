// Runtime folder for the desktop toolkit.
#include "platform/gui/ToolkitEnvironment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

namespace qp::platform {

void prepareToolkitEnvironment() {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && *set != '\0') return;
  std::error_code error;
  const std::filesystem::path folder = machineRootPath() / "runtime";
  std::filesystem::create_directories(folder, error);
  // The toolkit uses the folder only when it is its owner's alone.
  if (error || ::chmod(folder.c_str(), 0700) != 0) {
    // The toolkit then says on its own that it falls back to a folder of its choice.
    const std::string cause = error ? error.message() : std::string("cannot make it private");
    OutputDebugString(("No runtime folder for the desktop toolkit at " + folder.string() + ": " + cause + "\r\n").c_str());
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace qp::platform
