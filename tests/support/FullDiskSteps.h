// What the full-disk tests of the writing roads share: a guard that gives
// the room back however a step ends, and the working files a road must
// not leave behind in the data folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FullDisk.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

// Makes the disk full from the n-th disk call on (0: counts only) for its
// lifetime.
class FullDiskFrom {
 public:
  explicit FullDiskFrom(long n) { platform::ArmFullDisk(n); }
  ~FullDiskFrom() { platform::DisarmFullDisk(); }
  FullDiskFrom(const FullDiskFrom&) = delete;
  FullDiskFrom& operator=(const FullDiskFrom&) = delete;
  long calls() const { return platform::FullDiskCalls(); }
};

// A tmpfs of the test's own as the folder of the temporary folders made
// during its lifetime (machine roots and data folders): the many syncs of
// a road stepped through cost nothing there.
class TempFoldersInMemory {
 public:
  TempFoldersInMemory() : disk_(folder_.path(), 256u << 20) {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~TempFoldersInMemory() {
    if (previous_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", previous_.c_str(), 1);
  }
  TempFoldersInMemory(const TempFoldersInMemory&) = delete;
  TempFoldersInMemory& operator=(const TempFoldersInMemory&) = delete;

 private:
  TempDir folder_;
  SmallFileSystem disk_;
  std::string previous_;
};

// The files under folder (at any depth) that only a write under way has:
// hidden copies, temporary and new files, the POP3 server's rebuilt
// files before their rename, a pack's files.
inline std::vector<std::string> WorkingFilesIn(const std::filesystem::path& folder) {
  static const char* const kMarks[] = {".tmp", ".new", ".copy", ".qptmp", ".qppack", ".composed", ".pop"};
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    bool working = name.front() == '.';
    for (const char* mark : kMarks) working = working || name.find(mark) != std::string::npos;
    if (working) found.push_back(it->path().lexically_relative(folder).string());
  }
  return found;
}

}  // namespace qp::test
