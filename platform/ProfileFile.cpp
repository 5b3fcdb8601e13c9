// Profile files: the parser, the editor that keeps every untouched line as
// it was, the name resolution and the Windows-style profile functions.
#include "platform/ProfileFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

namespace qp::platform {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) { return TrimAscii(text); }

// A value as the profile functions hand it out: trimmed, and without a pair
// of matching quotes around it.
std::string cleanValue(std::string_view raw) {
  // Blanks are removed before the quotes are checked, so `  "a b"  ` becomes a b and the blank
  // inside the quotes stays.
  std::string_view value = trim(raw);
  // Only a matching pair is stripped: "abc' and a lone " are kept as they are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Only ';' marks a comment, so a line starting with '#' is read as an entry.
bool isComment(std::string_view trimmed) { return !trimmed.empty() && trimmed[0] == ';'; }

// A section header "[name]": the name between "[" and the last "]".
std::optional<std::string> headerName(std::string_view trimmed) {
  if (trimmed.empty() || trimmed[0] != '[') return std::nullopt;
  // The last ']' closes the name, so "[a]b]" names a]b. A line "[abc" has no ']', is not a header,
  // and is read as an entry whose key is [abc.
  const size_t close = trimmed.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The name is trimmed, so "[ Modem ]" names Modem, and "[]" is a header with an empty name.
  return std::string(trim(trimmed.substr(1, close - 1)));
}

// The writer refuses any name or value that holds CR or LF, because either one would split the
// line it is stored on.
bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// --- resolution ------------------------------------------------------------

fs::path resolveProfilePath(const std::string& fileName) {
  // Backslashes become slashes first, so "sub\a.ini" names a.ini in the folder sub.
  std::string name = fileName;
  std::replace(name.begin(), name.end(), '\\', '/');
  fs::path path(name);
  // Looking a file up makes no folder; a write makes the one it needs.
  if (!path.is_absolute()) path = windowsDirectoryPath() / path;
  const fs::path folder = path.parent_path();
  const std::string leaf = path.filename().string();
  std::error_code ec;
  // An exact hit wins, even when other spellings of the name also exist.
  if (fs::exists(path, ec)) return path;
  std::vector<std::string> matches;
  // A missing or unreadable folder sets ec, so the loop does not run and the name comes back as
  // given, ready for a write to create it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (AsciiIEquals(it->path().filename().string(), leaf))
      matches.push_back(it->path().filename().string());
  if (matches.empty()) return path;
  // Several spellings may match, and sorting fixes the pick by byte order, so "QK.INI" is taken
  // before "qk.ini".
  std::sort(matches.begin(), matches.end());
  return folder / matches.front();
}

// --- parsing and editing ---------------------------------------------------

ProfileFile ProfileFile::parse(std::string_view text) {
  ProfileFile file;
  // Only the first line decides the line ending: a CR before the first LF makes every line be
  // written back with CRLF.
  if (const size_t lf = text.find('\n'); lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r')
    file.newline_ = "\r\n";
  // The headerless first section holds the lines before any header. It also keeps sections_ from
  // ever being empty, which setValue relies on when it reads sections_.back().
  file.sections_.push_back(Section{});
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A final LF ends the loop without adding an empty line, and text() puts a line ending after
    // every line, so such a file round-trips; a file without a final LF gains one.
    pos = end + 1;
    const std::string_view trimmed = trim(raw);
    if (auto name = headerName(trimmed)) {
      // The header line is the first of its section's lines, so removing the section removes the
      // header too. raw keeps its original blanks for the rewrite.
      file.sections_.push_back(Section{*name, true, {Line{std::string(raw), {}, false}}});
      continue;
    }
    Line line{std::string(raw), {}, false};
    if (!trimmed.empty() && !isComment(trimmed)) {
      line.entry = true;
      // The key is the text before the first '='. A line without '=' is still an entry whose key
      // is the whole trimmed text: "Flag" gives key Flag with an empty value.
      line.key = std::string(trim(trimmed.substr(0, trimmed.find('='))));
    }
    file.sections_.back().lines.push_back(std::move(line));
  }
  return file;
}

ProfileFile ProfileFile::load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file parses as empty text: one headerless section with no lines, whose
  // text() is empty.
  if (!in) return parse({});
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// Returns the first header section whose trimmed name matches, and the headerless first section
// never matches. The pointer points into sections_, so it goes stale once a section is added or
// removed.
ProfileFile::Section* ProfileFile::findSection(std::string_view name) {
  const std::string_view wanted = trim(name);
  for (auto& section : sections_)
    if (section.header && AsciiIEquals(section.name, wanted)) return &section;
  return nullptr;
}

const ProfileFile::Section* ProfileFile::findSection(std::string_view name) const {
  // Reuses the non-const search, which changes nothing.
  return const_cast<ProfileFile*>(this)->findSection(name);
}

// Only entry lines count and the first match wins, so a later duplicate key stays hidden until the
// first one is removed.
const ProfileFile::Line* ProfileFile::findLine(const Section& section, std::string_view key) {
  const std::string_view wanted = trim(key);
  for (const auto& line : section.lines)
    if (line.entry && AsciiIEquals(line.key, wanted)) return &line;
  return nullptr;
}

std::optional<std::string> ProfileFile::value(std::string_view section, std::string_view key) const {
  const Section* found = findSection(section);
  if (found == nullptr) return std::nullopt;
  const Line* line = findLine(*found, key);
  if (line == nullptr) return std::nullopt;
  const size_t equals = line->text.find('=');
  // An entry without '=' reads as an empty value, not as missing, so GetPrivateProfileStringA
  // hands out an empty string rather than its default.
  if (equals == std::string::npos) return std::string();
  // Everything after the first '=' is the value, so "a=b=c" reads as b=c.
  return cleanValue(std::string_view(line->text).substr(equals + 1));
}

bool ProfileFile::hasSection(std::string_view section) const {
  return findSection(section) != nullptr;
}

// Lists every header in file order, so a section that appears twice in the file is listed twice.
std::vector<std::string> ProfileFile::sectionNames() const {
  std::vector<std::string> names;
  for (const auto& section : sections_)
    if (section.header) names.push_back(section.name);
  return names;
}

std::vector<std::string> ProfileFile::keyNames(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* found = findSection(section))
    for (const auto& line : found->lines)
      if (line.entry) names.push_back(line.key);
  return names;
}

void ProfileFile::setValue(std::string_view section, std::string_view key, std::string_view value) {
  Section* target = findSection(section);
  if (target == nullptr) {
    // A new section follows the last one after a blank line.
    Section& last = sections_.back();
    // No blank line is added when the last line is already blank or the file has no lines, so a
    // new file starts with its header.
    if (!last.lines.empty() && !trim(last.lines.back().text).empty())
      last.lines.push_back(Line{});
    const std::string name(trim(section));
    sections_.push_back(Section{name, true, {Line{"[" + name + "]", {}, false}}});
    target = &sections_.back();
  }
  if (Line* line = const_cast<Line*>(findLine(*target, key))) {
    // The line is rebuilt from its stored key, keeping that key's spelling, with no blanks around
    // '=' and the value exactly as given; anything else on the old line is dropped.
    line->text = line->key + "=" + std::string(value);
    return;
  }
  // A new key goes after the section's last non-blank line.
  auto at = target->lines.end();
  while (at != target->lines.begin() + 1 && trim(std::prev(at)->text).empty()) --at;
  const std::string name(trim(key));
  // at was moved back over trailing blank lines but never onto the header at index 0. The key
  // therefore lands before the blank line that separates sections: [S], a=1, blank becomes [S],
  // a=1, b=2, blank.
  target->lines.insert(at, Line{name + "=" + std::string(value), name, true});
}

void ProfileFile::removeKey(std::string_view section, std::string_view key) {
  Section* target = findSection(section);
  if (target == nullptr) return;
  const Line* line = findLine(*target, key);
  if (line == nullptr) return;
  // The index is the pointer's distance from the start of the line vector. Only the first matching
  // line is removed.
  target->lines.erase(target->lines.begin() + (line - target->lines.data()));
}

void ProfileFile::removeSection(std::string_view section) {
  const Section* target = findSection(section);
  if (target == nullptr) return;
  // Removes the first section of that name, with its header and all its lines; a later section of
  // the same name then becomes visible.
  sections_.erase(sections_.begin() + (target - sections_.data()));
}

// Every line, the last one included, is followed by the file's line ending.
std::string ProfileFile::text() const {
  std::string out;
  for (const auto& section : sections_)
    for (const auto& line : section.lines) out += line.text + newline_;
  return out;
}

// --- the profile functions -------------------------------------------------

namespace {

// Holds an exclusive lock on a folder (flock on its descriptor) so that one
// read-change-write of a file in it runs at a time, across processes.
class FolderLock {
 public:
  // The folder is locked, not the file, because each write replaces the file as a whole. flock is
  // retried after signals; any other failure closes the descriptor and throws.
  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + folder.string());
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "lock " + folder.string());
      }
  }
  // Closing the descriptor drops the flock.
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// An existing file keeps its permission bits, including the set-id and sticky bits; a missing file
// gets fallback.
mode_t fileModeOr(const fs::path& path, mode_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

// Copies a zero-separated list ending in a second zero, cut to fit.
unsigned copyList(const std::vector<std::string>& names, char* buffer, unsigned size) {
  // Fewer than two bytes cannot hold a name plus the closing zero. A one-byte buffer gets a lone
  // zero, a zero-byte buffer gets nothing, and 0 is returned.
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  unsigned used = 0;
  for (const auto& name : names) {
    // A name fits only if its zero still leaves the last byte for the closing zero. With names ab
    // and cd and size 5, ab fills bytes 0 to 2; cd does not fit, bytes 3 and 4 become zero, and 3
    // is returned.
    if (used + name.size() + 1 > size - 1) {
      const unsigned room = size - 1 - used;
      std::memcpy(buffer + used, name.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + used, name.data(), name.size());
    used += static_cast<unsigned>(name.size());
    buffer[used++] = '\0';
  }
  // An empty list with room writes a single zero and returns 0.
  buffer[used] = '\0';
  return used;
}

unsigned copyValue(const std::string& value, char* buffer, unsigned size) {
  if (size == 0) return 0;
  // The value is cut to leave room for the zero: hello with size 4 stores hel and returns 3.
  const unsigned count = std::min<unsigned>(static_cast<unsigned>(value.size()), size - 1);
  std::memcpy(buffer, value.data(), count);
  buffer[count] = '\0';
  return count;
}

// Leading blanks, an optional sign, then the decimal digits that follow.
unsigned parseProfileInt(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<unsigned>(c - '0');
  }
  // Digits stop at the first non-digit, so 12abc gives 12 while abc and 0x10 give 0. Unsigned
  // arithmetic wraps, so -5 returns 4294967291, which an int caller reads back as -5.
  return negative ? 0u - value : value;
}

}  // namespace

unsigned GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, unsigned size, const char* fileName) {
  // Without a buffer or a file name, nothing is written and 0 is returned.
  if (buffer == nullptr || fileName == nullptr) return 0;
  const ProfileFile file = ProfileFile::load(resolveProfilePath(fileName));
  // A null section lists the section names whatever key is; a null key lists that section's keys.
  if (section == nullptr) return copyList(file.sectionNames(), buffer, size);
  if (key == nullptr) return copyList(file.keyNames(section), buffer, size);
  // A key found with an empty value yields an empty string, not the default.
  if (auto value = file.value(section, key)) return copyValue(*value, buffer, size);
  return copyValue(std::string(TrimAsciiRight(defaultValue ? defaultValue : "")), buffer, size);
}

unsigned GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                               const char* fileName) {
  if (section == nullptr || key == nullptr || fileName == nullptr)
    return static_cast<unsigned>(defaultValue);
  const auto value = ProfileFile::load(resolveProfilePath(fileName)).value(section, key);
  // An empty value returns the default, but a value with no leading digits returns 0. The default
  // passes through unsigned, so -1 comes back as 4294967295.
  if (!value || value->empty()) return static_cast<unsigned>(defaultValue);
  return parseProfileInt(*value);
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName) {
  // Names and values are checked before the file is touched, and every refusal fails with EINVAL.
  if (section == nullptr || fileName == nullptr || trim(section).empty() ||
      holdsLineBreak(section) || std::strchr(section, ']') != nullptr ||
      (key != nullptr && (trim(key).empty() || holdsLineBreak(key) ||
                          std::strchr(key, '=') != nullptr || key[0] == '[' || key[0] == ';')) ||
      (value != nullptr && holdsLineBreak(value))) {
    errno = EINVAL;
    return false;
  }
  const fs::path path = resolveProfilePath(fileName);
  try {
    // The windows folder is made by the first write into it; any other
    // folder must exist.
    if (path.parent_path() == windowsDirectoryPath()) windowsDirectory();
    // The lock spans load, change and write, so a second writer waits and then loads this writer's
    // result. If the folder is missing, the lock throws, and the catch below handles it.
    FolderLock lock(path.parent_path());
    ProfileFile file = ProfileFile::load(path);
    // A null key removes the section and a null value removes the key. Both also run on a missing
    // file, which is then written as an empty file.
    if (key == nullptr)
      file.removeSection(section);
    else if (value == nullptr)
      file.removeKey(section, key);
    else
      file.setValue(section, key, value);
    // The old file's mode is kept, and a new file gets 0644.
    qp::WriteFileAtomically(path.string(), file.text(), fileModeOr(path, 0644));
    return true;
  } catch (const std::system_error& e) {
    OutputDebugString(("profile write to " + path.string() + " failed: " + e.what() + "\n").c_str());
    errno = e.code().value();
    return false;
  }
}

// Unlike GetPrivateProfileStringA, the value is not cut to a buffer size; a missing key gives the
// default with its trailing blanks removed.
std::string readProfileString(const std::string& section, const std::string& key,
                              const std::string& defaultValue, const std::string& fileName) {
  return ProfileFile::load(resolveProfilePath(fileName))
      .value(section, key)
      .value_or(std::string(TrimAsciiRight(defaultValue)));
}

std::vector<std::string> readProfileKeyNames(const std::string& section,
                                             const std::string& fileName) {
  return ProfileFile::load(resolveProfilePath(fileName)).keyNames(section);
}

}  // namespace qp::platform
