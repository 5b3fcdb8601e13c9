/*
 * Turns $QUILLPOST_ROOT, read afresh on each call, into the root and its sub-folders; machineRoot,
 * machineSubdir and windowsDirectory create the folder before returning it, the Path and Text
 * functions only compute it.
 */
#include "platform/MachineRoot.h"

#include <cstdlib>
#include <system_error>

namespace qp::platform {

namespace {
std::filesystem::path ensureDirectory(std::filesystem::path dir) {
  std::error_code ec;
  // Errors are dropped: the path comes back even when it could not be created.
  std::filesystem::create_directories(dir, ec);
  return dir;
}
}  // namespace

const char* machineRootText() {
  const char* env = std::getenv("QUILLPOST_ROOT");
  // A set but empty variable counts as unset.
  return env && *env ? env : "/var/lib/quillpost";
}

std::filesystem::path machineRootPath() { return machineRootText(); }

std::filesystem::path machineRoot() { return ensureDirectory(machineRootPath()); }

std::filesystem::path machineSubdir(const char* name) {
  return ensureDirectory(machineRoot() / name);
}

std::filesystem::path windowsDirectory() { return machineSubdir("windows"); }

std::filesystem::path windowsDirectoryPath() { return machineRootPath() / "windows"; }

}  // namespace qp::platform
