// The texts of the string tables the program carries, as sorted lists of
// identifier and text.  They are laid out in the "STR0" format on first use.
#pragma once

#include <span>

#include "comm/core/StringResource.h"

namespace qp::comm {

// "SRMGR_STRINGS": the table reader's own messages (1 to 5).
std::span<const StringTableEntry> ManagerStringEntries();
// "QK_ERROR_STRINGS_ENGLISH": error and status texts (0 to 13945).
std::span<const StringTableEntry> ErrorStringEntries();

}  // namespace qp::comm
