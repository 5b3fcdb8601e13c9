// Registry access for every setting of both programs.  All values sit
// directly under HKEY_LOCAL_MACHINE "\SOFTWARE\TARVEL\QEL"; the section label
// that callers pass ("Server", "ISP", "RAS", ...) selects nothing and is kept
// only because every caller names one.
//
// The key is opened with full access, created when missing.  When that
// fails (insufficient rights) string reads give "", integer reads their
// default and writes raise ERegistryException.
#pragma once

#include <string>

#include "base/Exception.h"

namespace qp {

// The key under HKEY_LOCAL_MACHINE that holds the settings.
inline constexpr const char* kSettingsKey = "SOFTWARE\\TARVEL\\QEL";

// A registry call failed; code is the layer's error code.
class ERegistryException : public Exception {
 public:
  ERegistryException(const std::string& message, long code) : Exception(message), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

// Writes value as REG_SZ; the write is on disk when the call returns.
void RegWriteString(const std::string& section, const std::string& name, const std::string& value);
// Writes value as REG_DWORD.
void RegWriteInteger(const std::string& section, const std::string& name, int value);
// The REG_DWORD value; def when it is missing, of another type, or the key
// cannot be opened.  Other failures raise ERegistryException.
int RegReadInteger(const std::string& section, const std::string& name, int def);
// result becomes def, then "" when the value is missing, its text (up to the
// first NUL) when it is REG_SZ or REG_EXPAND_SZ; a value of another type or
// a failed read leaves def.
void RegReadString(const std::string& section, const std::string& name, const std::string& def,
                   std::string& result);
std::string RegReadString(const std::string& section, const std::string& name,
                          const std::string& def = "");

// The same operations on another key of HKEY_LOCAL_MACHINE (the applet's
// run-at-start-up entry lives outside the settings key).
void RegWriteStringAt(const std::string& keyPath, const std::string& name, const std::string& value);
std::string RegReadStringAt(const std::string& keyPath, const std::string& name,
                            const std::string& def = "");
// Removes a value; a missing value or key is not an error.
void RegDeleteValueAt(const std::string& keyPath, const std::string& name);

}  // namespace qp
