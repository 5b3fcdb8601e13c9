// Copies of store files that survive a crash: a message file or an
// attachment file is copied for a new incoming record before the record is
// written, so a record never names a file that a crash could still take
// away.  The copy goes to a hidden temporary name beside the target, is
// synchronised, renamed over the target and the folder synchronised; a
// crash leaves either no target or the whole copy.
#pragma once

#include <filesystem>

namespace qp {

// Copies from to to (replacing to).  Returns false, and changes nothing,
// when from does not exist; raises EStoreError when the copy cannot be
// made.  Copying a file onto itself does nothing and returns true.
bool CopyFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qp
