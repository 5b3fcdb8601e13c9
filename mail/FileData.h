// Whole-file reads and writes for attachment data and message files.  A file
// that cannot be read raises EFOpenError, one that cannot be created or
// written raises EFCreateError; both name the file and the system's reason.
#pragma once

#include <string>

namespace qp {

// The bytes of the file.
std::string LoadFileData(const std::string& FileName);

// Creates the file (replacing an existing one) and writes Data into it.
void SaveFileData(const std::string& FileName, const std::string& Data);

// Creates To (replacing an existing one) with the bytes of From, read and
// written block by block.
void CopyFileData(const std::string& From, const std::string& To);

}  // namespace qp
