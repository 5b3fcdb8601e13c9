// The "STR0" string tables: lookups by identifier, missing identifiers,
// missing and malformed tables, and texts beyond plain ASCII.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "comm/core/StringResource.h"

namespace qp::comm {
namespace {

TEST(StringResource, LooksUpByIdentifierAndMissesBetween) {
  // A stored empty text and an absent identifier both read as empty, so only RaiseOnMissing tells
  // them apart; identifiers may be negative.
  const std::array<StringTableEntry, 4> entries = {{
      {-5, "negative"}, {1, "one"}, {7, "seven \xC3\xA9\xE2\x82\xAC"}, {40, ""}}};
  std::string data = BuildStringTable(entries);
  ASSERT_EQ(data.substr(0, 4), "STR0");
  auto table = TpsStringResource::FromData(data);
  EXPECT_EQ(table.StringById(-5), "negative");
  EXPECT_EQ(table.StringById(1), "one");
  EXPECT_EQ(table.StringById(7), "seven \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(table.StringById(40), "");
  EXPECT_EQ(table.StringById(3), "");   // between two stored ones
  EXPECT_EQ(table.StringById(99), "");  // past the last
  // With RaiseOnMissing set, an absent identifier raises with the identifier in the message.
  table.RaiseOnMissing = true;
  try {
    table.StringById(3);
    ADD_FAILURE();
  } catch (const ETpsStringResourceError& e) {
    EXPECT_STREQ(e.what(), "String not found: 3");
  }
}

TEST(StringResource, EmptyReaderAndCarriedTables) {
  // A reader built with no table finds nothing and gives empty strings instead of raising.
  TpsStringResource empty;
  EXPECT_EQ(empty.StringById(1), "");
  EXPECT_EQ(ManagerStrings().StringById(4), "Unable to open string resource: %s");
  EXPECT_EQ(ErrorStrings().StringById(13945), "No wave data available");
  TpsStringResource byName("qk_error_strings_english");
  EXPECT_EQ(byName.StringById(2008), "ie_Open - device already open");
}

TEST(StringResource, MissingOrMalformedTablesRaise) {
  try {
    TpsStringResource missing("NO_SUCH_TABLE");
    ADD_FAILURE();
  } catch (const ETpsStringResourceError& e) {
    EXPECT_STREQ(e.what(), "String resource not found: NO_SUCH_TABLE");
  }
  // Every malformed table raises with the same message, whatever the flaw.
  const std::string bad[] = {
      std::string("STR1\0\0\0\0", 8),            // wrong signature
      std::string("STR"),                        // too short
      std::string("STR0\x05\0\0\0abcdefghijkl", 20),  // more entries than bytes
  };
  for (const auto& data : bad) {
    try {
      TpsStringResource::FromData(data);
      ADD_FAILURE();
    } catch (const ETpsStringResourceError& e) {
      EXPECT_STREQ(e.what(), "Invalid TPString resource");
    }
  }
}

TEST(StringResource, TextRunningPastTheTableIsCut) {
  const std::array<StringTableEntry, 1> entries = {{{1, "abcd"}}};
  std::string data = BuildStringTable(entries);
  // As these offsets assume, the first entry follows an 8-byte header, with its text offset at
  // byte 4 of the entry and its length at byte 8; a length past the table's end is cut to what is
  // there.
  data[8 + 8] = 100;  // claim 100 code units
  EXPECT_EQ(TpsStringResource::FromData(data).StringById(1), "abcd");
  // An offset beyond the data gives an empty string rather than raising.
  data[8 + 4] = static_cast<char>(0xF0);  // offset beyond the end
  EXPECT_EQ(TpsStringResource::FromData(data).StringById(1), "");
}

}  // namespace
}  // namespace qp::comm
