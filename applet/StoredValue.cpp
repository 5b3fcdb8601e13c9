// Reads settings values through the registry layer directly: the base
// library's readers answer a default for a missing value and for a failed
// read alike, and create the key when it is missing.
#include "applet/StoredValue.h"

#include "base/RegistryAccess.h"
#include "platform/Registry.h"

namespace qp {

using namespace qp::platform;

bool StoredValue::isString() const {
  return state == State::Present && (type == REG_SZ || type == REG_EXPAND_SZ);
}

bool StoredValue::isNumber() const { return state == State::Present && type == REG_DWORD; }

StoredValue ReadStoredValue(const std::string& name) {
  StoredValue stored;
  RegKey key;
  long rc = RegKey::open(Hive::LocalMachine, kSettingsKey, KEY_READ, key);
  if (rc == ERROR_FILE_NOT_FOUND) return stored;
  RegValue value;
  if (rc == ERROR_SUCCESS) rc = key.queryValue(name, value);
  if (rc == ERROR_FILE_NOT_FOUND) return stored;
  if (rc != ERROR_SUCCESS) {
    stored.state = StoredValue::State::Failed;
    return stored;
  }
  stored.state = StoredValue::State::Present;
  stored.type = value.type;
  stored.number = value.number;
  stored.text = value.text.substr(0, value.text.find('\0'));
  return stored;
}

void DeleteStoredValue(const std::string& name) { RegDeleteValueAt(kSettingsKey, name); }

}  // namespace qp
