// The INI record database: its field checks, opening and creating the file,
// and adding, reading, updating and deleting records in the file format
// (read back by Python's configparser).
#include "comm/modem/IniDatabase.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "comm/core/ErrorCodes.h"
#include "platform/MachineRoot.h"
#include "platform/ProfileFile.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::readFile;
using qp::test::writeFile;

// A small database: key, a string of at most 10 characters, an integer.
class IniDatabaseTest : public ::testing::Test {
 protected:
  // Three fields: Name, the index, a string of up to 31; Number, a string of up to 10; Retries, a
  // 4-byte integer.
  void SetUp() override {
    db_ = iNewIniDatabase("Phones.ini");
    ASSERT_EQ(iAddIniStringField(*db_, "Name", 31, true), ecOK);
    ASSERT_EQ(iAddIniStringField(*db_, "Number", 10, false), ecOK);
    ASSERT_EQ(iAddIniField(*db_, "Retries", false, 4, false), ecOK);
  }
  // Only a file name is given to the database; it is placed in the Windows folder of the temporary
  // machine root.
  std::filesystem::path path() const { return qp::platform::windowsDirectory() / "Phones.ini"; }
  // Values go in field order: the key and the number as text, the retries as a number.
  static IniRecord record(const std::string& key, const std::string& number, int retries) {
    return IniRecord{{key, 0}, {number, 0}, {"", retries}};
  }
  // The key of the defaults is empty; the index field gets no default line in the file.
  IniRecord defaults_ = record("", "none", 3);
  qp::test::TempMachineRoot root_;
  std::unique_ptr<IniDatabase> db_;
};

// An index string may be 32 long but not 33; after a 65,000-byte field 520 more bytes fit and 521
// do not; a field name may have 21 characters but not 22.
TEST(IniDatabaseFieldTest, FieldChecksInTheirOrder) {
  struct Case {
    int usedBefore;  // bytes of the fields added first
    std::string name;
    int length;
    bool isIndex;
    int expected;
  } cases[] = {
      {0, "Name", 32, true, ecOK},
      {0, "Name", 33, true, ecDataTooLarge},
      {65000, "Tail", 520, false, ecOK},
      {65000, "Tail", 521, false, ecDataTooLarge},
      {0, std::string(21, 'n'), 10, false, ecOK},
      {0, std::string(22, 'n'), 10, false, ecKeyTooLong},
      {0, std::string(22, 'n'), 33, true, ecDataTooLarge},  // length is checked first
  };
  // Each case starts from a new database, so no earlier case's fields count toward the total.
  for (const auto& c : cases) {
    auto db = iNewIniDatabase("x.ini");
    if (c.usedBefore > 0) {
      // The first field is a non-index string of usedBefore bytes.
      ASSERT_EQ(iAddIniField(*db, "Head", true, c.usedBefore, false), ecOK);
    }
    EXPECT_EQ(iAddIniField(*db, c.name, true, c.length, c.isIndex), c.expected) << c.name;
  }
}

TEST_F(IniDatabaseTest, OperationsNeedFieldsAnIndexAndPreparing) {
  auto empty = iNewIniDatabase("Phones.ini");
  IniRecord out;
  std::vector<std::string> keys;
  // Without fields every call is refused with ecNoFieldsDefined before anything else is checked.
  EXPECT_EQ(iPrepareIniDatabase(*empty, nullptr), ecNoFieldsDefined);
  EXPECT_EQ(iWriteIniDefaults(*empty, {}), ecNoFieldsDefined);
  EXPECT_EQ(iReadIniRecord(*empty, "x", out), ecNoFieldsDefined);

  auto noIndex = iNewIniDatabase("Phones.ini");
  ASSERT_EQ(iAddIniStringField(*noIndex, "Number", 10, false), ecOK);
  // Fields without an index field cannot be prepared.
  EXPECT_EQ(iPrepareIniDatabase(*noIndex, nullptr), ecNoIndexKey);

  // Fields and an index are not enough: each call needs iPrepareIniDatabase first.
  EXPECT_EQ(iWriteIniDefaults(*db_, defaults_), ecDatabaseNotPrepared);
  EXPECT_EQ(iReadIniRecord(*db_, "x", out), ecDatabaseNotPrepared);
  EXPECT_EQ(iAddIniRecord(*db_, record("x", "1", 1)), ecDatabaseNotPrepared);
  // A nonzero count keeps the key list from being refused as empty, so the unprepared state is
  // what refuses it.
  db_->recordCount = 1;
  EXPECT_EQ(iReadIniKeys(*db_, keys), ecDatabaseNotPrepared);
  EXPECT_FALSE(iIniKeyExists(*db_, "x"));
  // None of the refused calls created the file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(IniDatabaseTest, CreatesTheFileWithItsDefaults) {
  ASSERT_EQ(iPrepareIniDatabase(*db_, &defaults_), ecOK);
  // The index section starts empty; the defaults section holds the entry count and the defaults of
  // the non-index fields only.
  EXPECT_EQ(readFile(path()), "[Index]\n\n[Defaults]\n_Entries=0\nNumber=none\nRetries=3\n");
  EXPECT_EQ(iIniRecordCount(*db_), 0);
  std::vector<std::string> keys;
  EXPECT_EQ(iReadIniKeys(*db_, keys), ecDatabaseEmpty);

  // Opened again, the defaults come from the file.
  auto again = iNewIniDatabase("PHONES.INI");
  for (const auto& f : db_->fields)
    ASSERT_EQ(iAddIniField(*again, f.name, f.isString, f.length, f.isIndex), ecOK);
  // With no defaults passed, they are read back from the file.
  ASSERT_EQ(iPrepareIniDatabase(*again, nullptr), ecOK);
  EXPECT_EQ(again->path, path());
  EXPECT_EQ(again->defaults[1].text, "none");
  EXPECT_EQ(again->defaults[2].number, 3);
}

TEST_F(IniDatabaseTest, AddReadUpdateDelete) {
  ASSERT_EQ(iPrepareIniDatabase(*db_, &defaults_), ecOK);
  ASSERT_EQ(iAddIniRecord(*db_, record("Office", "5550100", 5)), ecOK);
  ASSERT_EQ(iAddIniRecord(*db_, record("Home", "", -2)), ecOK);
  EXPECT_EQ(iIniRecordCount(*db_), 2);
  // Keys are compared without regard to case, so "office" collides with "Office".
  EXPECT_EQ(iAddIniRecord(*db_, record("office", "1", 1)), ecRecordExists);

  IniRecord out;
  ASSERT_EQ(iReadIniRecord(*db_, "OFFICE", out), ecOK);
  EXPECT_EQ(out[0].text, "OFFICE");  // the index field is the key asked for
  EXPECT_EQ(out[1].text, "5550100");
  EXPECT_EQ(out[2].number, 5);
  ASSERT_EQ(iReadIniRecord(*db_, "Home", out), ecOK);
  EXPECT_EQ(out[1].text, "");  // stored as "#", not as a missing line
  // A negative integer is stored and read back unchanged.
  EXPECT_EQ(out[2].number, -2);

  // The record is found by its key in other case.
  ASSERT_EQ(iUpdateIniRecord(*db_, record("home", "5550199", 1)), ecOK);
  ASSERT_EQ(iReadIniRecord(*db_, "Home", out), ecOK);
  EXPECT_EQ(out[1].text, "5550199");
  EXPECT_EQ(iUpdateIniRecord(*db_, record("Nobody", "1", 1)), ecRecordNotFound);

  ASSERT_EQ(iDeleteIniRecord(*db_, "Office"), ecOK);
  EXPECT_EQ(iReadIniRecord(*db_, "Office", out), ecRecordNotFound);
  EXPECT_EQ(iDeleteIniRecord(*db_, "Office"), ecRecordNotFound);
  EXPECT_EQ(iIniRecordCount(*db_), 1);
  // The section keeps the case it was first written with, "Home", though the update used "home";
  // the index field is not written into the section.
  EXPECT_EQ(readFile(path()),
            "[Index]\nHome=#\n\n[Defaults]\n_Entries=1\nNumber=none\nRetries=3\n\n"
            "[Home]\nNumber=5550199\nRetries=1\n");
  std::vector<std::string> keys;
  ASSERT_EQ(iReadIniKeys(*db_, keys), ecOK);
  EXPECT_EQ(keys, std::vector<std::string>{"Home"});
}

TEST_F(IniDatabaseTest, RefusesRecordsTheFileCannotHold) {
  ASSERT_EQ(iPrepareIniDatabase(*db_, &defaults_), ecOK);
  // Keys are refused when empty, led by a space or ";", named like the Index or Defaults sections
  // in any case, or holding "]", "=" or a line break; 32 characters over the field's 31 is
  // ecKeyTooLong, 11 over 10 is ecDataTooLarge, as is a line break in a value, and fewer values
  // than fields is ecBadFieldList.
  struct Case {
    IniRecord record;
    int expected;
  } cases[] = {
      {record("", "1", 1), ecMustHaveIdString},
      {record(" Padded", "1", 1), ecMustHaveIdString},
      {record("Index", "1", 1), ecMustHaveIdString},
      {record("defaults", "1", 1), ecMustHaveIdString},
      {record("A]B", "1", 1), ecMustHaveIdString},
      {record("A=B", "1", 1), ecMustHaveIdString},
      {record(";A", "1", 1), ecMustHaveIdString},
      {record("A\nB", "1", 1), ecMustHaveIdString},
      {record(std::string(32, 'k'), "1", 1), ecKeyTooLong},
      {record("Long", "12345678901", 1), ecDataTooLarge},
      {record("Broken", "1\r\n[X]", 1), ecDataTooLarge},
      {IniRecord{{"Short", 0}}, ecBadFieldList},
  };
  for (const auto& c : cases)
    EXPECT_EQ(iAddIniRecord(*db_, c.record), c.expected) << c.record[0].text;
  // No refused record was counted.
  EXPECT_EQ(iIniRecordCount(*db_), 0);
  // A key and a number exactly at their limits, 31 and 10, are accepted.
  EXPECT_EQ(iAddIniRecord(*db_, record(std::string(31, 'k'), "1234567890", 1)), ecOK);

  // The count is forged in the file; the add reads it from there, and 999 entries leave no room.
  ASSERT_TRUE(qp::platform::WritePrivateProfileStringA("Defaults", "_Entries", "999",
                                                       path().c_str()));
  EXPECT_EQ(iAddIniRecord(*db_, record("OneTooMany", "1", 1)), ecDatabaseFull);
}

TEST_F(IniDatabaseTest, AFileThatCannotBeWrittenGivesAWriteError) {
  // The folder does not exist, so the file cannot be written and the database stays unprepared.
  auto db = iNewIniDatabase("/nonexistent-folder-of-quillpost/Phones.ini");
  ASSERT_EQ(iAddIniStringField(*db, "Name", 31, true), ecOK);
  EXPECT_EQ(iPrepareIniDatabase(*db, nullptr), ecIniWrite);
  EXPECT_FALSE(db->prepared);
}

TEST_F(IniDatabaseTest, HandWrittenFileIsRead) {
  // Written by hand: CR LF line ends, a comment, section and key names in other case, spaces round
  // keys and values, and a quoted value.
  writeFile(path(),
            "; phone list kept by hand\r\n"
            "[INDEX]\r\n"
            "  Office  = #\r\n"
            "Gone = x\r\n"
            "[defaults]\r\n"
            "_ENTRIES = 2\r\n"
            "number = 000\r\n"
            "[office]\r\n"
            "NUMBER = \"5550100\"\r\n"
            "retries = 7 tries\r\n"
            "[Gone]\r\n"
            "Number=1\r\n");
  ASSERT_EQ(iPrepareIniDatabase(*db_, &defaults_), ecOK);
  // The count comes from _ENTRIES.
  EXPECT_EQ(iIniRecordCount(*db_), 2);
  IniRecord out;
  ASSERT_EQ(iReadIniRecord(*db_, "Office", out), ecOK);
  // The quotes are taken off the value.
  EXPECT_EQ(out[1].text, "5550100");
  // The integer is read from the value's leading digits: "7 tries" gives 7.
  EXPECT_EQ(out[2].number, 7);
  EXPECT_EQ(iReadIniRecord(*db_, "Gone", out), ecRecordNotFound);  // its "Index" value is not "#"
  std::vector<std::string> keys;
  ASSERT_EQ(iReadIniKeys(*db_, keys), ecOK);
  // The key list holds every index entry, in file order, whatever its value.
  EXPECT_EQ(keys, (std::vector<std::string>{"Office", "Gone"}));
}

// Python's configparser, with keys compared without regard to case, reads
// what the layer wrote: one "section<TAB>key<TAB>value" line per entry.
TEST_F(IniDatabaseTest, WrittenFileReadsBackInConfigParser) {
  ASSERT_EQ(iPrepareIniDatabase(*db_, &defaults_), ecOK);
  ASSERT_EQ(iAddIniRecord(*db_, record("Front Desk", "555 0100", 4)), ecOK);
  // A record added and then deleted leaves nothing: no Fax section or index line appears below.
  ASSERT_EQ(iAddIniRecord(*db_, record("Fax", "", 0)), ecOK);
  ASSERT_EQ(iDeleteIniRecord(*db_, "Fax"), ecOK);
  ASSERT_EQ(iAddIniRecord(*db_, record("Back Office", "+15550199", 2)), ecOK);
  const std::string script =
      "import configparser, sys\n"
      "cp = configparser.ConfigParser(interpolation=None)\n"
      "cp.read(sys.argv[1])\n"
      "assert cp['Front Desk']['NUMBER'] == cp['Front Desk']['number']\n"
      "for s in cp.sections():\n"
      "    for k, v in cp.items(s):\n"
      "        print(s + '\\t' + k + '\\t' + v)\n";
  qp::test::TempDir dir;
  writeFile(dir.path() / "dump.py", script);
  // 2>&1 puts any Python error into the output printed when the status check fails.
  const auto result = qp::test::runCommand("/usr/bin/python3 " + (dir.path() / "dump.py").string() +
                                           " '" + path().string() + "' 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  // configparser lowercases keys, so they show in lower case while section names keep theirs.
  EXPECT_EQ(result.output,
            "Index\tfront desk\t#\n"
            "Index\tback office\t#\n"
            "Defaults\t_entries\t2\n"
            "Defaults\tnumber\tnone\n"
            "Defaults\tretries\t3\n"
            "Front Desk\tnumber\t555 0100\n"
            "Front Desk\tretries\t4\n"
            "Back Office\tnumber\t+15550199\n"
            "Back Office\tretries\t2\n");
}

}  // namespace
}  // namespace qp::comm
