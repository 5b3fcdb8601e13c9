// The modem database and its component: the created file, records read
// with their defaults, tags, switches and baud rates, the names list, the
// exceptions of the INI family, and the example the README gives.
#include "comm/modem/ModemDBase.h"

#include <functional>

#include <gtest/gtest.h>

#include "comm/core/ErrorCodes.h"
#include "comm/core/QkExceptions.h"
#include "platform/MachineRoot.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::readFile;
using qp::test::writeFile;

// Each test gets a temporary machine root and a fresh database component. root_ is declared before
// modems_, so the root exists before the component is built and outlives it.
class ModemDBaseTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return qp::platform::windowsDirectory() / "QKMODEM.INI"; }
  // A file of the given "Index" lines, "_Entries" count and record sections.
  void writeDatabase(const std::string& index, int entries, const std::string& records) {
    // The Defaults section holds the "_Entries" count, which the names list follows, not the
    // number of Index lines. It also sets DialCmd, LockDTE and DefaultBaud, which a record takes
    // when it leaves them out.
    writeFile(path(), "[Index]\n" + index + "[Defaults]\n_Entries=" + std::to_string(entries) +
                          "\nDialCmd=ATD\nLockDTE=TRUE\nDefaultBaud=2400\n" + records);
  }
  // Only exceptions of type E are caught, so another type escapes and fails the test. If the call
  // returns normally, the failure names the code that was expected.
  template <typename E>
  static void expectRaises(const std::function<void()>& call, int code, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "nothing raised for " << code;
    } catch (const E& e) {
      EXPECT_EQ(e.ErrorCode(), code);
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  qp::test::TempMachineRoot root_;
  TQkModemDBase modems_;
};

TEST_F(ModemDBaseTest, OpeningAMissingFileCreatesItInTheWindowsDirectory) {
  // A file of that name in the current folder is not the database.
  qp::test::TempDir cwd;
  // This file in the current folder has one entry; a count of 0 below shows that the database
  // never read it.
  writeFile(cwd.path() / "QKMODEM.INI", "[Index]\nStray=#\n[Defaults]\n_Entries=1\n");
  const auto previous = std::filesystem::current_path();
  // The folder is changed only around the first query, which is the call that opens the database.
  // It is set back before the file is checked.
  std::filesystem::current_path(cwd.path());
  EXPECT_EQ(modems_.ModemCount(), 0);
  std::filesystem::current_path(previous);

  EXPECT_TRUE(modems_.ModemNameList().empty());
  // The created file has an empty Index and "_Entries=0", then the full set of defaults with
  // LockDTE TRUE and DefaultBaud 2400.
  EXPECT_EQ(readFile(path()),
            "[Index]\n\n[Defaults]\n_Entries=0\nInitCmd=ATZ^M\nDialCmd=ATD\nDialTerm=^M\n"
            "DialCancel=^M\nHangupCmd=+++~~~ATH0^M\nConfigCmd=ATE1Q0X1V1^M\nAnswerCmd=ATA^M\n"
            "OkMsg=OK\nConnectMsg=CONNECT\nBusyMsg=BUSY\nVoiceMsg=VOICE\nNoCarrierMsg=NO CARRIER\n"
            "NoDialToneMsg=NO DIAL\nErrorMsg=ERROR\nRingMsg=RING\nErrorCheckTags=\nCompressTags=\n"
            "LockDTE=TRUE\nDefaultBaud=2400\n");
}

TEST_F(ModemDBaseTest, TheFileNameMatchesWithoutRegardToCase) {
  writeFile(qp::platform::windowsDirectory() / "qkmodem.ini",
            "[Index]\nOne=#\n[Defaults]\n_Entries=1\n[One]\nInitCmd=ATZ\n");
  EXPECT_EQ(modems_.ModemCount(), 1);
  // No upper-case file was created, so the lower-case file was the one opened.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ModemDBaseTest, RecordsReadWithTheirDefaultsAndConversions) {
  // Plain takes every default. In EmptyDial, "#" reads as an empty DialCmd and "yEs" as true. In
  // Tags, "enabled" is false. Many has six error tags and keeps the first five; its 30-character
  // compress tag is cut to 21, and "fast" falls back to baud 2400. Odd reads "1" as true and keeps
  // -12 as given.
  writeDatabase("Plain=#\nEmptyDial=#\nTags=#\nMany=#\nOdd=#\n", 5,
                "[Plain]\nInitCmd=ATZ^M\n"
                "[EmptyDial]\nDialCmd=#\nLockDTE=yEs\nDefaultBaud=57600\n"
                "[Tags]\nErrorCheckTags=LAPM,ARQ\nCompressTags=V42BIS\nLockDTE=enabled\n"
                "[Many]\nErrorCheckTags=A,B,C,D,E,F\nCompressTags=" + std::string(30, 'x') + "\n"
                "LockDTE=0\nDefaultBaud=fast\n"
                "[Odd]\nLockDTE=1\nDefaultBaud=-12\n");
  struct Case {
    const char* name;
    std::string dialCmd;
    int errorTags;
    std::string firstError, lastError;
    int compressTags;
    std::string firstCompress;
    bool lockDTE;
    int baud;
  } cases[] = {
      {"Plain", "ATD", 0, "", "", 0, "", true, 2400},
      {"EmptyDial", "", 0, "", "", 0, "", true, 57600},
      {"Tags", "ATD", 2, "LAPM", "ARQ", 1, "V42BIS", false, 2400},
      {"Many", "ATD", 5, "A", "E", 1, std::string(21, 'x'), false, 2400},
      {"Odd", "ATD", 0, "", "", 0, "", true, -12},
  };
  for (const auto& c : cases) {
    TModemRecord r;
    modems_.ReadModemRecord(c.name, r);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.DialCmd, c.dialCmd) << c.name;
    EXPECT_EQ(r.ErrorTagCount, c.errorTags) << c.name;
    // Slot 0 is checked even when the count is 0, and must then be empty.
    EXPECT_EQ(r.ErrorTags[0], c.firstError) << c.name;
    // The last tag is checked only when there is one, so the index never becomes -1.
    if (c.errorTags > 0) {
      EXPECT_EQ(r.ErrorTags[c.errorTags - 1], c.lastError) << c.name;
    }
    EXPECT_EQ(r.CompressTagCount, c.compressTags) << c.name;
    EXPECT_EQ(r.CompressTags[0], c.firstCompress) << c.name;
    EXPECT_EQ(r.LockDTE, c.lockDTE) << c.name;
    EXPECT_EQ(r.DefaultBaud, c.baud) << c.name;
  }
}

TEST_F(ModemDBaseTest, SwitchesAndTagsAsTheDatabaseReadsThem) {
  // A switch is true only for one of TRUE, yes, On or 1, matched in any case against the whole
  // text. So "-1", "enabled", "TRUE " with its trailing space and "YESYES" all read as false.
  const std::pair<const char*, bool> switches[] = {
      {"TRUE", true}, {"yes", true}, {"On", true},      {"1", true},     {"", false},
      {"no", false},  {"-1", false}, {"enabled", false}, {"TRUE ", false}, {"YESYES", false}};
  for (const auto& [text, expected] : switches) EXPECT_EQ(ModemDbTextToBool(text), expected) << text;

  TTagList tags;
  EXPECT_EQ(ModemDbParseTags("", tags), 0);
  EXPECT_EQ(ModemDbParseTags("ARQ", tags), 1);
  // An empty field between commas is still counted as a tag.
  EXPECT_EQ(ModemDbParseTags("A,,B", tags), 3);
  EXPECT_EQ(tags[1], "");
  // Seven fields keep only five tags, so tags[4] holds the fifth field, "5".
  EXPECT_EQ(ModemDbParseTags("1,2,3,4,5,6,7", tags), 5);
  EXPECT_EQ(tags[4], "5");
}

TEST_F(ModemDBaseTest, ARecordMustBeInTheIndexWithTheValueHash) {
  // "Listed" has the index value "x" rather than "#", and "Unlisted" has no index line. Both raise
  // the same exception.
  writeDatabase("Listed=x\n", 1, "[Listed]\nInitCmd=ATZ\n[Unlisted]\nInitCmd=ATZ\n");
  TModemRecord r;
  for (const char* name : {"Listed", "Unlisted"})
    expectRaises<ERecordNotFound>([&] { modems_.ReadModemRecord(name, r); }, ecRecordNotFound,
                                  "Record not found in database");
}

TEST_F(ModemDBaseTest, TheNamesListFollowsTheCountAndTheSortedMode) {
  const std::string longName(31, 'z');
  writeDatabase("beta=#\nAlpha=#\n" + longName + "=#\nalpha=#\n", 4, "");
  // Unsorted, the list follows file order, keeps case and includes a 31-character name.
  EXPECT_EQ(modems_.ModemNameList(),
            (std::vector<std::string>{"beta", "Alpha", longName, "alpha"}));
  modems_.SetSortedIndex(true);
  // Sorted, "alpha" is left out because it differs from "Alpha" only in case.
  EXPECT_EQ(modems_.ModemNameList(), (std::vector<std::string>{"Alpha", "beta", longName}));

  // The count is read when the database opens.
  writeDatabase("beta=#\nAlpha=#\n", 0, "");
  // The file now says 0 entries, but the open database still returns its earlier three names.
  EXPECT_EQ(modems_.ModemNameList().size(), 3u);
  modems_.SetOpen(false);
  // After closing, the next call reopens the file and reads "_Entries=0".
  EXPECT_TRUE(modems_.ModemNameList().empty());

  writeDatabase("", 2, "");
  modems_.SetOpen(false);
  // A count of 2 with an empty Index raises a read error.
  expectRaises<EIniRead>([&] { modems_.ModemNameList(); }, ecIniRead,
                         "Generic INI file read error");
}

// Names of the full 31 characters each come back whole, however many.
TEST_F(ModemDBaseTest, LongNamesAreListedWhole) {
  std::vector<std::string> names;
  std::string index;
  for (char c : std::string("abcdef")) {
    names.push_back(std::string(31, c));
    index += names.back() + "=#\n";
  }
  // Six names of the full 31 characters each, with an entry count to match.
  writeDatabase(index, 6, "");
  EXPECT_EQ(modems_.ModemNameList(), names);
}

TEST_F(ModemDBaseTest, FileNameChangesReopenAndAFailedOpenIsRetried) {
  writeDatabase("One=#\n", 1, "");
  EXPECT_EQ(modems_.ModemCount(), 1);
  // A blank name falls back to QKMODEM.INI.
  modems_.SetFileName("   ");
  EXPECT_EQ(modems_.FileName(), "QKMODEM.INI");
  // A new name reopens the database. The file is created in the Windows directory with zero
  // entries.
  modems_.SetFileName("other.ini");
  EXPECT_TRUE(modems_.Open());
  EXPECT_EQ(modems_.ModemCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(qp::platform::windowsDirectory() / "other.ini"));

  modems_.SetOpen(false);
  modems_.SetFileName("/nonexistent-folder-of-quillpost/QKMODEM.INI");
  // The folder does not exist, so creating the file fails on first use and raises a write error.
  expectRaises<EIniWrite>([&] { modems_.ModemCount(); }, ecIniWrite,
                          "Generic INI file write error");
  // The open failed, so the database stays closed.
  EXPECT_FALSE(modems_.Open());
  modems_.SetFileName("QKMODEM.INI");
  // Setting the first name again retries the open, which now succeeds with its one entry.
  EXPECT_EQ(modems_.ModemCount(), 1);
}

TEST(ModemDBaseErrorTest, DatabaseCodesRaiseTheIniFamily) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {ecKeyTooLong, "Key string too long"},
      {ecNoFieldsDefined, "No fields defined in database"},
      {ecNoIndexKey, "No index defined for database"},
      {ecMustHaveIdString, "Invalid index key name"},
      {ecDatabaseNotPrepared, "iPrepareIniDatabase not called"},
      {ecDatabaseFull, "Maximum database records (999) reached"},
  };
  for (const auto& c : cases) {
    try {
      // With no component, each database code is raised as an exception of the EINI family
      // carrying that code and its text.
      CheckIniErrorCode(nullptr, c.code);
      ADD_FAILURE() << c.code;
    } catch (const EINI& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_THROW(CheckIniErrorCode(nullptr, ecDatabaseFull), EDatabaseFull);
  EXPECT_THROW(CheckIniErrorCode(nullptr, ecNoPortSelected), ENoPortSelected);
  // A code outside these is returned, not raised.
  EXPECT_EQ(CheckIniErrorCode(nullptr, 3), 3);
  TQkModemDBase loading;
  loading.SetLoading(true);
  // A component that is loading gets the code back instead of an exception.
  EXPECT_EQ(CheckIniErrorCode(&loading, ecIniWrite), ecIniWrite);
}

// The example record of the README, as an administrator would write it.
TEST_F(ModemDBaseTest, TheReadmeExampleReads) {
  const auto example = qp::test::sourceDir() / "tests/comm/modem/data/qkmodem-example.ini";
  writeFile(path(), readFile(example));
  ASSERT_EQ(modems_.ModemNameList(), std::vector<std::string>{"Generic Class 1/2 Fax"});
  TModemRecord r;
  // The name is looked up without regard to case.
  modems_.ReadModemRecord("generic class 1/2 fax", r);
  EXPECT_EQ(r.InitCmd, "AT&F^M");
  EXPECT_EQ(r.ConfigCmd, "ATE1Q0V1X4&C1&D2S0=0^M");
  EXPECT_EQ(r.HangupCmd, "+++~~~ATH0^M");
  EXPECT_EQ(r.NoDialToneMsg, "NO DIALTONE");
  EXPECT_EQ(r.ErrorTagCount, 5);
  EXPECT_EQ(r.ErrorTags[4], "V42");
  EXPECT_EQ(r.CompressTagCount, 4);
  EXPECT_EQ(r.CompressTags[0], "V42BIS");
  EXPECT_TRUE(r.LockDTE);
  EXPECT_EQ(r.DefaultBaud, 19200);
  // Reading changed nothing.
  EXPECT_EQ(readFile(path()), readFile(example));
}

TEST(ModemRecordTest, ConversionsCutEveryFieldToItsType) {
  ModemDbRecord db;
  db.Name = std::string(40, 'n');
  db.InitCmd = std::string(50, 'i');
  db.ConfigCmd = std::string(300, 'c');
  db.RingMsg = std::string(30, 'r');
  db.ErrorTagCount = 2;
  db.ErrorTags = {"LAPM", std::string(30, 't'), "ignored", "", ""};
  db.LockDTE = -1;
  db.DefaultBaud = 38400;
  // Each string is cut: a name of 40 to 31, InitCmd 50 to 41, ConfigCmd 300 to 255, RingMsg and a
  // tag of 30 to 21. A LockDTE of -1 reads as true.
  const TModemRecord r = ModemRecordFromDb(db);
  EXPECT_EQ(r.Name.size(), 31u);
  EXPECT_EQ(r.InitCmd.size(), 41u);
  EXPECT_EQ(r.ConfigCmd.size(), 255u);
  EXPECT_EQ(r.RingMsg.size(), 21u);
  EXPECT_EQ(r.ErrorTagCount, 2);
  EXPECT_EQ(r.ErrorTags[1].size(), 21u);
  EXPECT_EQ(r.ErrorTags[2], "");  // tags past the count are not copied
  EXPECT_TRUE(r.LockDTE);
  EXPECT_EQ(r.DefaultBaud, 38400);
  // Converting back writes true as -1, and the name stays at its cut length.
  const ModemDbRecord back = ModemDbRecordFromModem(r);
  EXPECT_EQ(back.LockDTE, -1);
  EXPECT_EQ(back.ErrorTags[0], "LAPM");
  EXPECT_EQ(back.Name, r.Name);
}

}  // namespace
}  // namespace qp::comm
