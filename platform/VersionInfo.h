// The program's version resource: its file version text comes from the
// build (the QP_VERSION_TEXT definition), as the resource compiler once put
// it into the program file.
#pragma once

#include <string>

namespace qp::platform {

// The file version text, empty when the build gave none.
std::string fileVersionText();

}  // namespace qp::platform
