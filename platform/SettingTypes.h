// The type each setting under the settings key is read with (REG_DWORD or
// REG_SZ).  A value written with the other type is not what the server
// reads: a string setting stored as REG_DWORD reads as its default, an
// integer setting stored as REG_SZ reads as its default too.  qpreg warns
// about such writes.
#pragma once

#include <cstdint>
#include <string>

namespace qp::platform {

// True when the key path (with or without hive and leading "\") names the
// settings key "SOFTWARE\TARVEL\QEL", in any letter case.
bool isSettingsKeyPath(const std::string& path);

// The type a known setting is read with (REG_DWORD or REG_SZ, names in any
// letter case); REG_NONE for a name the programs do not read.
std::uint32_t settingReadType(const std::string& name);

}  // namespace qp::platform
