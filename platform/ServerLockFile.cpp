// Who holds the server lock, from /proc/locks: each line names the lock's
// kind, its holder and the file as "major:minor:inode" (device numbers in
// hex).
#include "platform/ServerLockFile.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/MachineRoot.h"

namespace qp::platform {

std::filesystem::path serverLockPath() { return machineRoot() / "vexo32.lock"; }

long serverLockHolder() {
  struct stat info {};
  if (::stat(serverLockPath().c_str(), &info) != 0) return 0;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, holder, where;
    if (!(words >> number >> kind)) continue;
    if (kind == "->") continue;  // a process waiting for the lock holds nothing
    if (!(words >> mode >> access >> holder >> where)) continue;
    if (kind == "FLOCK" && where == file) return std::strtol(holder.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace qp::platform
