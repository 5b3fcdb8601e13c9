// TmsMessageList: an ordered list that owns mail messages.
#pragma once

#include <memory>
#include <vector>

#include "mail/Message.h"

namespace qp {

class TmsMessageList {
 public:
  TmsMessageList() = default;
  ~TmsMessageList();
  TmsMessageList(const TmsMessageList&) = delete;
  TmsMessageList& operator=(const TmsMessageList&) = delete;

  // The message at Index; EListError when Index is outside the list.
  TmsMessage& Items(int Index);
  const TmsMessage& Items(int Index) const;
  TmsMessage& operator[](int Index) { return Items(Index); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Appends Message (the list takes it over); returns its index.
  int Add(std::unique_ptr<TmsMessage> Message);
  // Frees the messages, last to first.
  void Clear();

 private:
  std::vector<std::unique_ptr<TmsMessage>> items_;
};

}  // namespace qp
