// An owned list of mail messages.
#include "mail/MessageList.h"

namespace qp {

// Goes through Clear, so the messages are freed last to first rather than in the vector's own
// destruction order.
TmsMessageList::~TmsMessageList() { Clear(); }

TmsMessage& TmsMessageList::Items(int Index) {
  // Negative indexes are rejected first, so the size_t cast below never wraps; -1 throws.
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return *items_[static_cast<std::size_t>(Index)];
}

const TmsMessage& TmsMessageList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return *items_[static_cast<std::size_t>(Index)];
}

int TmsMessageList::Add(std::unique_ptr<TmsMessage> Message) {
  items_.push_back(std::move(Message));
  // The new message is last, so the first Add returns 0.
  return Count() - 1;
}

void TmsMessageList::Clear() {
  while (!items_.empty()) items_.pop_back();
}

}  // namespace qp
