// Lists the peers folder.  Files whose names start with "." or end with
// "~" are editors' leftovers, not entries.
#include "applet/DialUpEntries.h"

#include <algorithm>

#include "platform/MachineRoot.h"

namespace qp {

namespace fs = std::filesystem;

fs::path DialUpPeersFolder() {
  std::error_code error;
  fs::path own = platform::machineRoot() / "ppp" / "peers";
  if (fs::is_directory(own, error)) return own;
  return "/etc/ppp/peers";
}

bool DialUpInstalled() {
  std::error_code error;
  return fs::is_directory(DialUpPeersFolder(), error);
}

std::vector<std::string> DialUpEntries() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(DialUpPeersFolder(), error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.' || name.back() == '~') continue;
    if (!entry.is_regular_file(error)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qp
