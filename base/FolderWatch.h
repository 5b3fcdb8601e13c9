// TFolderWatch: tells whether anything in one folder may have changed since
// it was last asked, so that a caller can keep what it read of the folder's
// files (a setting, an open file's name) without a stat at every use.  It
// rests on inotify: asking costs one read that finds nothing when nothing
// happened.  A folder that cannot be watched (missing, removed, replaced,
// or no watch to be had) always reads as changed, and the watch is tried
// again at the next question.
#pragma once

#include <filesystem>

#include "platform/UniqueFd.h"

namespace qp {

class TFolderWatch {
 public:
  // contents: changes of the files' contents and attributes count too, not
  // only files made, deleted or renamed.
  TFolderWatch(std::filesystem::path folder, bool contents);

  // True when the folder's files may have changed since the last call (the
  // first call, and every call while the folder cannot be watched, say so).
  bool Changed();
  // Whether the folder is being watched now.
  bool Watching() const { return fd_.valid(); }

 private:
  bool start();

  std::filesystem::path folder_;
  bool contents_;
  platform::UniqueFd fd_;
  bool restarted_ = false;
};

}  // namespace qp
