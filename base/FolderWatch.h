// TFolderWatch: tells whether anything in a folder may have changed since
// it was last asked, so that a caller can keep what it read of the folder's
// files (a setting, an open file's name) without a stat at every use.  It
// rests on inotify, one descriptor for all the folders it watches: a look
// costs one read that finds nothing when nothing happened, however many
// folders there are.  A folder that cannot be watched (missing, removed,
// replaced, or no watch to be had) always reads as changed, and its watch
// is tried again at the next look.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "platform/UniqueFd.h"

namespace qp {

class TFolderWatch {
 public:
  struct Folder {
    std::filesystem::path path;
    // Changes of the files' contents and attributes count too, not only
    // files made, deleted or renamed.
    bool contents = false;
  };

  // Watches the folders, numbered in their order.
  explicit TFolderWatch(std::vector<Folder> folders);
  // Watches one folder.
  TFolderWatch(std::filesystem::path folder, bool contents);

  // Reads what happened in all the folders since the last look.
  void Look();
  // Whether folder Index may have changed before the last look and since
  // it was last told; telling it clears it.  Before the first look, and
  // while the folder cannot be watched, it reads as changed.
  bool Take(std::size_t Index);
  // Look, then Take(0): the question of a watch of one folder.
  bool Changed();
  // Whether folder Index is being watched now.
  bool Watching(std::size_t Index = 0) const;

 private:
  struct Watched {
    Folder folder;
    int wd = -1;
    bool changed = true;
  };

  void readEvents();
  void loseAll();

  std::vector<Watched> folders_;
  platform::UniqueFd fd_;
};

}  // namespace qp
