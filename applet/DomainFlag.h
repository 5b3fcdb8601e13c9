// The MX flag of the default domain in domain.dbf, which the settings
// window shows and switches at once.
#pragma once

#include <string>

namespace qp {

// Whether domain's record has ISMX 1.  A domain without a record gets one
// (ISMX 0).  Table failures raise ECBTableError.
bool LoadDomainIsMX(const std::string& dataPath, const std::string& domain);

// Sets ISMX of domain's record (appended when missing) to 1 or 0.
void SetDomainIsMX(const std::string& dataPath, const std::string& domain, bool isMX);

}  // namespace qp
