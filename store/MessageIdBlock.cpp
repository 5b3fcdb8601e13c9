// Blocks of message identifiers from CS_IDS.DBF.
#include "store/MessageIdBlock.h"

#include "base/IdCounters.h"
#include "store/StoreLayout.h"

namespace qp {

int TMessageIdBlock::Next(const std::string& dataPath) {
  std::lock_guard guard(lock_);
  // A different data path discards the rest of the block taken from the earlier store.
  if (dataPath != dataPath_) {
    dataPath_ = dataPath;
    next_ = end_ = 0;
  }
  if (next_ >= end_) {
    int first = ReserveCounterIDs(dataPath, kMessagesCounter, blockSize_);
    if (first <= 0) return 0;
    next_ = first;
    // Block size 10 and first 101 give identifiers 101 to 110, with end_ 111.
    end_ = first + blockSize_;
  }
  return next_++;
}

}  // namespace qp
