// General routines: strings with clamped 1-based positions, command-line
// words (double-quoted words with doubled quotes inside), switches
// "-NAME:value", paths with "/" as separator, the file walk of the store
// sweeper, starting processes, the time-zone text of mail headers and the
// bare form of an SMTP path.  The argument text is the only state.
#include "base/GeneralRoutines.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <cerrno>

#include "platform/AsciiText.h"

// This is the current environment, handed unchanged to every process RunCommandLine starts.
extern char** environ;

namespace qp {

namespace {

// Every thread shares the captured text, and each read and write of it takes this mutex.
std::mutex gArgumentMutex;
std::string gArgumentText;

// Two single characters are compared without regard to ASCII letter case, for wildcard matching.
bool sameLetter(char a, char b) { return AsciiIEquals({&a, 1}, {&b, 1}); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Scans the word that starts at or after index i; returns false when none is
// left.  i ends after the word.
bool scanWord(const std::string& s, size_t& i, std::string& word) {
  while (i < s.size() && isBlank(s[i])) ++i;
  // Only spaces and tabs count as blanks.
  if (i >= s.size()) return false;
  word.clear();
  // A quoted word ends at a lone quote, or at the end of an unclosed text. A doubled quote inside
  // gives one quote, so "a ""b""" gives a "b". "" gives an empty word, and text right after the
  // closing quote starts a new word.
  if (s[i] == '"') {
    ++i;
    while (i < s.size()) {
      if (s[i] == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      word += s[i++];
    }
    return true;
  }
  while (i < s.size() && !isBlank(s[i])) word += s[i++];
  return true;
}

std::string quoteArgument(const std::string& arg) {
  // This is the inverse of scanWord: a word that is empty, starts with a quote or holds a blank is
  // wrapped in quotes, with inner quotes doubled.
  bool needsQuotes = arg.empty() || arg.front() == '"' ||
                     arg.find_first_of(" \t") != std::string::npos;
  if (!needsQuotes) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// --- Argument text -------------------------------------------------------

void CaptureArgumentText(int argc, const char* const* argv) {
  std::string text;
  // argv[0] is skipped and the words are joined by single spaces, so SplitWords later gives back
  // the same words.
  for (int i = 1; i < argc; ++i) {
    if (!text.empty()) text += ' ';
    text += quoteArgument(argv[i]);
  }
  // The C random generator is seeded here from the time and the process id.
  std::srand(static_cast<unsigned>(::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
  CaptureArgumentText(text);
}

void CaptureArgumentText(const std::string& text) {
  // Leading blanks are dropped, so the first word starts at position 1.
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  std::lock_guard<std::mutex> lock(gArgumentMutex);
  gArgumentText = text.substr(start);
}

std::string ArgumentText() {
  std::lock_guard<std::mutex> lock(gArgumentMutex);
  return gArgumentText;
}

// --- Strings -------------------------------------------------------------

std::string StrMid(const std::string& s, int pos, int count) {
  // Positions are 1-based. A start below 1 counts as 1, and substr clamps the count.
  // StrMid("abcdef", 0, 3) gives "abc", StrMid("abc", 2, 10) gives "bc", and a start past the end
  // gives "".
  if (pos < 1) pos = 1;
  if (count <= 0 || static_cast<size_t>(pos) > s.size()) return {};
  return s.substr(static_cast<size_t>(pos) - 1, static_cast<size_t>(count));
}

// An INT_MAX count takes everything from pos to the end.
std::string StrFrom(const std::string& s, int pos) { return StrMid(s, pos, INT_MAX); }

std::string StrLeft(const std::string& s, int count) { return StrMid(s, 1, count); }

std::string StrRight(const std::string& s, int n) {
  if (n <= 0) return {};
  // An n at least the length returns the whole string.
  if (static_cast<size_t>(n) >= s.size()) return s;
  return s.substr(s.size() - static_cast<size_t>(n));
}

std::string PadLeft(const std::string& s, char ch, int len) {
  // The string is never cut, only widened on the left: PadLeft("7", '0', 2) gives "07".
  if (len <= 0 || s.size() >= static_cast<size_t>(len)) return s;
  return std::string(static_cast<size_t>(len) - s.size(), ch) + s;
}

std::string StripTrailingChar(const std::string& s, char ch) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ch) --end;
  return s.substr(0, end);
}

std::string ReplaceChar(const std::string& s, char ch, const std::string& repl) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ch) out += repl;
    else out += c;
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& pattern, const std::string& repl) {
  // An empty pattern would match everywhere, so it changes nothing.
  if (pattern.empty()) return;
  // A replacement that holds the pattern would never run out: replace each
  // occurrence once instead of looping for ever.
  if (repl.find(pattern) != std::string::npos) {
    ReplaceAllFrom(s, pattern, repl, 1);
    return;
  }
  // Each pass searches from the start again, so text formed by a replacement is replaced too:
  // pattern "ab" with "b" turns "aab" into "ab", then "b".
  size_t at;
  while ((at = s.find(pattern)) != std::string::npos) s.replace(at, pattern.size(), repl);
}

void ReplaceAllFrom(std::string& s, const std::string& pattern, const std::string& repl, int start) {
  if (pattern.empty()) return;
  // start is 1-based. The search resumes after the inserted text, so a replacement is never
  // scanned again.
  size_t at = start < 1 ? 0 : static_cast<size_t>(start) - 1;
  while (at <= s.size() && (at = s.find(pattern, at)) != std::string::npos) {
    s.replace(at, pattern.size(), repl);
    at += repl.size();
  }
}

// The result is a 1-based position, or 0 for no match, an empty sub or a start past the end.
// PosFrom("c", "abcabc", 4) gives 6.
int PosFrom(const std::string& sub, const std::string& s, int start) {
  if (sub.empty()) return 0;
  size_t from = start < 1 ? 0 : static_cast<size_t>(start) - 1;
  if (from > s.size()) return 0;
  size_t at = s.find(sub, from);
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

int CountSubStr(const std::string& s, const std::string& sub, int start) {
  if (sub.empty()) return 0;
  int count = 0;
  int pos = start < 1 ? 1 : start;
  while ((pos = PosFrom(sub, s, pos)) > 0) {
    ++count;
    // Matches do not overlap: "aa" occurs twice in "aaaa".
    pos += static_cast<int>(sub.size());
  }
  return count;
}

int CountChar(const std::string& s, char ch, int start, int count) {
  // Only the StrMid range is counted, with the same clamping.
  std::string range = StrMid(s, start, count);
  return static_cast<int>(std::count(range.begin(), range.end(), ch));
}

// n is 0-based and empty fields count. GetToken("a,,b", ',', 2) gives "b", and a field beyond the
// last separator gives "".
std::string GetToken(const std::string& s, char sep, int n) {
  if (n < 0) return {};
  size_t begin = 0;
  for (int field = 0; field < n; ++field) {
    size_t at = s.find(sep, begin);
    if (at == std::string::npos) return {};
    begin = at + 1;
  }
  size_t end = s.find(sep, begin);
  return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// pos is 1-based and moves past the separator, and 0 marks the end. From pos 1, "a,b" returns "a"
// with pos 3, then "b" with pos 0.
std::string NextToken(const std::string& s, char sep, int& pos) {
  if (pos < 1 || static_cast<size_t>(pos) > s.size()) {
    pos = 0;
    return {};
  }
  size_t begin = static_cast<size_t>(pos) - 1;
  size_t at = s.find(sep, begin);
  if (at == std::string::npos) {
    pos = 0;
    return s.substr(begin);
  }
  pos = static_cast<int>(at) + 2;
  return s.substr(begin, at - begin);
}

// Only the first n characters of each side are compared, so "-PORT:25" matches "-PORT:" with n 6.
bool SameTextN(const std::string& a, const std::string& b, int n) {
  std::string left = StrLeft(a, n);
  std::string right = StrLeft(b, n);
  return AsciiIEquals(left, right);
}

// Leading blanks and one sign are allowed. Any other character, trailing blanks included, fails,
// and value is then left unchanged.
bool TryStrToInt(const std::string& s, int& value) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return false;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) n = -n;
  if (n > INT_MAX || n < INT_MIN) return false;
  value = static_cast<int>(n);
  return true;
}

int StrToIntDefault(const std::string& s, int def) {
  int value;
  return TryStrToInt(s, value) ? value : def;
}

int DayOfWeekIndex(std::chrono::sys_days date) {
  // c_encoding numbers the days from Sunday 0 to Saturday 6.
  return static_cast<int>(std::chrono::weekday(date).c_encoding());
}

int DayOfWeekIndex(const std::tm& localTime) {
  using namespace std::chrono;
  // Only the year, month and day of the tm are used, and tm_wday is not read.
  year_month_day ymd{year(localTime.tm_year + 1900), month(static_cast<unsigned>(localTime.tm_mon + 1)),
                     day(static_cast<unsigned>(localTime.tm_mday))};
  return DayOfWeekIndex(sys_days(ymd));
}

// --- Words and switches --------------------------------------------------

int CountWords(const std::string& s) {
  size_t i = 0;
  std::string word;
  int count = 0;
  while (scanWord(s, i, word)) ++count;
  return count;
}

std::string GetWord(const std::string& s, int n) {
  size_t i = 0;
  std::string word;
  // n is 0-based. Asking past the last word gives "".
  for (int index = 0; scanWord(s, i, word); ++index)
    if (index == n) return word;
  return {};
}

bool SplitWords(const std::string& s, std::vector<std::string>& list) {
  std::vector<std::string> words;
  size_t i = 0;
  std::string word;
  while (scanWord(s, i, word)) words.push_back(word);
  // list is left untouched when the text holds no words.
  if (words.empty()) return false;
  list = std::move(words);
  return true;
}

int FindSwitchWord(const std::vector<std::string>& list, const std::string& key, int len) {
  for (size_t i = 0; i < list.size(); ++i)
    if (SameTextN(list[i], key, len)) return static_cast<int>(i);
  return -1;
}

int GetStringSwitch(const std::vector<std::string>& list, char switchChar, const std::string& name,
                    std::string& value) {
  // For '-' and "PORT" the key is "-PORT:", so the word "-port:25" yields "25". value is untouched
  // when the switch is absent.
  std::string key = std::string(1, switchChar) + name + ":";
  int index = FindSwitchWord(list, key, static_cast<int>(key.size()));
  if (index >= 0) value = list[static_cast<size_t>(index)].substr(key.size());
  return index;
}

int GetIntegerSwitch(const std::vector<std::string>& list, char switchChar, const std::string& name,
                     int& value) {
  std::string text;
  int index = GetStringSwitch(list, switchChar, name, text);
  // A switch whose text is not a whole number keeps the old value, but its index is still
  // returned.
  if (index >= 0) value = StrToIntDefault(text, value);
  return index;
}

// --- Paths and files -----------------------------------------------------

std::string JoinPath(const std::string& a, const std::string& b) {
  // An empty side returns the other unchanged. "a/" and "b" give "a/b", but "a/" and "/b" give
  // "a//b".
  if (!a.empty() && !b.empty() && a.back() != '/' && b.front() != '/') return a + "/" + b;
  return a + b;
}

std::string StripBackslash(const std::string& path) {
  // The root and "//" are kept. Only one trailing '/' goes, so "/data//" gives "/data/".
  if (path == "/" || path == "//") return path;
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string ExtractExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  // The extension keeps its dot. A dot before a later ':' or '/' belongs to a directory, so
  // "dir.d/file" gives "".
  if (name.find_first_of(":/", dot) != std::string::npos) return {};
  return name.substr(dot);
}

std::string ExtractBaseName(const std::string& name) {
  // The base stops at the first dot after the last separator: "/a/x.tar.gz" gives "x".
  size_t sep = name.find_last_of(":/");
  size_t begin = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = name.find('.', begin);
  return name.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
}

bool MatchWildcard(const std::string& text, const std::string& mask) {
  // Iterative matching with back-tracking to the last "*".
  size_t t = 0, m = 0, starM = std::string::npos, starT = 0;
  // '*' matches any run of characters, empty included, and '?' matches any one character. Other
  // mask characters compare without letter case.
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starT = t;
    } else if (m < mask.size() && (mask[m] == '?' || sameLetter(mask[m], text[t]))) {
      ++m;
      ++t;
    } else if (starM != std::string::npos) {
      // On a mismatch the last '*' takes one more text character, and matching resumes right after
      // it.
      m = starM + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

namespace {
void splitBaseAndExtension(const std::string& name, std::string& base, std::string& ext) {
  size_t dot = name.rfind('.');
  // A name without a dot gets the extension ".", so "README" matches "*.*" and "*" but not
  // "*.txt".
  if (dot == std::string::npos) {
    base = name;
    ext = ".";
  } else {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
}
}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
  std::string nameBase, nameExt, maskBase, maskExt;
  splitBaseAndExtension(name, nameBase, nameExt);
  splitBaseAndExtension(mask, maskBase, maskExt);
  // The base and the extension are matched separately: "a.b.txt" against "*.txt" compares "a.b"
  // with "*" and ".txt" with ".txt".
  return MatchWildcard(nameBase, maskBase) && MatchWildcard(nameExt, maskExt);
}

bool IsDirectory(const std::string& path) {
  // An empty path counts as a directory.
  if (path.empty()) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  // stat follows links, and anything existing that is not a directory counts as a file.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string GetTempDir() {
  const char* env = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string dir = env && *env ? env : "/tmp";
  return StripBackslash(dir);
}

std::string CreateTempFile(const std::string& ext) {
  const std::string suffix = ext.empty() || ext.front() == '.' ? ext : "." + ext;
  // Made with its extension at once: mkstemps never takes an existing name.
  std::string pattern = JoinPath(GetTempDir(), "TMPXXXXXX") + suffix;
  // The file is created empty and closed, and its name is returned. Failure returns "".
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return {};
  ::close(fd);
  return pattern;
}

namespace {

// These values are carried through the recursive calls. reached records whether any entry got to
// the callback.
struct WalkState {
  unsigned attr;
  bool recurse;
  const WalkCallback& callback;
  bool reached = false;
};

unsigned attributesOf(const std::string& name, const struct stat& st) {
  // Anything that is not a directory gets faArchive. faReadOnly marks a missing owner write bit,
  // faHidden marks a name starting with a dot, and faSysFile is never set here.
  unsigned attr = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
  if (!(st.st_mode & S_IWUSR)) attr |= faReadOnly;
  if (!name.empty() && name[0] == '.') attr |= faHidden;
  return attr;
}

// Returns false when the callback stopped the walk.
bool walkDirectory(const std::string& dir, const std::string& mask, WalkState& state) {
  // Names are collected and the directory closed before any callback runs. Sorting gives byte
  // order, and an unreadable directory yields no entries.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string full = JoinPath(dir, name);
    struct stat st {};
    // lstat describes a symbolic link itself, so a link to a directory is listed as a file and
    // never entered.
    if (::lstat(full.c_str(), &st) != 0) continue;
    FileEntry entry{name, attributesOf(name, st), static_cast<std::uint64_t>(st.st_size), st.st_mtime};
    // Hidden, system and directory entries are listed only when asked for.
    unsigned special = entry.attr & (faHidden | faSysFile | faDirectory);
    // Without faHidden in the filter, ".profile" is skipped.
    if (special & ~state.attr) continue;
    bool isDir = entry.attr & faDirectory;
    // When recursing, every listed entry reaches the callback with no mask applied. Each directory
    // is entered after its own entry is reported.
    if (state.recurse) {
      state.reached = true;
      if (!state.callback(dir, entry)) return false;
      if (isDir && !S_ISLNK(st.st_mode) && !walkDirectory(full, mask, state)) return false;
    } else if (!isDir && MatchesMask(name, mask)) {
      state.reached = true;
      if (!state.callback(dir, entry)) return false;
    }
  }
  return true;
}

}  // namespace

// The result is -1 when the callback stopped the walk, 3 when the directory is missing, 18 when no
// entry reached the callback, and 0 otherwise.
int WalkFiles(const std::string& mask, unsigned attr, bool recurse, const WalkCallback& callback) {
  if (recurse) attr |= faDirectory;
  std::error_code ec;
  std::string full = std::filesystem::absolute(mask.empty() ? "." : mask, ec).string();
  std::string dir, fileMask;
  if (IsDirectory(full)) {
    dir = StripBackslash(full);
    fileMask = "*.*";
  } else {
    size_t slash = full.rfind('/');
    dir = slash == 0 ? "/" : full.substr(0, slash);
    fileMask = full.substr(slash + 1);
  }
  if (!IsDirectory(dir)) return 3;
  WalkState state{attr, recurse, callback};
  if (!walkDirectory(dir, fileMask, state)) return -1;
  return state.reached ? 0 : 18;
}

// --- Processes, time and addresses ---------------------------------------

bool RunCommandLine(const std::string& cmdLine, bool hidden, bool wait) {
  std::vector<std::string> words;
  // Words follow the same quoting rules as the argument text. posix_spawnp looks the first word up
  // on PATH.
  if (!SplitWords(cmdLine, words)) return false;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // false only when nothing was started. The child's exit status is never returned.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // The child is always reaped: here when waiting, otherwise in a detached thread.
  if (wait) reap();
  else std::thread(reap).detach();  // no zombie left behind by a started program
  return true;
}

std::string TimeZoneOffsetForBias(int biasMinutes) {
  // The bias is minutes west of UTC, so 60 gives "-0100" and -330 gives "+0500". A bias under one
  // hour gives "".
  int hours = biasMinutes / 60;  // truncated toward zero: half hours are dropped
  if (hours == 0) return {};
  std::string digits = PadLeft(std::to_string(hours > 0 ? hours : -hours), '0', 2);
  return (hours > 0 ? "-" : "+") + digits + "00";
}

std::string TimeZoneOffset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return {};
  // tm_gmtoff is seconds east of UTC, so UTC+2 gives a bias of -120 and "+0200".
  return TimeZoneOffsetForBias(static_cast<int>(-local.tm_gmtoff / 60));
}

void BareAddress(std::string& addr, std::string& user, std::string& domain) {
  // With an '@', user and domain are appended to, so they must come in empty. "<u@h>" leaves addr
  // "u@h", user "u" and domain "h".
  size_t at = addr.find('@');
  if (at == std::string::npos) {
    // With no '@', blank text clears all three. Other text becomes the user and addr stays as it
    // is.
    if (addr.find_first_not_of(" \t\r\n") == std::string::npos) {
      addr.clear();
      user.clear();
      domain.clear();
    } else {
      user = addr;
    }
    return;
  }
  // A leading '@' clears addr only.
  if (at == 0) {
    addr.clear();
    return;
  }
  // Every '<' before the '@' and every '>' after it is dropped, wherever it stands.
  for (size_t i = 0; i < at; ++i)
    if (addr[i] != '<') user += addr[i];
  for (size_t i = at + 1; i < addr.size(); ++i)
    if (addr[i] != '>') domain += addr[i];
  addr = user + "@" + domain;
}

}  // namespace qp
