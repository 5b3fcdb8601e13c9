// Buffer, path and text helpers of the engines.
#include "comm/core/BaseRoutines.h"

#include <sys/stat.h>

#include <algorithm>

namespace qp::comm {

namespace {
// Length limit of a short string, used by SubstringZ and ShortToZ.
constexpr std::size_t kShortStringMax = 255;
}

void InvertBuffer(void* buffer, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
}

std::string FileNameOfPathZ(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SubstringZ(const std::string& text, std::size_t position, std::size_t count) {
  if (position >= text.size()) return {};
  // A position at or past the end gives empty text; otherwise substr stops at the text's end, so
  // "abcdef" from 4 with count 10 gives "ef".
  return text.substr(position, std::min(count, kShortStringMax));
}

std::string WithBackslashZ(const std::string& path) {
  // An empty path stays empty instead of becoming "/".
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

bool FileExistsZ(const std::string& path) {
  struct stat info {};
  // False when stat fails or when the path is not a regular file, such as a directory.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ShortToZ(const std::string& text) { return text.substr(0, kShortStringMax); }

bool ParseWordZ(const std::string& text, std::uint16_t& value) {
  if (text.empty()) return false;
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so number stays below 655360 and cannot wrap; "65536" fails on
    // its last digit and value is left unchanged.
    if (number > 0xFFFF) return false;
  }
  value = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace qp::comm
