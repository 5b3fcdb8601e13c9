// The store on a small file system that fills up: what fails for want of
// room gives the room back, so that freeing space lets the work resume.
// - The commit journal's region, allocated by the first journaled write
//   into a new store, is given back whole when the disk cannot hold it.
// - A local delivery pass whose copies find the disk full leaves no file
//   that no record names; once room is made the next pass delivers every
//   line exactly once.
// - Whichever copy of a batch the disk fills at, no record is left without
//   its message and attachment files, and as room comes back step by step
//   every line ends with one whole copy.
// - A batch's list of delivered lines that finds no room leaves the list of
//   an earlier batch whose marks failed: those lines are marked by the next
//   pass, not delivered again.
// - Whichever disk call of a pass (the copies' files and records, the
//   marks, the list of delivered lines) first finds the disk full, the
//   pass loses and doubles nothing: once room is back every line ends
//   with one copy and its mark, and no working file is left.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <iostream>
#include <set>
#include <thread>

#include "store/LocalDelivery.h"
#include "store/RecLines.h"
#include "store/StoreError.h"
#include "tests/store/StoreTestFixture.h"
#include "tests/support/FullDiskSteps.h"
#include "tests/support/SmallFileSystem.h"

namespace qp::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

class StoreFullDiskTest : public StoreTest {
 protected:
  void makeStore(std::size_t bytes) {
    disk_ = std::make_unique<SmallFileSystem>(data_.path(), bytes);
    StoreTest::SetUp();
  }
  void SetUp() override {}
  void TearDown() override {
    StoreTest::TearDown();
    disk_.reset();
  }

  // Each recipient of the messages firstId + 1 to firstId + count has one
  // live copy, and every outgoing line is marked "Sent".
  void expectOneCopyEachAndMarked(int firstId, int count, const std::vector<std::string>& boxes) {
    std::map<std::pair<std::string, std::string>, int> copies;
    for (const Record& in : records("In"))
      if (in.at("DELETED") == "0") ++copies[{in.at("SUBJECT"), in.at("TOID")}];
    for (int n = 1; n <= count; ++n)
      for (const std::string& box : boxes)
        EXPECT_EQ((copies[{"full " + std::to_string(firstId + n), box}]), 1) << n << " " << box;
    for (const Record& out : records("Out"))
      for (const std::string& line : SplitMemoLines(out.at("TOREC")))
        EXPECT_NE(line.find("\tSent\t"), std::string::npos) << out.at("ID") << ": " << line;
  }

  // An outgoing record written as the SMTP server writes it.
  void appendMessage(int id, const std::vector<std::string>& boxes, std::size_t size,
                     std::size_t attachmentSize = 20 * 1024) {
    OutMessage m;
    m.id = id;
    m.subject = "full " + std::to_string(id);
    m.messageFile = "Subject: " + m.subject + "\r\n\r\n" + std::string(size, 'z') + "\r\n.\r\n";
    writeFile(attach() / AttachmentStoredName(id, 1), std::string(attachmentSize, 'a'));
    m.attach = {MakeSmtpAttachLine(AttachmentStoredName(id, 1), "a.bin", "application/octet-stream")};
    for (const std::string& box : boxes) m.toRec.push_back(localLine(box));
    appendOut(m);
  }

  // The files of the spool and attachment folders that no record names.
  std::vector<std::string> orphans() {
    std::set<std::string> ids;
    for (const Record& r : records()) ids.insert(r.at("ID"));
    std::vector<std::string> found;
    for (const fs::path& folder : {spool(), attach()}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = name.substr(0, name.find('.'));
        const bool named = !prefix.empty() && prefix.find_first_not_of("0123456789") == std::string::npos &&
                           ids.count(std::to_string(std::stol(prefix)));
        if (!named) found.push_back(entry.path().string());
      }
    }
    return found;
  }

  // The live incoming records that lack their message file or a file
  // their attachment lines name.
  std::vector<std::string> copiesWithoutFiles() {
    std::vector<std::string> found;
    for (const Record& in : records("In")) {
      if (in.at("DELETED") == "1") continue;
      if (!fs::exists(MessageFilePath(dataPath(), std::stoi(in.at("ID")))))
        found.push_back(in.at("ID") + " without its message file");
      for (const std::string& line : SplitMemoLines(in.at("ATTACH"))) {
        TAttInfo info;
        if (ParseAttachLine(line, info) == 0 && !fs::exists(attach() / info.StoredName))
          found.push_back(in.at("ID") + " without " + info.StoredName);
      }
    }
    return found;
  }

  // A new store in the same data folder, on the disk as it is.
  void freshStore() {
    StoreTest::TearDown();
    for (const auto& entry : fs::directory_iterator(data_.path())) fs::remove_all(entry.path());
    StoreTest::SetUp();
  }

  // A pass that may fail for want of room; its cause is shown.
  int passOnAFullDisk() {
    try {
      return LocalDeliveryPass();
    } catch (const std::exception& e) {
      std::cout << "the pass failed: " << e.what() << "\n";
      return 0;
    }
  }

  std::unique_ptr<SmallFileSystem> disk_;
};

TEST_F(StoreFullDiskTest, AJournalRegionWithoutRoomIsGivenBack) {
  ASSERT_NO_FATAL_FAILURE(makeStore(24 * kMiB));
  disk_->fill(6 * kMiB);
  const std::size_t before = disk_->freeBytes();
  {
    TStoreTable table(dataPath(), kMessagesTable);
    table.StartAppend();
    table.SetInteger("ID", 501);
    table.SetText("INOUT", "Out");
    EXPECT_THROW(table.AppendJournaled({}), EStoreError);
  }
  // A few pages may go to the table itself; the region's megabytes are back.
  EXPECT_GT(disk_->freeBytes() + 256 * 1024, before);
  EXPECT_TRUE(records().empty());

  disk_->free();
  TStoreTable table(dataPath(), kMessagesTable);
  table.StartAppend();
  table.SetInteger("ID", 502);
  table.SetText("INOUT", "Out");
  table.AppendJournaled({});
  table.SyncJournal();
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].at("ID"), "502");
}

TEST_F(StoreFullDiskTest, AFailedDeliveryPassLeavesNoFileAndTheNextDeliversEveryLineOnce) {
  ASSERT_NO_FATAL_FAILURE(makeStore(32 * kMiB));
  // A first pass makes the commit journal, as the first message would.
  appendMessage(600, {"alice@example.com"}, 1000);
  ASSERT_EQ(LocalDeliveryPass(), 1);
  constexpr int kMessages = 12;
  const std::vector<std::string> boxes = {"alice@example.com", "bob@example.com"};
  for (int n = 1; n <= kMessages; ++n) appendMessage(600 + n, boxes, 150 * 1024);

  // The copies share their messages' files: the room they need is that of
  // their records and memo texts.
  disk_->fill(16 * 1024);
  const int first = LocalDeliveryPass();
  EXPECT_LT(first, kMessages * 2) << "the disk was meant to fill during the pass";
  EXPECT_EQ(orphans(), std::vector<std::string>{});

  // A batch whose records did not all fit counts none of its lines; those
  // whose copies were stored are marked by the next pass, not delivered.
  disk_->free();
  const int second = LocalDeliveryPass();
  EXPECT_GT(second, 0);
  EXPECT_LE(first + second, kMessages * 2);
  EXPECT_FALSE(fs::exists(DeliveryListPath(dataPath())));
  std::map<std::pair<std::string, std::string>, int> copies;
  for (const Record& in : records("In")) {
    ++copies[{in.at("SUBJECT"), in.at("TOID")}];
    const std::string text = readFile(MessageFilePath(dataPath(), std::stoi(in.at("ID"))));
    EXPECT_EQ(text.rfind("Subject: " + in.at("SUBJECT") + "\r\n", 0), 0u) << in.at("ID");
  }
  for (int n = 1; n <= kMessages; ++n)
    for (const std::string& box : boxes) EXPECT_EQ((copies[{"full " + std::to_string(600 + n), box}]), 1) << n << box;
  for (const Record& out : records("Out"))
    for (const std::string& line : SplitMemoLines(out.at("TOREC")))
      EXPECT_NE(line.find("\tSent\t"), std::string::npos) << out.at("ID") << ": " << line;
  EXPECT_EQ(orphans(), std::vector<std::string>{});
}

// The disk fills somewhere among the copies of a batch (where depends on
// the room left): the record, memo, index or journal write of a copy fails
// inside a group of copies, some of them once the copy's record is in the
// table.  Room then comes back step by step, a pass after each step.
TEST_F(StoreFullDiskTest, ACopyIsNeverLeftWithoutItsFilesAndEveryLineEndsWithOneWholeCopy) {
  // A page of room more at a time: the disk fills at one copy after another.
  std::vector<std::size_t> roomLeft;
  for (std::size_t left = 0; left <= 96 * 1024; left += 4096) roomLeft.push_back(left);
  constexpr std::size_t kRoomSteps[] = {64 * 1024, 256 * 1024, kMiB};
  constexpr int kMessages = 30;
  // Far above the identifiers the store hands out to the copies.
  constexpr int kFirstId = 90000;
  const std::vector<std::string> boxes = {"alice@example.com", "bob@example.com", "carol@example.com"};
  for (const std::size_t left : roomLeft) {
    SCOPED_TRACE(std::to_string(left) + " bytes left");
    ASSERT_NO_FATAL_FAILURE(makeStore(48 * kMiB));
    appendMessage(kFirstId, {"alice@example.com"}, 100);
    ASSERT_EQ(LocalDeliveryPass(), 1);
    for (int n = 1; n <= kMessages; ++n) appendMessage(kFirstId + n, boxes, 100, 40 * 1024);

    disk_->fill(left);
    int delivered = LocalDeliveryPass();
    EXPECT_EQ(copiesWithoutFiles(), std::vector<std::string>{});
    for (const std::size_t room : kRoomSteps) {
      disk_->free();
      disk_->fill(room);
      delivered += LocalDeliveryPass();
      EXPECT_EQ(copiesWithoutFiles(), std::vector<std::string>{}) << room;
    }
    disk_->free();
    delivered += LocalDeliveryPass();
    EXPECT_LE(delivered, kMessages * 3);

    expectOneCopyEachAndMarked(kFirstId, kMessages, boxes);
    EXPECT_EQ(copiesWithoutFiles(), std::vector<std::string>{});
    EXPECT_EQ(orphans(), std::vector<std::string>{});
    TearDown();
  }
}

// Another process holds an outgoing record of the pass's first batch
// locked, so that batch's marks fail and its list stays for the next pass;
// the disk fills once that batch is done, and the next batch's list finds
// no room.
TEST_F(StoreFullDiskTest, AListThatFindsNoRoomLeavesTheListBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(makeStore(32 * kMiB));
  appendMessage(700, {"alice@example.com"}, 100);
  ASSERT_EQ(LocalDeliveryPass(), 1);
  const std::vector<std::string> boxes = {"alice@example.com", "bob@example.com"};
  constexpr int kFirstBatch = kDeliveryBatchCopies / 2;  // records, two copies each
  constexpr int kMessages = 2 * kFirstBatch + 22;
  constexpr int kLocked = 705;
  for (int n = 1; n <= kMessages; ++n) appendMessage(700 + n, boxes, 100);
  TStoreTable other(dataPath(), kMessagesTable);
  other.Query("ID=" + std::to_string(kLocked));
  ASSERT_TRUE(other.First());
  other.LockCurrent();

  // The last record of the first batch is marked once its commit is done.
  const auto firstBatchMarked = [&] {
    TStoreTable table(dataPath(), kMessagesTable);
    table.Query("ID=" + std::to_string(700 + kFirstBatch));
    return table.First() && table.Text("TOREC").find("\tSent\t") != std::string::npos;
  };
  int walked = 0;
  bool filled = false;
  LocalDeliveryPass([&] {
    if (++walked != kFirstBatch + 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!firstBatchMarked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    filled = firstBatchMarked();
    disk_->fill(0);
    return false;
  });
  ASSERT_TRUE(filled) << "the first batch was never marked";
  EXPECT_TRUE(fs::exists(DeliveryListPath(dataPath())));

  disk_->free();
  other.ReleaseLocks();
  LocalDeliveryPass();
  EXPECT_FALSE(fs::exists(DeliveryListPath(dataPath())));
  expectOneCopyEachAndMarked(700, kMessages, boxes);
  // Nothing is left of the list that found no room.
  EXPECT_EQ(WorkingFilesIn(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(orphans(), std::vector<std::string>{});
}

// The disk is full from the n-th disk call of a pass on, for every n up to
// the pass's last call; then room comes back and the next passes finish.
TEST_F(StoreFullDiskTest, WhereverAPassFindsTheDiskFullEveryLineEndsWithOneCopyAndItsMark) {
  constexpr int kMessages = 2;
  constexpr int kFirstId = 600;
  const std::vector<std::string> boxes = {"alice@example.com", "bob@example.com"};
  // A store whose journal a first pass has made, with the messages queued.
  const auto prepare = [&] {
    freshStore();
    appendMessage(kFirstId, {"alice@example.com"}, 100);
    ASSERT_EQ(LocalDeliveryPass(), 1);
    for (int n = 1; n <= kMessages; ++n) appendMessage(kFirstId + n, boxes, 2000, 1000);
  };
  // A tmpfs: its syncs cost nothing.
  ASSERT_NO_FATAL_FAILURE(makeStore(32 * kMiB));
  long calls = 0;
  {
    ASSERT_NO_FATAL_FAILURE(prepare());
    FullDiskFrom counting(0);
    ASSERT_EQ(LocalDeliveryPass(), kMessages * 2);
    calls = counting.calls();
  }
  ASSERT_GT(calls, 0);
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("the disk full from call " + std::to_string(n) + " of " + std::to_string(calls));
    ASSERT_NO_FATAL_FAILURE(prepare());
    int delivered = 0;
    {
      FullDiskFrom full(n);
      delivered += passOnAFullDisk();
    }
    EXPECT_EQ(copiesWithoutFiles(), std::vector<std::string>{});
    delivered += LocalDeliveryPass();
    delivered += LocalDeliveryPass();
    EXPECT_LE(delivered, kMessages * 2);

    expectOneCopyEachAndMarked(kFirstId, kMessages, boxes);
    EXPECT_EQ(copiesWithoutFiles(), std::vector<std::string>{});
    EXPECT_EQ(orphans(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(DeliveryListPath(dataPath())));
    EXPECT_EQ(WorkingFilesIn(data_.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qp::test
