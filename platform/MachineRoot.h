// The machine root: the one folder that holds what the original platform
// kept machine-wide (the registry file, the "Windows directory" with the
// daily logs and the modem database, the service-manager and window-layer
// state, trace files).  Its path is $QUILLPOST_ROOT, /var/lib/quillpost when
// the variable is unset.  The path is read on every call so that a test can
// point a fresh process-local root at a temporary folder.
#pragma once

#include <filesystem>

namespace qp::platform {

// The root folder itself (created on first use).
std::filesystem::path machineRoot();

// The root's path, nothing created: for asking whether it was ever set up.
std::filesystem::path machineRootPath();
// The same path as plain text, without building a path object: for a caller
// that only needs to tell whether the root moved since it last looked.
const char* machineRootText();

// A sub-folder of the root, created on first use.
std::filesystem::path machineSubdir(const char* name);

// The stand-in for the Windows directory: daily logs, QKMODEM.INI.
std::filesystem::path windowsDirectory();
// Its path, nothing created: for a caller that creates it only when a
// file cannot be opened in it.
std::filesystem::path windowsDirectoryPath();

}  // namespace qp::platform
