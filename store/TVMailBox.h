// TTVMailBox: a mailbox object whose New message is the one a server fills
// and stores.  The mailbox marks New as a new message (only such a message
// is stored) with its alert set; InBox and Outbox own their messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/TVMsg.h"

namespace qp {

class TTVMailBox {
 public:
  TTVMailBox();
  ~TTVMailBox();
  TTVMailBox(const TTVMailBox&) = delete;
  TTVMailBox& operator=(const TTVMailBox&) = delete;

  TTVMsg& New() { return *new_; }

  unsigned char Filter = 0;
  int Count() const { return static_cast<int>(InBox.size()); }
  int CurSel = 0;
  std::string FolderFilter, UserLogin, UserPass, UserName;

  std::vector<std::unique_ptr<TTVMsg>> InBox;
  std::vector<std::unique_ptr<TTVMsg>> Outbox;

 private:
  std::unique_ptr<TTVMsg> new_;
  std::vector<std::string> folders_;
  std::vector<std::string> filters_;
};

}  // namespace qp
