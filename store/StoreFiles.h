// Names and places of the message store's files under the data path.
//
// The store keeps one message file per stored message in SMTPFiles/, named
// by the record's decimal ID, and one file per attachment in attach/, named
// by its stored name: the ID padded with "0" to at least 8 digits, ".", and
// the attachment's position (from 1) padded to at least 3 digits.  Padding
// never cuts a longer number, so the thousandth attachment is ".1000".
//
// Callers spell the folder and table names in either letter case; names in
// the data directory are matched without regard to letter case, so a path
// is resolved against what is on disk before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qp {

inline constexpr std::string_view kSpoolDirName = "SMTPFiles";
inline constexpr std::string_view kAttachDirName = "attach";
// The file in attach/ that the sweeper never deletes.
inline constexpr std::string_view kKeptAttachFile = "vexo32ins.exe";

// The decimal ID, no padding: the message file's name.
std::string MessageFileName(std::int64_t id);

// The ID padded to at least 8 digits, ".", the position padded to at least
// 3 digits: "00000123.002".
std::string AttachmentStoredName(std::int64_t id, int position);

// True when text can be the identifier part of a store file name: 1 to 18
// decimal digits (a longer run would not fit an identifier).
bool IsIdentifierText(std::string_view text);

// Left-pads decimal n with "0" to at least width characters.
std::string ZeroPadded(std::int64_t n, int width);

// dir/name where name is matched against the entries of dir without
// regard to letter case; dir/name as given when nothing matches (so a new
// file gets the caller's spelling).  Each "/"-separated part of a relative
// name is matched in turn.
std::filesystem::path ResolveStorePath(const std::filesystem::path& dir,
                                       std::string_view name);

// The spool folder and the attachment folder under a data path.
std::filesystem::path SpoolDirectory(const std::filesystem::path& dataPath);
std::filesystem::path AttachDirectory(const std::filesystem::path& dataPath);

// The message file of record id, and the attachment file of a stored name.
std::filesystem::path MessageFilePath(const std::filesystem::path& dataPath,
                                      std::int64_t id);
std::filesystem::path AttachmentFilePath(const std::filesystem::path& dataPath,
                                         std::string_view storedName);

}  // namespace qp
