// The INI record database: named records of fixed fields kept in a profile
// (INI) file and read and written only through the profile functions.
//
// The file holds a section "Index" with one line "<key>=#" per record, a
// section "Defaults" with "_Entries" (the record count) and one default
// line per field, and one section per record, named by its key, with a line
// per field.  A field whose line is missing takes its default; a value of
// exactly "#" is the empty string, so an empty value differs from a missing
// line.  Every operation returns 0 (or a count) or a negative error code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qp::comm {

inline constexpr int kIniMaxRecordLength = 65520;
inline constexpr int kIniMaxFieldName = 21;
inline constexpr int kIniMaxKeyLength = 31;
inline constexpr int kIniMaxRecords = 999;

// One field: its INI key, its length in a record (characters plus the
// terminating zero for a string field, 4 for an integer field).
struct IniField {
  std::string name;
  int length = 0;
  bool isString = true;
  bool isIndex = false;
};

// One value per field, in field order: text for string fields, number for
// integer fields.  The index field's text is the record's key.
struct IniValue {
  std::string text;
  std::int32_t number = 0;
};
using IniRecord = std::vector<IniValue>;

struct IniDatabase {
  std::string fileName;        // as the caller named it
  std::filesystem::path path;  // the file it stands for, resolved once when prepared
  std::vector<IniField> fields;
  int recordCount = 0;
  int recordLength = 0;
  IniRecord defaults;
  bool prepared = false;
};

// A database with no fields, count 0, not prepared.  Freeing it is
// dropping the pointer.
std::unique_ptr<IniDatabase> iNewIniDatabase(const std::string& fileName);

// Appends a field: -7002 when the record would grow past 65520 bytes or an
// index field is longer than 32 bytes, -7001 when the name is longer than
// 21 characters.
int iAddIniField(IniDatabase& db, const std::string& name, bool isString, int length,
                 bool isIndex);
int iAddIniStringField(IniDatabase& db, const std::string& name, int maxChars, bool isIndex);

// Opens the file, or creates it with an empty "Index", "_Entries" 0 and the
// given defaults (when not null).
int iPrepareIniDatabase(IniDatabase& db, const IniRecord* defaults);
// Stores defaults as the database's defaults and writes them to "Defaults".
int iWriteIniDefaults(IniDatabase& db, const IniRecord& defaults);

// True when prepared and "Index" holds key with the value "#".
bool iIniKeyExists(const IniDatabase& db, const std::string& key);
// Fills record (one value per field) from the record of key.
int iReadIniRecord(const IniDatabase& db, const std::string& key, IniRecord& record);
// The record count read from "_Entries" when the database was prepared.
int iIniRecordCount(const IniDatabase& db);
// Every key name of "Index", in file order.
int iReadIniKeys(const IniDatabase& db, std::vector<std::string>& keys);

// Adds the record whose key is its index field's text: -7009 for a key that
// cannot name a section, -7001 for one longer than 31 characters, -7007
// when it exists, -7010 at 999 records, -7002 for a value longer than its
// field or holding a line break, -7004 when a write fails.
int iAddIniRecord(IniDatabase& db, const IniRecord& record);
// Rewrites every field of an existing record (-7008 when it does not exist).
int iUpdateIniRecord(IniDatabase& db, const IniRecord& record);
// Removes a record: its "Index" line first, then its section.
int iDeleteIniRecord(IniDatabase& db, const std::string& key);

}  // namespace qp::comm
