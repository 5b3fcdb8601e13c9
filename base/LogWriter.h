// The daily log files.  WriteLog appends one line "yyyy-mm-dd hh:mm:ss , text"
// (CR LF) to <windows directory>/<category><yyyymmdd>.log while the registry
// value "<category> Log to file" is 1, and deletes the same category's file
// of exactly five days earlier.  One process-wide lock serialises the lines
// of all threads; each line goes out in one append, so a reader (the applet)
// or another process never sees half a line.  A line that cannot be written
// is dropped silently.  A control character of the text other than TAB is
// written as \x and its two lower-case hex digits ("\x00", "\x0d", "\x1b",
// "\x7f"), so that no line holds a NUL, a bare CR or LF or a terminal
// escape; every other byte is written as it is.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace qp {

// Log categories of the server.
inline constexpr const char* kLogISP = "ISP";
inline constexpr const char* kLogSMTP = "SMTP";
inline constexpr const char* kLogPOP = "POP";
inline constexpr const char* kLogFAX = "FAX";

// Never throws.
void WriteLog(const std::string& kind, const std::string& text);

// The log file of a category for the local date of when (a path only:
// its folder is made by the first line written, not here).
std::filesystem::path LogFilePath(const std::string& kind,
                                  std::chrono::system_clock::time_point when);

}  // namespace qp
