// The INI record database over the profile functions.  The file is
// resolved once, when the database is prepared, and every later call names
// that resolved file, so the file whose existence was checked is the file
// that is read and written.
#include "comm/modem/IniDatabase.h"

#include <algorithm>
#include <system_error>

#include "comm/core/ErrorCodes.h"
#include "platform/AsciiText.h"
#include "platform/ProfileFile.h"

namespace qp::comm {

namespace {

using qp::platform::GetPrivateProfileIntA;
using qp::platform::GetPrivateProfileStringA;
using qp::platform::WritePrivateProfileStringA;

constexpr const char* kIndexSection = "Index";
constexpr const char* kDefaultsSection = "Defaults";
constexpr const char* kEntriesKey = "_Entries";
constexpr const char* kPresent = "#";

// Every profile call goes to the path fixed by iPrepareIniDatabase, not to fileName as the caller
// gave it.
std::string fileOf(const IniDatabase& db) { return db.path.string(); }

bool hasIndexField(const IniDatabase& db) {
  return std::any_of(db.fields.begin(), db.fields.end(), [](const IniField& f) { return f.isIndex; });
}

// Yields fields.size() when no field is the index; callers use it only after checking prepared,
// and preparing requires an index field.
size_t indexFieldPosition(const IniDatabase& db) {
  return static_cast<size_t>(std::find_if(db.fields.begin(), db.fields.end(),
                                          [](const IniField& f) { return f.isIndex; }) -
                             db.fields.begin());
}

std::string readString(const IniDatabase& db, const std::string& section, const std::string& key,
                       const std::string& fallback, int length) {
  // The buffer holds length bytes including the terminating zero, so at most length - 1 characters
  // fit: a field of length 32 reads up to 31. The returned count then trims the buffer to the text
  // read.
  std::string buffer(static_cast<size_t>(length), '\0');
  const unsigned n = GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback.c_str(),
                                              buffer.data(), static_cast<unsigned>(length),
                                              fileOf(db).c_str());
  buffer.resize(n);
  return buffer;
}

std::int32_t readInt(const IniDatabase& db, const std::string& section, const std::string& key,
                     std::int32_t fallback) {
  return static_cast<std::int32_t>(
      GetPrivateProfileIntA(section.c_str(), key.c_str(), fallback, fileOf(db).c_str()));
}

bool write(const IniDatabase& db, const std::string& section, const char* key, const char* value) {
  return WritePrivateProfileStringA(section.c_str(), key, value, fileOf(db).c_str());
}

bool writeCount(const IniDatabase& db, int count) {
  return write(db, kDefaultsSection, kEntriesKey, std::to_string(count).c_str());
}

// The count as the file holds it now (another program may have changed it).
int storedCount(const IniDatabase& db) { return readInt(db, kDefaultsSection, kEntriesKey, 0); }

// A key must be able to stand both as a section name and as a key of
// "Index", and must not take the name of either fixed section.
int checkKey(const std::string& key) {
  // A leading "[" would read as a section header and ";" as a comment line, and "]" or "=" would
  // break the section or key syntax. So " Hayes", "a=b" and "defaults" all give
  // ecMustHaveIdString.
  if (key.empty() || key != qp::TrimAscii(key) || qp::AsciiIEquals(key, kIndexSection) ||
      qp::AsciiIEquals(key, kDefaultsSection) || key.front() == '[' || key.front() == ';' ||
      key.find_first_of("]=") != std::string::npos ||
      std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
    return ecMustHaveIdString;
  if (key.size() > static_cast<size_t>(kIniMaxKeyLength)) return ecKeyTooLong;
  return ecOK;
}

// The line text of one field: "#" for an empty string.
int storedText(const IniField& field, const IniValue& value, std::string& text) {
  if (!field.isString) {
    text = std::to_string(value.number);
    return ecOK;
  }
  // field.length counts the terminating zero, so a field added for 31 characters accepts 31. A
  // line break would end the profile line and split the value.
  if (value.text.size() > static_cast<size_t>(field.length - 1) ||
      value.text.find_first_of("\r\n") != std::string::npos)
    return ecDataTooLarge;
  text = value.text.empty() ? kPresent : value.text;
  return ecOK;
}

int checkRecord(const IniDatabase& db, const IniRecord& record) {
  if (db.fields.empty()) return ecNoFieldsDefined;
  if (!db.prepared) return ecDatabaseNotPrepared;
  if (record.size() != db.fields.size()) return ecBadFieldList;
  return checkKey(record[indexFieldPosition(db)].text);
}

int writeFields(const IniDatabase& db, const IniRecord& record) {
  const std::string& key = record[indexFieldPosition(db)].text;
  // All lines are converted before any is written, so a value that is too long or holds a line
  // break fails with nothing changed in the file.
  std::vector<std::string> lines(db.fields.size());
  for (size_t i = 0; i < db.fields.size(); ++i)
    if (!db.fields[i].isIndex)
      if (int rc = storedText(db.fields[i], record[i], lines[i]); rc < 0) return rc;
  for (size_t i = 0; i < db.fields.size(); ++i)
    if (!db.fields[i].isIndex && !write(db, key, db.fields[i].name.c_str(), lines[i].c_str()))
      return ecIniWrite;
  return ecOK;
}

}  // namespace

std::unique_ptr<IniDatabase> iNewIniDatabase(const std::string& fileName) {
  auto db = std::make_unique<IniDatabase>();
  db->fileName = fileName;
  return db;
}

int iAddIniField(IniDatabase& db, const std::string& name, bool isString, int length,
                 bool isIndex) {
  // recordLength sums every field's length; a field that would bring it past 65520 is refused and
  // nothing is added.
  if (db.recordLength + length > kIniMaxRecordLength) return ecDataTooLarge;
  // The length includes the terminating zero, so up to 32 passes: iAddIniStringField with 31
  // characters gives 32, with 32 characters gives 33 and fails.
  if (isIndex && length > kIniMaxKeyLength + 1) return ecDataTooLarge;
  if (name.size() > static_cast<size_t>(kIniMaxFieldName)) return ecKeyTooLong;
  db.fields.push_back(IniField{name, length, isString, isIndex});
  db.recordLength += length;
  return ecOK;
}

int iAddIniStringField(IniDatabase& db, const std::string& name, int maxChars, bool isIndex) {
  // One is added for the terminating zero that field lengths count.
  return iAddIniField(db, name, true, maxChars + 1, isIndex);
}

int iWriteIniDefaults(IniDatabase& db, const IniRecord& defaults) {
  if (db.fields.empty()) return ecNoFieldsDefined;
  if (!db.prepared) return ecDatabaseNotPrepared;
  if (defaults.size() != db.fields.size()) return ecBadFieldList;
  // The stored defaults change before any write, so they stay replaced even when a write then
  // fails.
  db.defaults = defaults;
  for (size_t i = 0; i < db.fields.size(); ++i) {
    const IniField& field = db.fields[i];
    if (field.isIndex) continue;
    const std::string text =
        field.isString ? defaults[i].text : std::to_string(defaults[i].number);
    if (!write(db, kDefaultsSection, field.name.c_str(), text.c_str())) return ecIniWrite;
  }
  return ecOK;
}

int iPrepareIniDatabase(IniDatabase& db, const IniRecord* defaults) {
  if (db.fields.empty()) return ecNoFieldsDefined;
  if (!hasIndexField(db)) return ecNoIndexKey;
  // One empty default per field keeps defaults indexed like fields, with an unused entry for the
  // index field.
  db.defaults.assign(db.fields.size(), IniValue{});
  db.path = qp::platform::resolveProfilePath(db.fileName);
  std::error_code ec;
  // An error while checking makes exists return false, so the file is then treated as new.
  if (std::filesystem::exists(db.path, ec)) {
    // For an existing file the count and defaults come from the file, and the defaults argument is
    // not used.
    db.recordCount = storedCount(db);
    for (size_t i = 0; i < db.fields.size(); ++i) {
      const IniField& field = db.fields[i];
      if (field.isIndex) continue;
      if (field.isString)
        db.defaults[i].text = readString(db, kDefaultsSection, field.name, "", field.length);
      else
        db.defaults[i].number = readInt(db, kDefaultsSection, field.name, 0);
    }
    db.prepared = true;
    return ecOK;
  }
  // A new file: an empty "Index" (written and emptied again), the count and
  // the defaults.
  if (!write(db, kIndexSection, "None", "None") || !write(db, kIndexSection, "None", nullptr) ||
      !writeCount(db, 0)) {
    db.defaults.clear();
    return ecIniWrite;
  }
  if (defaults != nullptr) {
    // iWriteIniDefaults refuses an unprepared database, so prepared is raised for the call and
    // dropped again if it fails.
    db.prepared = true;
    if (int rc = iWriteIniDefaults(db, *defaults); rc < 0) {
      db.prepared = false;
      db.defaults.clear();
      return rc;
    }
  }
  db.recordCount = 0;
  db.prepared = true;
  return ecOK;
}

bool iIniKeyExists(const IniDatabase& db, const std::string& key) {
  // A value of up to five characters is read, enough to compare with "#". A missing key reads as
  // the empty fallback and so does not exist.
  return db.prepared && readString(db, kIndexSection, key, "", 6) == kPresent;
}

int iReadIniRecord(const IniDatabase& db, const std::string& key, IniRecord& record) {
  if (db.fields.empty()) return ecNoFieldsDefined;
  if (!db.prepared) return ecDatabaseNotPrepared;
  if (!iIniKeyExists(db, key)) return ecRecordNotFound;
  record.assign(db.fields.size(), IniValue{});
  for (size_t i = 0; i < db.fields.size(); ++i) {
    const IniField& field = db.fields[i];
    if (field.isIndex) {
      record[i].text = key;
    } else if (field.isString) {
      // The field's default is the fallback for a missing line; longer stored text is cut to
      // field.length - 1 characters by the buffer.
      record[i].text = readString(db, key, field.name, db.defaults[i].text, field.length);
      if (record[i].text == kPresent) record[i].text.clear();
    } else {
      record[i].number = readInt(db, key, field.name, db.defaults[i].number);
    }
  }
  return ecOK;
}

// The count cached at preparation or after this object's own adds and deletes; it is not reread
// from the file.
int iIniRecordCount(const IniDatabase& db) { return db.prepared ? db.recordCount : 0; }

int iReadIniKeys(const IniDatabase& db, std::vector<std::string>& keys) {
  keys.clear();
  if (db.recordCount == 0) return ecDatabaseEmpty;
  if (!db.prepared) return ecDatabaseNotPrepared;
  keys = qp::platform::readProfileKeyNames(kIndexSection, fileOf(db));
  return keys.empty() ? ecIniRead : ecOK;
}

int iAddIniRecord(IniDatabase& db, const IniRecord& record) {
  if (int rc = checkRecord(db, record); rc < 0) return rc;
  const std::string& key = record[indexFieldPosition(db)].text;
  if (iIniKeyExists(db, key)) return ecRecordExists;
  // The count is read from the file rather than recordCount, so records added by another program
  // count too; at 999 stored records the add is refused.
  const int count = storedCount(db);
  if (count >= kIniMaxRecords) return ecDatabaseFull;
  // The fields first: the record appears only with its "Index" line.
  if (int rc = writeFields(db, record); rc < 0) return rc;
  if (!write(db, kIndexSection, key.c_str(), kPresent) || !writeCount(db, count + 1))
    return ecIniWrite;
  db.recordCount = count + 1;
  return ecOK;
}

int iUpdateIniRecord(IniDatabase& db, const IniRecord& record) {
  if (int rc = checkRecord(db, record); rc < 0) return rc;
  if (!iIniKeyExists(db, record[indexFieldPosition(db)].text)) return ecRecordNotFound;
  // The count is untouched. Every non-index field gets a line, so a field that was falling back to
  // its default now holds an explicit value.
  return writeFields(db, record);
}

int iDeleteIniRecord(IniDatabase& db, const std::string& key) {
  if (db.fields.empty()) return ecNoFieldsDefined;
  if (!db.prepared) return ecDatabaseNotPrepared;
  if (!iIniKeyExists(db, key)) return ecRecordNotFound;
  // The file's count is kept at 0 or more, so a key present while the stored count is 0 still
  // deletes to 0.
  const int count = std::max(0, storedCount(db) - 1);
  // A null value removes the Index line and a null key removes the record's whole section.
  // Removing the Index line first means a later failure leaves the record unseen.
  if (!write(db, kIndexSection, key.c_str(), nullptr) || !write(db, key, nullptr, nullptr) ||
      !writeCount(db, count))
    return ecIniWrite;
  db.recordCount = count;
  return ecOK;
}

}  // namespace qp::comm
