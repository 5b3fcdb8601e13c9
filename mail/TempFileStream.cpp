// Temporary file stream that removes its file when freed.
#include "mail/TempFileStream.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "mail/MailErrors.h"

namespace qp {

namespace {

// Uses the non-throwing form of temp_directory_path; if it fails, "/tmp" is used instead.
std::string TempDirectory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (error) dir = "/tmp";
  return dir.string();
}

// Makes a new unique empty file "<dir>/msXXXXXX.tmp" and returns its name.
std::string MakeTempFile() {
  const std::string pattern = (std::filesystem::path(TempDirectory()) / "msXXXXXX.tmp").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The 4 keeps the ".tmp" suffix fixed while the six X's are replaced; the file is created and
  // opened atomically, so the name can't collide.
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) throw EFCreateError(pattern, std::strerror(errno));
  ::close(fd);
  return std::string(name.data());
}

}  // namespace

TTempFileStream::TTempFileStream() : fileName_(MakeTempFile()) {
  // The stream reopens the empty file by name for both reading and writing.
  open(fileName_, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  if (!is_open()) {
    // errno is read before remove, which may change it.
    const std::string reason = std::strerror(errno);
    std::remove(fileName_.c_str());
    throw EFCreateError(fileName_, reason);
  }
}

TTempFileStream::~TTempFileStream() {
  // The file is closed before its name is removed.
  close();
  std::remove(fileName_.c_str());
}

}  // namespace qp
