// Mail rules.  Not in this build yet: no rule is read or applied, so every
// message is stored as it came.
#include "store/MailRules.h"

namespace qp {

void ApplyMailRules(TTVMsg& /*message*/) {
  // No rule engine yet: nothing applies.
}

}  // namespace qp
