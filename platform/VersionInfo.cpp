// The file version text, given to the build as QP_VERSION_TEXT.
#include "platform/VersionInfo.h"

namespace qp::platform {

std::string fileVersionText() {
#ifdef QP_VERSION_TEXT
  return QP_VERSION_TEXT;
#else
  return {};
#endif
}

}  // namespace qp::platform
