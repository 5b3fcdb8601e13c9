// The start-up sweep: orphan message and attachment files go, files of
// live records stay, finished records go with their files, and "Sweeper" 0
// leaves everything as it was.
#include "store/StoreSweeper.h"

#include <gtest/gtest.h>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

// Sweeping is turned on for every test. The Sweeper-zero test turns it off again. ids returns the
// ID column of each record, as text, in records() order.
class StoreSweeperTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    settings().Sweeper = 1;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> result;
    for (const Record& r : records()) result.push_back(r.at("ID"));
    return result;
  }
};

// Spool files whose names are not a record's ID go, while directories stay. Attachments named for
// records 123 and 124 stay, while 125's and "readme" go. The installer file and directory 77, with
// its contents, are left alone.
TEST_F(StoreSweeperTest, OrphanFilesGoAndFilesOfAnyRecordStay) {
  appendIn(123, 0);
  OutMessage live;
  live.id = 124;
  live.messageFile.clear();
  live.toRec = {localLine("bob@example.com")};
  appendOut(live);
  for (const char* name : {"123", "124", "125", "junk", ".9.copy"}) writeFile(spool() / name, "x");
  for (const char* name : {"00000123.002", "00000124.001", "00000125.001", "vexo32ins.exe", "readme"})
    writeFile(attach() / name, "x");
  std::filesystem::create_directories(attach() / "77");
  writeFile(attach() / "77" / "a.txt", "kept");
  std::filesystem::create_directories(spool() / "sub");

  // SweepStore is called directly and its results are checked as soon as it returns.
  SweepStore();

  EXPECT_EQ(namesIn(spool()), (std::vector<std::string>{"123", "124", "sub"}));
  EXPECT_EQ(namesIn(attach()),
            (std::vector<std::string>{"00000123.002", "00000124.001", "77", "vexo32ins.exe"}));
  EXPECT_EQ(readFile(attach() / "77" / "a.txt"), "kept");
  EXPECT_EQ(ids(), (std::vector<std::string>{"123", "124"}));
}

// Out with status 0 (201) and In with status 2 or 1 (203, 204) are finished. Out with status 1 and
// In with status 0 live on. Each record also names "vexo32ins.exe", which must survive its
// finished records.
TEST_F(StoreSweeperTest, FinishedRecordsGoWithTheirFilesAndLiveOnesStay) {
  struct Rec {
    int id;
    const char* inOut;
    int status;
    bool stays;
  } recs[] = {{201, "Out", 0, false}, {202, "Out", 1, true}, {203, "In", 2, false},
              {204, "In", 1, false},  {205, "In", 0, true}};
  for (const Rec& r : recs) {
    std::string storedName = AttachmentStoredName(r.id, 1);
    std::vector<std::string> attachLines = {MakeSmtpAttachLine(storedName, "a.txt", "text/plain"),
                                            MakeSmtpAttachLine("vexo32ins.exe", "i.exe", "x")};
    writeFile(spool() / std::to_string(r.id), "m");
    writeFile(attach() / storedName, "a");
    if (std::string(r.inOut) == "In") {
      appendIn(r.id, r.status, attachLines);
    } else {
      OutMessage m;
      m.id = r.id;
      m.status = r.status;
      m.attach = attachLines;
      m.toRec = {localLine("bob@example.com")};
      appendOut(m);
    }
  }
  writeFile(attach() / "vexo32ins.exe", "installer");

  SweepStore();

  std::vector<std::string> kept;
  for (const Rec& r : recs) {
    bool file = std::filesystem::exists(spool() / std::to_string(r.id));
    bool att = std::filesystem::exists(attach() / AttachmentStoredName(r.id, 1));
    EXPECT_EQ(file, r.stays) << r.id;
    EXPECT_EQ(att, r.stays) << r.id;
    if (r.stays) kept.push_back(std::to_string(r.id));
  }
  // Finished records must be removed from the table itself, not merely marked deleted.
  EXPECT_EQ(ids(), kept) << "the table was packed";
  EXPECT_EQ(readFile(attach() / "vexo32ins.exe"), "installer");
}

// Records 301 (live) and 302 (finished) name one file, which stays while 301 lives. Record 303
// names a path climbing out of the attachment directory. That file is not removed, though record
// 303 is.
TEST_F(StoreSweeperTest, AttachmentNamedForAnotherLiveRecordIsNotTakenWithAFinishedOne) {
  // A finished copy whose attachment line names the file of another copy
  // that is still waiting for its owner.
  writeFile(attach() / "00000301.001", "shared");
  std::vector<std::string> lines = {MakeSmtpAttachLine("00000301.001", "a.txt", "text/plain")};
  appendIn(301, 0, lines);
  appendIn(302, 2, lines);
  writeFile(attach() / "../escape.txt", "outside");
  appendIn(303, 2, {MakeSmtpAttachLine("../escape.txt", "e.txt", "text/plain")});

  SweepStore();

  EXPECT_EQ(readFile(attach() / "00000301.001"), "shared");
  EXPECT_TRUE(std::filesystem::exists(attach() / "../escape.txt"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"301"}));
}

// File logging is on, yet with Sweeper 0 RunStoreSweeper removes neither the orphan nor finished
// record 401 and writes no log file for today.
TEST_F(StoreSweeperTest, SweeperZeroChangesAndLogsNothing) {
  RegWriteInteger("Server", "ISP Log to file", 1);
  settings().Sweeper = 0;
  appendIn(401, 2);
  writeFile(spool() / "999", "orphan");
  RunStoreSweeper();
  EXPECT_TRUE(std::filesystem::exists(spool() / "999"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"401"}));
  EXPECT_FALSE(std::filesystem::exists(LogFilePath("ISP", std::chrono::system_clock::now())));
}

TEST_F(StoreSweeperTest, ThreadRunsTheSweepToItsEndAndLogs) {
  RegWriteInteger("Server", "ISP Log to file", 1);
  writeFile(spool() / "999", "orphan");
  RunStoreSweeper();
  // The orphan walk runs beside the servers; shutdown joins it.
  ASSERT_TRUE(JoinStoreSweeper(std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(spool() / "999"));
  std::string log = recentLog("ISP");
  EXPECT_NE(log.find("Starting to verify Message Store Integrity..."), std::string::npos) << log;
  EXPECT_NE(log.find("Message Store Integrity has been verified."), std::string::npos) << log;
}

// With DataPath pointing at a missing directory, waiting on the sweeper must end with Succeeded
// false rather than an exception.
TEST_F(StoreSweeperTest, AStoreThatCannotBeOpenedEndsTheSweepWithoutHarm) {
  settings().DataPath = (data_.path() / "nowhere").string() + "/";
  TSweeper sweeper;
  sweeper.WaitFor();
  EXPECT_FALSE(sweeper.Succeeded());
}

}  // namespace
}  // namespace qp::test
