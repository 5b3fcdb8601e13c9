// qpreg: the administrator's view of the registry hives.
//
//   qpreg get  KEY VALUE              prints the value's data
//   qpreg set  KEY VALUE TYPE DATA    TYPE is REG_SZ, REG_EXPAND_SZ or REG_DWORD
//   qpreg delete KEY VALUE
//   qpreg list KEY                    sub-keys ("[name]") and values (name, type, data)
//
// KEY begins with the hive (HKEY_LOCAL_MACHINE, HKLM, HKEY_CLASSES_ROOT or
// HKCR), e.g. "HKLM\SOFTWARE\TARVEL\QEL"; without a hive HKLM is meant.  The
// machine root is $QUILLPOST_ROOT.  Exit status 0 on success, else the
// Windows error code (capped at 255) with its text on standard error.
// "set" of a known setting with another type than the programs read it
// with still writes it, and warns on standard error that it will not be used.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/Registry.h"
#include "platform/SettingTypes.h"

using namespace qp::platform;

namespace {

void splitKey(const std::string& full, Hive& hive, std::string& path) {
  hive = Hive::LocalMachine;
  size_t sep = full.find('\\');
  std::string first = full.substr(0, sep);
  if (hiveFromName(first, hive)) {
    path = sep == std::string::npos ? "" : full.substr(sep + 1);
  } else {
    path = full;
  }
}

const char* typeName(std::uint32_t type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_DWORD: return "REG_DWORD";
    default: return "REG_NONE";
  }
}

std::string dataText(const RegValue& v) {
  return v.type == REG_DWORD ? std::to_string(v.number) : v.text;
}

int fail(long code) {
  std::cerr << "qpreg: " << registryErrorText(code) << " (" << code << ")\n";
  return code > 255 ? 255 : static_cast<int>(code);
}

// A known setting written with another type than it is read with: the
// server reads its default instead, so say it.
void warnOnType(const std::string& keyText, const std::string& name, std::uint32_t type) {
  if (!isSettingsKeyPath(keyText)) return;
  std::uint32_t readType = settingReadType(name);
  if (readType == REG_NONE || readType == type) return;
  if (readType == REG_SZ && type == REG_EXPAND_SZ) return;
  std::cerr << "qpreg: warning: \"" << name << "\" is read as " << typeName(readType)
            << "; written as " << typeName(type) << " it is not used and its default applies (write "
            << typeName(readType) << " instead)\n";
}

int usage() {
  std::cerr << "usage: qpreg get KEY VALUE\n"
               "       qpreg set KEY VALUE TYPE DATA\n"
               "       qpreg delete KEY VALUE\n"
               "       qpreg list KEY\n";
  return 87;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // the registry is the owner's alone
  if (argc < 3) return usage();
  std::string command = argv[1];
  Hive hive;
  std::string path;
  splitKey(argv[2], hive, path);
  RegKey key;

  if (command == "get" && argc == 4) {
    long rc = RegKey::open(hive, path, KEY_READ, key);
    RegValue v;
    if (rc == ERROR_SUCCESS) rc = key.queryValue(argv[3], v);
    if (rc != ERROR_SUCCESS) return fail(rc);
    std::cout << dataText(v) << "\n";
    return 0;
  }
  if (command == "set" && argc == 6) {
    std::string type = argv[4];
    long rc = RegKey::create(hive, path, KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return fail(rc);
    if (type == "REG_DWORD") {
      char* end = nullptr;
      unsigned long n = std::strtoul(argv[5], &end, 0);
      if (!*argv[5] || *end) return fail(ERROR_INVALID_PARAMETER);
      rc = key.setDword(argv[3], static_cast<std::uint32_t>(n));
    } else if (type == "REG_SZ") {
      rc = key.setString(argv[3], argv[5], REG_SZ);
    } else if (type == "REG_EXPAND_SZ") {
      rc = key.setString(argv[3], argv[5], REG_EXPAND_SZ);
    } else {
      return fail(ERROR_UNSUPPORTED_TYPE);
    }
    if (rc != ERROR_SUCCESS) return fail(rc);
    warnOnType(argv[2], argv[3], type == "REG_DWORD" ? REG_DWORD : type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ);
    return 0;
  }
  if (command == "delete" && argc == 4) {
    long rc = RegKey::open(hive, path, KEY_ALL_ACCESS, key);
    if (rc == ERROR_SUCCESS) rc = key.deleteValue(argv[3]);
    return rc == ERROR_SUCCESS ? 0 : fail(rc);
  }
  if (command == "list" && argc == 3) {
    long rc = RegKey::open(hive, path, KEY_READ, key);
    std::vector<std::string> subKeys;
    std::vector<RegValue> values;
    if (rc == ERROR_SUCCESS) rc = key.enumSubKeys(subKeys);
    if (rc == ERROR_SUCCESS) rc = key.enumValues(values);
    if (rc != ERROR_SUCCESS) return fail(rc);
    for (const auto& s : subKeys) std::cout << "[" << s << "]\n";
    for (const auto& v : values) std::cout << v.name << "\t" << typeName(v.type) << "\t" << dataText(v) << "\n";
    return 0;
  }
  return usage();
}
