// Names and places of the message and attachment files of the store.
#include "store/StoreFiles.h"

#include <system_error>

#include "platform/AsciiText.h"

namespace qp {

namespace fs = std::filesystem;

// The sign is kept out of the width: ZeroPadded(-5, 3) is "-005", and ZeroPadded(1234, 3) stays
// "1234".
std::string ZeroPadded(std::int64_t n, int width) {
  bool negative = n < 0;
  std::string digits = std::to_string(n);
  if (negative) digits.erase(0, 1);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

bool IsIdentifierText(std::string_view text) {
  // Eighteen digits always fit a signed 64-bit identifier, whose largest value has nineteen.
  constexpr std::size_t kMaxIdDigits = 18;
  if (text.empty() || text.size() > kMaxIdDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string MessageFileName(std::int64_t id) { return std::to_string(id); }

std::string AttachmentStoredName(std::int64_t id, int position) {
  return ZeroPadded(id, 8) + "." + ZeroPadded(position, 3);
}

namespace {

// dir/part, matched without regard to letter case against dir's entries.
fs::path ResolveOnePart(const fs::path& dir, const std::string& part) {
  // The exact spelling is tried first, so the directory is scanned only when it misses; the first
  // entry that matches wins, and an unreadable directory or no match gives the caller's spelling.
  fs::path exact = dir / part;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (AsciiIEquals(entry, part)) return it->path();
  }
  return exact;
}

}  // namespace

// Both "/" and "\" separate parts, and empty parts from doubled, leading or trailing separators
// are skipped. Each part is matched inside the folder as already resolved, so "smtpfiles/12" finds
// "SMTPFiles/12".
fs::path ResolveStorePath(const fs::path& dir, std::string_view name) {
  fs::path result = dir;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find_first_of("/\\", start);
    size_t end = slash == std::string_view::npos ? name.size() : slash;
    std::string part(name.substr(start, end - start));
    if (!part.empty()) result = ResolveOnePart(result, part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return result;
}

// The folder is resolved again on each call, which scans the data directory whenever the spelling
// differs from what is on disk.
fs::path SpoolDirectory(const fs::path& dataPath) {
  return ResolveStorePath(dataPath, kSpoolDirName);
}

fs::path AttachDirectory(const fs::path& dataPath) {
  return ResolveStorePath(dataPath, kAttachDirName);
}

fs::path MessageFilePath(const fs::path& dataPath, std::int64_t id) {
  return SpoolDirectory(dataPath) / MessageFileName(id);
}

fs::path AttachmentFilePath(const fs::path& dataPath,
                            std::string_view storedName) {
  return AttachDirectory(dataPath) / std::string(storedName);
}

}  // namespace qp
