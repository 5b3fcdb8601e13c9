// Free routines on strings, command-line words and switches, paths and
// files, processes, the local time zone and mail addresses, shared by the
// server and the applet.
//
// Positions are 1-based character positions; every routine that takes a
// position or a count clamps it to the string, so none throws on
// out-of-range arguments.  Paths use "/" as separator.  The only state is
// the argument text, captured once by CaptureArgumentText, which every
// program calls first thing in main.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace qp {

// --- Argument text -------------------------------------------------------

// Captures the command line after the program's own name: the arguments
// joined by one blank, each argument that holds blanks, tabs or quotes
// written as one double-quoted word (inner quotes doubled) so that the word
// routines below give it back unchanged.  Also seeds the random generator.
void CaptureArgumentText(int argc, const char* const* argv);
// Sets the argument text directly (tests and embedders).
void CaptureArgumentText(const std::string& text);
// The captured text; empty when there were no arguments.
std::string ArgumentText();

// --- Strings -------------------------------------------------------------

std::string StrMid(const std::string& s, int pos, int count);
std::string StrFrom(const std::string& s, int pos);
std::string StrLeft(const std::string& s, int count);
std::string StrRight(const std::string& s, int n);
std::string PadLeft(const std::string& s, char ch, int len);
std::string StripTrailingChar(const std::string& s, char ch);
std::string ReplaceChar(const std::string& s, char ch, const std::string& repl);
// Replaces until no occurrence is left, searching from the start again
// after each replacement (a repl that holds pattern is replaced once).
void ReplaceAll(std::string& s, const std::string& pattern, const std::string& repl);
// Replaces every occurrence from start on, continuing after each insertion.
void ReplaceAllFrom(std::string& s, const std::string& pattern, const std::string& repl, int start);
// Position of sub in s at or after start; 0 when none.
int PosFrom(const std::string& sub, const std::string& s, int start);
int CountSubStr(const std::string& s, const std::string& sub, int start = 1);
int CountChar(const std::string& s, char ch, int start, int count);
// Field n (from 0) between separators sep; empty when s has fewer fields.
std::string GetToken(const std::string& s, char sep, int n);
// The text from pos up to the next sep; pos then points after that sep, or
// becomes 0 when none followed.  A pos of 0 or past the end gives "" and 0.
std::string NextToken(const std::string& s, char sep, int& pos);
// The first n characters of a and b are equal without regard to case.
bool SameTextN(const std::string& a, const std::string& b, int n);
// s as a decimal integer (an optional sign, digits, nothing else); def
// when it does not convert or does not fit in an int.
int StrToIntDefault(const std::string& s, int def);
// True and value set when s is a decimal integer as above.
bool TryStrToInt(const std::string& s, int& value);
// 0 for Sunday up to 6 for Saturday.
int DayOfWeekIndex(std::chrono::sys_days date);
int DayOfWeekIndex(const std::tm& localTime);

// --- Words and switches --------------------------------------------------

int CountWords(const std::string& s);
std::string GetWord(const std::string& s, int n);
// False and list untouched when s has no word.
bool SplitWords(const std::string& s, std::vector<std::string>& list);
// Index of the first word whose first len characters equal key (SameTextN);
// -1 when none.
int FindSwitchWord(const std::vector<std::string>& list, const std::string& key, int len);
// Looks for switchChar, name and ":" at the start of a word (any case); when
// found value becomes the rest of the word and its index is returned, else
// -1 with value untouched.
int GetStringSwitch(const std::vector<std::string>& list, char switchChar, const std::string& name,
                    std::string& value);
int GetIntegerSwitch(const std::vector<std::string>& list, char switchChar, const std::string& name,
                     int& value);

// --- Paths and files -----------------------------------------------------

// a, "/" and b when both are non-empty and neither a ends nor b begins with
// "/"; else a followed by b.
std::string JoinPath(const std::string& a, const std::string& b);
// path without a trailing "/", except the root "/" and the text "//".
std::string StripBackslash(const std::string& path);
// From the last "." on when no ":" or "/" follows it; else empty.
std::string ExtractExtension(const std::string& name);
// After the last ":" or "/" up to the first "." after it.
std::string ExtractBaseName(const std::string& name);
// "*" any rest, "?" any one character, others equal without regard to case.
bool MatchWildcard(const std::string& text, const std::string& mask);
// Base names and extensions matched separately (no extension counts as ".").
bool MatchesMask(const std::string& name, const std::string& mask);
bool IsDirectory(const std::string& path);  // an empty path counts as true
bool IsExistingFile(const std::string& path);
// The temporary directory without a trailing "/".
std::string GetTempDir();
// A new empty file "TMP..." in the temporary directory, made with the
// extension ext (with or without its dot); returns its full name, empty
// when it could not be made.
std::string CreateTempFile(const std::string& ext);

// File attributes as the walk reports and filters them.
constexpr unsigned faReadOnly = 0x01;
constexpr unsigned faHidden = 0x02;
constexpr unsigned faSysFile = 0x04;
constexpr unsigned faVolumeID = 0x08;
constexpr unsigned faDirectory = 0x10;
constexpr unsigned faArchive = 0x20;
constexpr unsigned faAnyFile = 0x3F;

struct FileEntry {
  std::string name;
  unsigned attr = 0;
  std::uint64_t size = 0;
  std::time_t time = 0;
};

// Returns true to go on, false to stop the walk.
using WalkCallback = std::function<bool(const std::string& dir, const FileEntry& entry)>;

// Walks the entries named by mask (a directory, or a directory and a file
// mask).  Returns 0, -1 (stopped by the callback), 3 (directory not found)
// or 18 (no entry reached the callback).
int WalkFiles(const std::string& mask, unsigned attr, bool recurse, const WalkCallback& callback);

// --- Processes, time and addresses ---------------------------------------

// Starts cmdLine (split into words as above; the first word is the program,
// looked up on PATH) as a new process; with wait, waits until it has ended.
// Returns whether the process started.  hidden has no effect here.
bool RunCommandLine(const std::string& cmdLine, bool hidden, bool wait);

// The local offset from UTC as header text: "-0500", "+0100", or empty
// within an hour of UTC.
std::string TimeZoneOffset();
// The same for a bias in minutes (positive west of UTC).
std::string TimeZoneOffsetForBias(int biasMinutes);

// Strips angle brackets: addr becomes user "@" domain (see the file).
void BareAddress(std::string& addr, std::string& user, std::string& domain);

}  // namespace qp
