// One settings value as the registry holds it, read without changing the
// registry: the key is opened, never created, so that looking at the
// settings leaves the registry file as it was.  The state tells a missing
// value from one that could not be read; the settings window never writes
// back a value whose read failed.
#pragma once

#include <cstdint>
#include <string>

namespace qp {

struct StoredValue {
  enum class State { Absent, Present, Failed };
  State state = State::Absent;
  std::uint32_t type = 0;  // the registry type of a present value
  std::string text;        // REG_SZ / REG_EXPAND_SZ, up to the first NUL
  std::uint32_t number = 0;  // REG_DWORD

  bool isString() const;
  bool isNumber() const;
};

// The value name under the settings key (name matched without letter case).
StoredValue ReadStoredValue(const std::string& name);

// Removes a value of the settings key; a missing one is no error.
void DeleteStoredValue(const std::string& name);

}  // namespace qp
