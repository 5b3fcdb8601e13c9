// A delivery pass killed (as kill -9 would) at each durable step of a
// batch: the list of the lines it delivers, the copies' commit journal
// entries and their sync, the entries of the "Sent" marks and their sync,
// and the checkpoint that brings the table up to date.  After the restart
// every copy in the store names a message file with the whole message and
// every line marked "Sent" has its copy; the next pass leaves every line
// with exactly one copy: a line whose copy was stored when the pass died
// is marked, never delivered again, wherever the kill fell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "base/Settings.h"
#include "base/RegistryAccess.h"
#include "store/LocalDelivery.h"
#include "store/StoreSweeper.h"
#include "store/RecLines.h"
#include "tests/store/RecentLog.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

// Enough copies for two entries of copies (kJournaledChangesPerEntry to
// an entry) and one of marks.
constexpr int kRecords = 20;
const char* const kRecipients[] = {"bob@example.com", "carol@example.com"};
constexpr int kLines = kRecords * 2;

struct CrashCase {
  const char* exitAt;  // QUILLPOST_EXIT_AT for the pass; "" lets it finish
  int storedAtCrash;   // copies in the store after the restart
  int sentAtCrash;     // lines marked "Sent" after the restart
};

// The entries are counted from 1: the batch's list of lines, the copies
// (32 to an entry), then the marks (one entry for the 20 records);
// "journal-group-change" is passed by each copy and each record marked
// once its writes are in the table, "journal-change" by each entry before
// it is written.  The first checkpoint starts the journal of a table that
// never had one; the second is the one at the end of the pass.
const CrashCase kCases[] = {
    {"journal-entry:1", 0, 0},
    {"journal-group-change:1", 0, 0},  // the first copy in the table, no entry for it
    {"journal-change:2", 0, 0},        // 32 copies in the table, their entry not written
    {"journal-entry:2", 32, 0},
    {"journal-group-change:40", 32, 0},  // 8 more copies in the table, no entry for them
    {"journal-entry:3", kLines, 0},
    {"journal-sync:1", kLines, 0},  // between the copies' sync and the marks'
    {"journal-group-change:41", kLines, 2},  // the first marks in the table, no entry for them
    {"journal-group-change:50", kLines, 20},
    {"journal-change:4", kLines, kLines},
    {"journal-entry:4", kLines, kLines},
    {"journal-sync:2", kLines, kLines},
    {"checkpoint-files:2", kLines, kLines},
    {"checkpoint-tables:2", kLines, kLines},
    {"", kLines, kLines},
};

std::string subjectOf(int n) { return "crash " + std::to_string(n); }
std::string messageFileOf(int n) {
  return "Subject: " + subjectOf(n) + "\r\n\r\n" + std::string(3000 + n, 'm') + "\r\n.\r\n";
}

// The pass in a process of its own: this program started with the data
// folder in QP_DELIVERY_WORKER_DATA.
TEST(LocalDeliveryCrashWorker, DISABLED_RunPass) {
  const char* data = std::getenv("QP_DELIVERY_WORKER_DATA");
  if (data == nullptr) GTEST_SKIP() << "runs only as the second process";
  settings().reset();
  settings().DataPath = data;
  EXPECT_EQ(LocalDeliveryPass(), kLines);
}

class DeliveryCrashFixture : public StoreTest {
 protected:
  using Line = std::pair<std::string, std::string>;  // subject, recipient

  void appendRecords() {
    for (int n = 1; n <= kRecords; ++n) {
      OutMessage m;
      m.id = 700 + n;
      m.subject = subjectOf(n);
      m.messageFile = messageFileOf(n);
      for (const char* address : kRecipients) m.toRec.push_back(localLine(address));
      appendOut(m);
    }
  }

  // A pass in a process of its own, ended at exitAt ("": none).
  void runPass(const std::string& exitAt) {
    ChildProcess pass(helperRoleCommand("LocalDeliveryCrashWorker.DISABLED_RunPass"),
                      {"QP_DELIVERY_WORKER_DATA=" + dataPath(), "QUILLPOST_EXIT_AT=" + exitAt});
    const int status = pass.wait(std::chrono::seconds(120));
    ASSERT_TRUE(WIFEXITED(status)) << pass.output();
    ASSERT_EQ(WEXITSTATUS(status), exitAt.empty() ? 0 : 137) << pass.output();
  }

  // The copies of each line, with a check that each names its whole file.
  std::map<Line, int> copies() {
    std::map<Line, int> count;
    for (const Record& in : records("In")) {
      const int id = std::stoi(in.at("ID"));
      const int n = std::stoi(in.at("SUBJECT").substr(6));
      EXPECT_EQ(readFile(MessageFilePath(dataPath(), id)), messageFileOf(n)) << "copy " << id;
      ++count[{in.at("SUBJECT"), in.at("TOID")}];
    }
    return count;
  }

  std::map<Line, bool> sent() {
    std::map<Line, bool> marks;
    for (const Record& out : records("Out")) {
      for (const std::string& line : SplitMemoLines(out.at("TOREC"))) {
        TRecInfo rec;
        EXPECT_EQ(ParseRecLine(line, rec), 0) << line;
        marks[{out.at("SUBJECT"), rec.Address}] = rec.Status == "Sent";
      }
    }
    return marks;
  }
};

class LocalDeliveryCrashTest : public DeliveryCrashFixture,
                               public ::testing::WithParamInterface<CrashCase> {};

TEST_P(LocalDeliveryCrashTest, EveryCopyIsStoredWholeAndMarkedLinesAreNotDeliveredAgain) {
  const CrashCase& c = GetParam();
  appendRecords();
  ASSERT_NO_FATAL_FAILURE(runPass(c.exitAt));

  const std::map<Line, int> stored = copies();
  const std::map<Line, bool> marked = sent();
  int storedCount = 0, sentCount = 0;
  for (const auto& [line, count] : stored) {
    EXPECT_EQ(count, 1) << line.first << " to " << line.second;
    storedCount += count;
  }
  for (const auto& [line, isSent] : marked) {
    if (!isSent) continue;
    ++sentCount;
    EXPECT_EQ(stored.count(line), 1u) << line.first << " to " << line.second << " is marked without its copy";
  }
  EXPECT_EQ(storedCount, c.storedAtCrash);
  EXPECT_EQ(sentCount, c.sentAtCrash);

  // The lines whose copies are stored are marked first, the rest delivered.
  EXPECT_EQ(LocalDeliveryPass(), kLines - storedCount);
  EXPECT_FALSE(std::filesystem::exists(DeliveryListPath(dataPath())));
  const std::map<Line, int> after = copies();
  for (const auto& [line, isSent] : sent()) {
    EXPECT_TRUE(isSent) << line.first << " to " << line.second;
    EXPECT_EQ(after.count(line) ? after.at(line) : 0, 1) << line.first << " to " << line.second;
  }
  EXPECT_EQ(after.size(), static_cast<std::size_t>(kLines));
}

void PrintTo(const CrashCase& c, std::ostream* out) { *out << (*c.exitAt ? c.exitAt : "none"); }

INSTANTIATE_TEST_SUITE_P(KillPoints, LocalDeliveryCrashTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = *info.param.exitAt ? info.param.exitAt : "none";
                           for (char& ch : name)
                             if (ch == '-' || ch == ':') ch = '_';
                           return name;
                         });

// A pass finishing the list an earlier pass left removes a listed copy
// that lacks its message file and dies as it marks the next listed line.
// The removed copy is no copy its owner deleted: the pass after the
// restart delivers its line again, once, and marks the other.
TEST_F(DeliveryCrashFixture, ACopyRemovedForALackingFileBeforeAKillIsDeliveredAgain) {
  const std::string line = localLine("alice@example.com");
  std::string list;
  for (const int id : {801, 802}) {
    OutMessage m;
    m.id = id;
    m.subject = subjectOf(id);
    m.messageFile = messageFileOf(id);
    m.toRec = {line};
    appendOut(m);
    appendIn(id + 100, 0);
    list += std::to_string(id) + "\t" + std::to_string(id + 100) + "\t" + line + "\n";
  }
  writeFile(MessageFilePath(dataPath(), 902), messageFileOf(802));
  writeFile(DeliveryListPath(dataPath()), list);
  ASSERT_NO_FATAL_FAILURE(runPass("journal-entry:1"));
  ASSERT_TRUE(std::filesystem::exists(DeliveryListPath(dataPath())));

  EXPECT_EQ(LocalDeliveryPass(), 1);
  EXPECT_FALSE(std::filesystem::exists(DeliveryListPath(dataPath())));
  std::map<std::string, int> live;
  for (const Record& in : records("In"))
    if (in.at("DELETED") == "0") ++live[in.at("ID") == "902" ? subjectOf(802) : in.at("SUBJECT")];
  EXPECT_EQ(live[subjectOf(801)], 1);
  EXPECT_EQ(live[subjectOf(802)], 1);
  for (const Record& out : records("Out"))
    EXPECT_EQ(SplitMemoLines(out.at("TOREC")), std::vector<std::string>{localLine("alice@example.com", "Sent")})
        << out.at("ID");
}

// The start after a pass died with its marks durable and the table not
// yet brought up to date: the journal's replay is a recovery, not damage.
// It is logged as what was completed, the sweep runs (the records whose
// lines are all "Sent" go with their files) and the store is verified.
TEST_F(DeliveryCrashFixture, AStartAfterAKillLogsTheReplayAndSweeps) {
  RegWriteInteger("Server", "ISP Log to file", 1);
  settings().Sweeper = 1;
  appendRecords();
  ASSERT_NO_FATAL_FAILURE(runPass("journal-sync:2"));
  RunStoreSweeper();
  ASSERT_TRUE(JoinStoreSweeper(std::chrono::seconds(60)));
  const std::string log = recentLog(kLogISP);
  EXPECT_NE(log.find("Message Store recovered in MESSAGES.DBF: "), std::string::npos) << log;
  EXPECT_NE(log.find("were completed from the commit journal"), std::string::npos) << log;
  EXPECT_EQ(log.find("damage"), std::string::npos) << log;
  EXPECT_NE(log.find("Message Store Integrity has been verified."), std::string::npos) << log;
  EXPECT_TRUE(records("Out").empty());
  for (int n = 1; n <= kRecords; ++n)
    EXPECT_FALSE(std::filesystem::exists(MessageFilePath(dataPath(), 700 + n))) << n;
  EXPECT_EQ(copies().size(), static_cast<std::size_t>(kLines));
}

}  // namespace
}  // namespace qp::test
