// The store sweep as the first step of the start sequence.
#include "server/ServerControl.h"
#include "store/StoreSweeper.h"

namespace qp {
namespace {
const ServerRegistration registration{ServerId::Sweeper, "Sweeper", &RunStoreSweeper, nullptr};
}  // namespace
}  // namespace qp
