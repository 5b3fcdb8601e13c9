// Mail rules.  Not in this build yet: no rule is read or applied, so every
// message is stored as it came.
#include "server/MailRules.h"

#include "server/TVMsg.h"

namespace qp {

void ApplyMailRules(TTVMsg& /*message*/) {
  // No rule engine yet: nothing applies.
}

void TTVMsg::RunRules() { ApplyMailRules(*this); }

}  // namespace qp
