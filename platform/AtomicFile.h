// Files replaced whole: a small state file (registry hive, service record,
// window entry) is written beside itself under a fresh name, flushed to disk
// and renamed over the old one, so a reader sees the old content or the new,
// never a part, and a crash leaves one of the two.
//
// Values stored one per line (or one per tab-separated field) share one
// escaping: "%", tab, CR, LF and NUL are written as %XX (hex, upper case).
// Reading takes any %XX of two hex digits in either case and leaves every
// other byte, a "%" without two hex digits after it included, as it stands.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qp {

// Replaces the file at path with data, with permission bits mode (the
// umask does not narrow them).  The temporary file is created beside path
// with O_EXCL, so it never takes over another writer's; after it is written
// whole, flushed and renamed, the folder is flushed too.  Throws
// std::system_error carrying the errno of the step that failed, after
// removing the temporary file.
void WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode = 0600);

// The same replacement without flushing anything to disk: a crash of the
// process leaves the old content or the new, and the caller makes the new
// durable with a flush of the whole file system (syncfs) before anything
// relies on it.
void ReplaceFileUnsynced(const std::string& path, std::string_view data, mode_t mode = 0600);

// What the names of path's temporary files begin with: a process that
// died while it replaced path may have left one.
std::string TemporaryFilePrefix(const std::string& path);

// One value written so that it holds no line break, tab or NUL, and back.
std::string EscapeLineField(std::string_view value);
std::string UnescapeLineField(std::string_view text);

}  // namespace qp
