// The registry: machine-wide keys and typed values kept in one file per hive
// under the machine root (<root>/registry/HKLM, <root>/registry/HKCR).
//
// Keys hold sub-keys and values; a value is REG_SZ, REG_EXPAND_SZ or
// REG_DWORD.  Key and value names are matched without regard to letter case
// and keep the spelling they were first created with.  Every change is
// written at once: the hive is re-read under an exclusive lock on
// <hive>.lock, changed, written to a temporary file, flushed to disk and
// renamed over the hive, so two processes writing at the same time lose
// nothing and a reader never sees half a file.  The hive file is created with
// mode 0600 because it holds passwords.
//
// Rights: the layer honours the owner bits of the hive file and its folder
// explicitly (the tests run as root, who could otherwise write anything).  A
// hive file without the owner's read bit cannot be opened at all, one without
// the owner's write bit (or in a folder without it) cannot be changed: such
// calls return ERROR_ACCESS_DENIED, as does opening a key for write access.
//
// Calls return Windows error codes; nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qp::platform {

// Error codes returned by the registry and the other layers.
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_INVALID_DATA = 13;
constexpr long ERROR_WRITE_FAULT = 29;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr long ERROR_ALREADY_EXISTS = 183;
constexpr long ERROR_NO_MORE_ITEMS = 259;
constexpr long ERROR_KEY_DELETED = 1018;
constexpr long ERROR_UNSUPPORTED_TYPE = 1630;

// Value types.
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_DWORD = 4;

// Access rights asked for when a key is opened.
constexpr unsigned KEY_READ = 0x20019;
constexpr unsigned KEY_WRITE = 0x20006;
constexpr unsigned KEY_ALL_ACCESS = 0xF003F;

enum class Hive { LocalMachine, ClassesRoot };

// "HKEY_LOCAL_MACHINE"/"HKLM" and "HKEY_CLASSES_ROOT"/"HKCR" (any case);
// false for other names.
bool hiveFromName(const std::string& name, Hive& hive);

// The file that holds a hive (its folder created on first use).
std::filesystem::path hiveFile(Hive hive);
// The same path, nothing created: for looking without setting up.
std::filesystem::path hiveFilePath(Hive hive);

// True when the key exists; unlike the calls below, creates nothing (no
// machine root, no registry folder) when the root was never set up.
bool keyExists(Hive hive, const std::string& path);

// One value as stored: text for the string types, number for REG_DWORD.
struct RegValue {
  std::string name;
  std::uint32_t type = REG_NONE;
  std::string text;
  std::uint32_t number = 0;
};

// An open key.  Key paths use "\" between names; leading and trailing "\"
// are ignored, so "\SOFTWARE\TARVEL\QEL" and "SOFTWARE\TARVEL\QEL" are one
// key.  The handle names the key; each call reads or changes the hive file.
class RegKey {
 public:
  RegKey() = default;

  // Opens an existing key.  ERROR_FILE_NOT_FOUND when it does not exist.
  static long open(Hive hive, const std::string& path, unsigned access, RegKey& key);
  // Opens a key, creating it and its missing parents; created tells whether
  // the key was new.
  static long create(Hive hive, const std::string& path, unsigned access, RegKey& key,
                     bool* created = nullptr);
  // Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED when it has).
  static long deleteKey(Hive hive, const std::string& path);

  bool isOpen() const { return open_; }
  void close() { open_ = false; }
  // The key's path in its first spelling.
  const std::string& path() const { return path_; }

  // ERROR_FILE_NOT_FOUND when the value is missing.
  long queryValue(const std::string& name, RegValue& value) const;
  // A REG_SZ or REG_EXPAND_SZ value up to its first NUL;
  // ERROR_UNSUPPORTED_TYPE for other types.
  long queryString(const std::string& name, std::string& text) const;
  // A REG_DWORD value; ERROR_UNSUPPORTED_TYPE for other types.
  long queryDword(const std::string& name, std::uint32_t& number) const;

  // Writes a value, replacing one of the same name (whose first spelling
  // stays).  type is REG_SZ or REG_EXPAND_SZ.
  long setString(const std::string& name, const std::string& text, std::uint32_t type = REG_SZ);
  long setDword(const std::string& name, std::uint32_t number);
  long deleteValue(const std::string& name);

  // Values and sub-key names in the order they were first created.
  long enumValues(std::vector<RegValue>& values) const;
  long enumSubKeys(std::vector<std::string>& names) const;

  // Writes are already on disk when they return; kept for callers that
  // close keys with an explicit flush.
  long flush() const { return open_ ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

 private:
  long setValue(const RegValue& value);

  Hive hive_ = Hive::LocalMachine;
  std::string path_;
  unsigned access_ = 0;
  bool open_ = false;
};

// Text of a Windows error code ("The system cannot find the file
// specified." ...), for messages of the layers above.
std::string registryErrorText(long code);

}  // namespace qp::platform
