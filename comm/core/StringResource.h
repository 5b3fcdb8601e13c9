// The string tables that the program carries: numbered texts stored in the
// "STR0" layout (signature, entry count, entries sorted by identifier with
// the offset and UTF-16 length of each text, then the UTF-16LE texts).
// TpsStringResource is a read-only view of one table, found by name; the
// tables are built into the program and laid out in the same format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace qp::comm {

// A missing or malformed string table.
class ETpsStringResourceError : public qp::Exception {
 public:
  using qp::Exception::Exception;
};

// One text of a table being built.
struct StringTableEntry {
  std::int32_t Id;
  std::string_view Text;  // UTF-8
};

// Lays out a table in the "STR0" format; the entries must be sorted by
// ascending identifier.
std::string BuildStringTable(std::span<const StringTableEntry> entries);

// The bytes of the table the program carries under that name (names
// compared without letter case); empty when there is none.
std::string_view FindStringTableResource(std::string_view name);

class TpsStringResource {
 public:
  // An empty reader: every lookup gives the empty string.
  TpsStringResource() = default;
  // Loads the named table; ETpsStringResourceError when it is missing or
  // has no "STR0" signature.
  explicit TpsStringResource(std::string_view resourceName);
  // A reader over table bytes given directly (they must outlive it).
  static TpsStringResource FromData(std::string_view data);

  // The text of an identifier, or the empty string (ETpsStringResourceError
  // "String not found: %d" instead when RaiseOnMissing is set).
  std::string StringById(std::int32_t id) const;

  bool RaiseOnMissing = false;

 private:
  void Attach(std::string_view data, std::string_view name);

  std::string_view data_;
  std::uint32_t count_ = 0;
};

// The process-wide tables, loaded on first use and only read afterwards.
const TpsStringResource& ManagerStrings();  // "SRMGR_STRINGS"
const TpsStringResource& ErrorStrings();    // "QK_ERROR_STRINGS_ENGLISH"

}  // namespace qp::comm
