// Reader and builder of the "STR0" string tables, and the list of tables
// the program carries.
#include "comm/core/StringResource.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/StringTables.h"

namespace qp::comm {

namespace {

// Four bytes of "STR0" signature followed by a four-byte little-endian entry count.
constexpr std::size_t kHeaderSize = 8;
// Each entry is three little-endian 32-bit words: identifier, byte offset of the text from the
// table's start, and text length in UTF-16 units.
constexpr std::size_t kEntrySize = 12;
// Longer resource names are cut to this length before they are looked up.
constexpr std::size_t kMaxNameLength = 255;

// Little-endian read that assembles from the highest byte down; the caller must make sure four
// bytes exist at offset.
std::uint32_t ReadU32(std::string_view data, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
  return value;
}

void AppendU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The lead byte sets how many continuation bytes follow, and the mask 0x3F >> extra keeps its
// payload bits (0x1F, 0x0F or 0x07); continuation bytes past the end are not read. A code point of
// 0x10000 or more becomes a surrogate pair, e.g. U+1F600 gives 0xF600, so the high unit is 0xD800
// + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE bytes to the system's character set (UTF-8).
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  // An odd trailing byte is dropped by the division.
  std::size_t units = bytes.size() / 2;
  auto unitAt = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t cp = unitAt(i);
    // A high surrogate is joined only when a low surrogate follows it; an unpaired surrogate is
    // encoded as it stands.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
      char16_t low = unitAt(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The reader's own message, from "SRMGR_STRINGS", with its argument.
std::string ManagerMessage(int id, const std::string& argument) {
  // The format comes from the manager table itself. Each %d or %s is replaced by the same
  // argument, and any other % is copied as-is, so "String not found: %d" with "42" gives "String
  // not found: 42".
  std::string format = ManagerStrings().StringById(id);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 'd' || format[i + 1] == 's')) {
      out += argument;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

struct CarriedTable {
  std::string_view name;
  std::span<const StringTableEntry> entries;
};

// Case-insensitive equality for table names; strings of different lengths never match.
bool SameNameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string BuildStringTable(std::span<const StringTableEntry> entries) {
  // Every text is converted first so its UTF-16 length is known before the entry array, which
  // precedes the texts, is written.
  std::vector<std::u16string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(Utf8ToUtf16(entry.Text));
  std::string out = "STR0";
  AppendU32(out, static_cast<std::uint32_t>(entries.size()));
  // The first text starts right after the header and all entries. For two texts "Hi" and "Yes"
  // that is 8 + 24 = 32, the second starts at 32 + 4 = 36, and the table is 42 bytes long.
  std::uint32_t offset = static_cast<std::uint32_t>(kHeaderSize + kEntrySize * entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A negative identifier is stored in two's complement; StringById reads it back as signed, so
    // the entries must be sorted by signed value.
    AppendU32(out, static_cast<std::uint32_t>(entries[i].Id));
    AppendU32(out, offset);
    AppendU32(out, static_cast<std::uint32_t>(texts[i].size()));
    offset += static_cast<std::uint32_t>(2 * texts[i].size());
  }
  for (const auto& text : texts) {
    for (char16_t unit : text) {
      out.push_back(static_cast<char>(unit & 0xFF));
      out.push_back(static_cast<char>(unit >> 8));
    }
  }
  return out;
}

std::string_view FindStringTableResource(std::string_view name) {
  // Each table is laid out once, on first use; the layouts live as long as
  // the process.
  static const std::array<CarriedTable, 2> kTables = {{
      {"SRMGR_STRINGS", ManagerStringEntries()},
      {"QK_ERROR_STRINGS_ENGLISH", ErrorStringEntries()},
  }};
  // Function-local statics are initialised once, even with concurrent first calls. The returned
  // views point into these strings and stay valid for the life of the process.
  static const std::array<std::string, 2> kLaidOut = {
      BuildStringTable(kTables[0].entries), BuildStringTable(kTables[1].entries)};
  for (std::size_t i = 0; i < kTables.size(); ++i) {
    if (SameNameNoCase(kTables[i].name, name)) return kLaidOut[i];
  }
  // An empty view signals an unknown name; the callers treat empty data as not found or malformed.
  return {};
}

TpsStringResource::TpsStringResource(std::string_view resourceName) {
  // The name is cut to kMaxNameLength before the lookup and before it goes into any error message.
  std::string name(resourceName.substr(0, kMaxNameLength));
  std::string_view data = FindStringTableResource(name);
  // Message 3 of the manager table, with the name as its argument.
  if (data.empty()) throw ETpsStringResourceError(ManagerMessage(3, name));
  Attach(data, name);
}

// No name is involved, so a malformed-data error from Attach carries an empty argument.
TpsStringResource TpsStringResource::FromData(std::string_view data) {
  TpsStringResource reader;
  reader.Attach(data, "");
  return reader;
}

// The reader does not own the bytes; data_ only views them.
void TpsStringResource::Attach(std::string_view data, std::string_view name) {
  // Data shorter than the header or without the signature gets message 5 of the manager table.
  if (data.size() < kHeaderSize || data.substr(0, 4) != "STR0")
    throw ETpsStringResourceError(ManagerMessage(5, std::string(name)));
  std::uint32_t count = ReadU32(data, 4);
  // The count is checked by division, so a huge count cannot overflow. This keeps every entry that
  // StringById reads inside the data; for example, 32 bytes allow (32 - 8) / 12 = 2 entries. Text
  // offsets are not checked here.
  if (count > (data.size() - kHeaderSize) / kEntrySize)
    throw ETpsStringResourceError(ManagerMessage(5, std::string(name)));
  data_ = data;
  count_ = count;
}

std::string TpsStringResource::StringById(std::int32_t id) const {
  // Binary search over the entries sorted by ascending identifier. Signed 64-bit bounds let high
  // start at -1 for an empty table, so the loop does not run.
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(count_) - 1;
  while (low <= high) {
    std::int64_t middle = (low + high) / 2;
    std::size_t entry = kHeaderSize + kEntrySize * static_cast<std::size_t>(middle);
    auto entryId = static_cast<std::int32_t>(ReadU32(data_, entry));
    if (entryId == id) {
      std::size_t offset = ReadU32(data_, entry + 4);
      std::size_t bytes = 2 * static_cast<std::size_t>(ReadU32(data_, entry + 8));
      // A text that runs past the table is cut where the table ends.
      if (offset > data_.size()) return {};
      return Utf16LeToUtf8(data_.substr(offset, bytes));
    }
    if (entryId < id) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  // Message 1 of the manager table, with the decimal identifier as its argument.
  if (RaiseOnMissing) throw ETpsStringResourceError(ManagerMessage(1, std::to_string(id)));
  return {};
}

// Built from the carried bytes through FromData on the first call and shared afterwards; lookups
// of missing identifiers return the empty string.
const TpsStringResource& ManagerStrings() {
  static const TpsStringResource table = TpsStringResource::FromData(
      FindStringTableResource("SRMGR_STRINGS"));
  return table;
}

const TpsStringResource& ErrorStrings() {
  static const TpsStringResource table("QK_ERROR_STRINGS_ENGLISH");
  return table;
}

}  // namespace qp::comm
