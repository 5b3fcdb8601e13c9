// Registry access under HKEY_LOCAL_MACHINE "\SOFTWARE\TARVEL\QEL".  Each call
// opens the key with full access (creating it when missing), does its one
// read or write and closes it; writes are on disk when they return.  When
// the key cannot be opened (insufficient rights) a string read gives "", an
// integer read its default, and a write raises ERegistryException.  A
// missing string value reads as "" as well, whatever default was given.
#include "base/RegistryAccess.h"

#include "platform/Registry.h"

namespace qp {

namespace {

using namespace qp::platform;

long openKey(const std::string& keyPath, RegKey& key) {
  return RegKey::create(Hive::LocalMachine, keyPath, KEY_ALL_ACCESS, key);
}

[[noreturn]] void raise(const std::string& what, const std::string& name, long code) {
  throw ERegistryException("Failed to " + what + " registry value '" + name + "': " +
                               registryErrorText(code),
                           code);
}

void writeString(const std::string& keyPath, const std::string& name, const std::string& value) {
  RegKey key;
  long rc = openKey(keyPath, key);
  if (rc == ERROR_SUCCESS) rc = key.setString(name, value, REG_SZ);
  if (rc != ERROR_SUCCESS) raise("write", name, rc);
}

std::string readString(const std::string& keyPath, const std::string& name, const std::string& def) {
  std::string result = def;
  RegKey key;
  if (openKey(keyPath, key) != ERROR_SUCCESS) return {};
  std::string text;
  long rc = key.queryString(name, text);
  if (rc == ERROR_SUCCESS) result = text;
  else if (rc == ERROR_FILE_NOT_FOUND) result.clear();
  return result;
}

}  // namespace

void RegWriteString(const std::string& section, const std::string& name, const std::string& value) {
  writeString(kSettingsKey, name, value);
}

void RegWriteInteger(const std::string& section, const std::string& name, int value) {
  RegKey key;
  long rc = openKey(kSettingsKey, key);
  if (rc == ERROR_SUCCESS) rc = key.setDword(name, static_cast<std::uint32_t>(value));
  if (rc != ERROR_SUCCESS) raise("write", name, rc);
}

int RegReadInteger(const std::string& section, const std::string& name, int def) {
  RegKey key;
  if (openKey(kSettingsKey, key) != ERROR_SUCCESS) return def;
  std::uint32_t number = 0;
  long rc = key.queryDword(name, number);
  if (rc == ERROR_SUCCESS) return static_cast<int>(number);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_UNSUPPORTED_TYPE) return def;
  raise("read", name, rc);
}

void RegReadString(const std::string& section, const std::string& name, const std::string& def,
                   std::string& result) {
  result = readString(kSettingsKey, name, def);
}

std::string RegReadString(const std::string& section, const std::string& name, const std::string& def) {
  return readString(kSettingsKey, name, def);
}

void RegWriteStringAt(const std::string& keyPath, const std::string& name, const std::string& value) {
  writeString(keyPath, name, value);
}

std::string RegReadStringAt(const std::string& keyPath, const std::string& name, const std::string& def) {
  return readString(keyPath, name, def);
}

void RegDeleteValueAt(const std::string& keyPath, const std::string& name) {
  RegKey key;
  long rc = RegKey::open(Hive::LocalMachine, keyPath, KEY_ALL_ACCESS, key);
  if (rc == ERROR_FILE_NOT_FOUND) return;
  if (rc == ERROR_SUCCESS) rc = key.deleteValue(name);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) raise("delete", name, rc);
}

}  // namespace qp
