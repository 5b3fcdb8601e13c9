// TLogTail: the last lines of a growing log file, kept up to date by
// reading only what was appended since the last look.
//
// The first look at a file reads back from its end just far enough for the
// lines kept, so a day's log of any size costs no more than its tail; each
// later look reads the bytes written since.  A line still being written
// (no line end yet) waits for its end.  Another file under the same name
// (the next day's, or one cut short) starts the tail afresh.
#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <string>

namespace qp {

class TLogTail {
 public:
  explicit TLogTail(std::size_t keep = 200) : keep_(keep) {}

  // Follows path: true when the kept lines changed.  A missing file
  // changes nothing.  Raises std::system_error when the file cannot be read.
  bool Refresh(const std::filesystem::path& path);

  // The kept lines, oldest first, without their line ends.
  const std::deque<std::string>& Lines() const { return lines_; }

 private:
  void restart(const std::filesystem::path& path, dev_t device, ino_t inode);
  off_t tailStart(int fd, off_t size) const;
  // Adds the whole lines of bytes; returns how many there were.
  std::size_t take(std::string_view bytes);

  std::size_t keep_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
  bool fresh_ = true;     // nothing read from this file yet
  std::string partial_;   // the last line, while it has no line end
  std::deque<std::string> lines_;
};

}  // namespace qp
