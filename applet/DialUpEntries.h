// The phone-book entries of dial-up networking, as the settings window
// lists them: one entry per file of the point-to-point daemon's peers
// folder.  The folder is <machine root>/ppp/peers when that exists, else
// /etc/ppp/peers; without the folder dial-up networking counts as not
// installed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qp {

std::filesystem::path DialUpPeersFolder();
// True when the peers folder exists.
bool DialUpInstalled();
// The entry names in name order (hidden files and backups left out).
std::vector<std::string> DialUpEntries();

}  // namespace qp
