// Layout helpers of the table files (see TableFormat.h).
#include "platform/qelsrvdb/TableFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/FullDisk.h"
#include "platform/qelsrvdb/FileIo.h"

namespace qp::platform::qelsrvdb {

// Two 32-bit random draws are mixed with the current time. A zero result becomes 1, so 0 is never
// returned.
uint64_t newStamp() {
  std::random_device rd;
  uint64_t s = (uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(std::time(nullptr));
  return s ? s : 1;
}

std::string packMarkerPath(const std::string& path) { return path + ".qppack"; }
std::string tempPath(const std::string& path) { return path + ".qptmp"; }

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The directory part of the path. For example, "a.dbf" gives ".", "/a.dbf" gives "/" and
// "/x/a.dbf" gives "/x".
void syncDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) DiskFsync(d.get());
}

void putDate(unsigned char* p) {
  std::time_t t = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  // The year is stored as years since 1900, modulo 256. The month is stored 1-12.
  p[0] = static_cast<unsigned char>(tm.tm_year % 256);
  p[1] = static_cast<unsigned char>(tm.tm_mon + 1);
  p[2] = static_cast<unsigned char>(tm.tm_mday);
}

// Each of these types holds a memo block pointer in the record.
bool isMemoType(char t) { return t == 'M' || t == 'G' || t == 'B'; }

// Spaces and NULs are skipped anywhere, and any other non-digit gives 0. For example, "       123"
// gives 123, and a blank field gives 0, meaning no memo.
uint32_t memoBlockOf(std::string_view field) {
  if (field.size() == 4) return getLe32(reinterpret_cast<const unsigned char*>(field.data()));
  uint32_t v = 0;
  bool any = false;
  for (char c : field) {
    if (c == ' ' || c == '\0') continue;
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    any = true;
  }
  return any ? v : 0;
}

// A 4-byte field gets the binary number. Otherwise the field is blanked and the number written
// right-aligned; with length 10 and block 8 the field is "         8".
void setMemoBlock(std::string& rec, const FieldDesc& f, uint32_t block) {
  char* p = rec.data() + f.offset;
  if (f.len == 4) {
    putLe32(reinterpret_cast<unsigned char*>(p), block);
    return;
  }
  std::memset(p, ' ', static_cast<size_t>(f.len));
  // Block 0 leaves the field blank.
  if (block == 0) return;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%*u", f.len, block);
  // A number too wide for the field leaves it blank.
  if (n == f.len) std::memcpy(p, buf, static_cast<size_t>(n));
}

// For example, "A_1" passes, while "_A", "1A" and names longer than max fail.
bool validName(const char* name, size_t max) {
  if (!name || !*name || std::strlen(name) > max) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (const char* p = name; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  }
  return true;
}

bool hasMemoFields(const std::vector<FieldDesc>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const FieldDesc& f) { return isMemoType(f.type); });
}

// Only the temp files that still exist are renamed, memo first. A switch that was cut off between
// the two renames is therefore finished by the next call.
void recoverPack(const std::string& path, const std::string& memoPath) {
  const std::string marker = packMarkerPath(path);
  if (fileExists(marker)) {
    if (!memoPath.empty() && fileExists(tempPath(memoPath)))
      DiskRename(tempPath(memoPath).c_str(), memoPath.c_str());
    if (fileExists(tempPath(path))) DiskRename(tempPath(path).c_str(), path.c_str());
    syncDirOf(path);
    ::unlink(marker.c_str());
  } else {
    ::unlink(tempPath(path).c_str());
    if (!memoPath.empty()) ::unlink(tempPath(memoPath).c_str());
  }
  syncDirOf(path);
}

}  // namespace qp::platform::qelsrvdb
