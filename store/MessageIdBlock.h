// Message identifiers for the SMTP server, taken from the "Messages"
// counter of CS_IDS.DBF a block at a time.
//
// Each take of the counter holds its record lock through a durable flush,
// so taking one identifier per message would make every session in the
// process wait in line for the disk.  The server instead moves the counter
// on by a whole block under one lock and hands the block's identifiers out
// one by one.  The counter is on disk before any identifier of the block is
// used, so no identifier is ever handed out twice, by this process or any
// other; what is left of a block when the process ends is never used.
#pragma once

#include <mutex>
#include <string>

#include "base/IdCounters.h"

namespace qp {

class TMessageIdBlock {
 public:
  explicit TMessageIdBlock(int blockSize) : blockSize_(blockSize) {}
  // The next identifier for a message stored under dataPath; 0 when the
  // counter cannot be taken.
  int Next(const std::string& dataPath);

 private:
  std::mutex lock_;
  std::string dataPath_;
  int next_ = 0;
  int end_ = 0;  // one past the last identifier of the block
  const int blockSize_;
};

}  // namespace qp
