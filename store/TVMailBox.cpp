// The mailbox object and its New message.
#include "store/TVMailBox.h"

namespace qp {

TTVMailBox::TTVMailBox() : new_(std::make_unique<TTVMsg>()) {
  new_->SetIsNew(true);
  new_->SetAlert(true);
}

TTVMailBox::~TTVMailBox() = default;

}  // namespace qp
