// Runtime folder for the desktop toolkit.
#include "platform/gui/ToolkitEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

namespace qp::platform {

void prepareToolkitEnvironment() { prepareToolkitEnvironment(machineRootPath() / "runtime"); }

std::filesystem::path userToolkitRuntimeFolder() {
  return std::filesystem::temp_directory_path() / ("quillpost-runtime-" + std::to_string(::getuid()));
}

void prepareToolkitEnvironment(const std::filesystem::path& folder) {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && *set != '\0') return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The toolkit uses the folder only when it is its owner's alone; a
  // folder of another user (or a link in its place) is not taken.
  struct stat info {};
  const bool ours = !error && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                    info.st_uid == ::getuid();
  if (!ours || ::chmod(folder.c_str(), 0700) != 0) {
    // The toolkit then says on its own that it falls back to a folder of its choice.
    const std::string cause = error  ? error.message()
                              : !ours ? std::string("it is not a folder of this user")
                                      : std::string("cannot make it private");
    OutputDebugString(("No runtime folder for the desktop toolkit at " + folder.string() + ": " + cause + "\r\n").c_str());
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace qp::platform
