// Message and attachment file names and their places under the data path.
#include "store/StoreFiles.h"

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// The identifier is padded to eight digits and the position to three, and wider values are kept
// whole. For example, 123 with position 1000 gives "00000123.1000".
TEST(StoreFiles, StoredNamesArePaddedButNeverCut) {
  struct {
    std::int64_t id;
    int position;
    const char* name;
  } cases[] = {
      {123, 2, "00000123.002"},
      {1, 1, "00000001.001"},
      {12345678, 999, "12345678.999"},
      {123, 1000, "00000123.1000"},        // the thousandth attachment
      {123456789, 7, "123456789.007"},     // an identifier past 8 digits
  };
  for (const auto& c : cases)
    EXPECT_EQ(AttachmentStoredName(c.id, c.position), c.name);
}

// Only plain digits are taken, from 1 to 18 of them, with leading zeros allowed. A sign, a space
// or a letter is refused, and 19 digits are refused too.
TEST(StoreFiles, IdentifierTextIsOneToEighteenDigits) {
  struct {
    const char* text;
    bool identifier;
  } cases[] = {
      {"123", true},     {"00000123", true}, {"999999999999999999", true},
      {"", false},       {"12a", false},     {"-5", false},
      {" 7", false},     {"1234567890123456789", false},  // would overflow
  };
  for (const auto& c : cases) EXPECT_EQ(IsIdentifierText(c.text), c.identifier) << c.text;
}

// Message file names are not padded. ZeroPadded keeps the minus sign ahead of the zeros, so -5 at
// width 3 gives "-005".
TEST(StoreFiles, MessageFileIsTheBareDecimalId) {
  EXPECT_EQ(MessageFileName(42), "42");
  EXPECT_EQ(MessageFileName(123456789), "123456789");
  EXPECT_EQ(ZeroPadded(-5, 3), "-005");
}

// Existing folders and files are found whatever case the caller uses, and ResolveStorePath also
// takes a backslash as a separator between names, as in "smtpfiles\\7".
TEST(StoreFiles, FolderNamesMatchWithoutRegardToCase) {
  test::TempDir data;
  fs::create_directory(data.path() / "SMTPFILES");
  fs::create_directory(data.path() / "Attach");
  EXPECT_EQ(SpoolDirectory(data.path()), data.path() / "SMTPFILES");
  EXPECT_EQ(AttachDirectory(data.path()), data.path() / "Attach");
  EXPECT_EQ(MessageFilePath(data.path(), 7), data.path() / "SMTPFILES" / "7");
  EXPECT_EQ(AttachmentFilePath(data.path(), "00000007.001"),
            data.path() / "Attach" / "00000007.001");
  test::writeFile(data.path() / "MESSAGES.DBF", "x");
  EXPECT_EQ(ResolveStorePath(data.path(), "messages.dbf"), data.path() / "MESSAGES.DBF");
  EXPECT_EQ(ResolveStorePath(data.path(), "smtpfiles\\7"), data.path() / "SMTPFILES" / "7");
}

// When nothing exists on disk, the default spelling "SMTPFiles" or the caller's own name is
// returned unchanged.
TEST(StoreFiles, MissingNamesKeepTheCallersSpelling) {
  test::TempDir data;
  EXPECT_EQ(SpoolDirectory(data.path()), data.path() / "SMTPFiles");
  EXPECT_EQ(ResolveStorePath(data.path() / "nowhere", "Domain.DBF"),
            data.path() / "nowhere" / "Domain.DBF");
}

}  // namespace
}  // namespace qp
