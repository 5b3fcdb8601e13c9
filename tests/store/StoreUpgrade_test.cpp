// The start-up check: a store made before the newer index tags gets them
// once; damage the engine mends is logged and never called verified; a
// table cut short makes the sweeper set orphans aside instead of deleting
// them.
#include "store/StoreUpgrade.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "platform/AsciiText.h"
#include "store/StoreSweeper.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

namespace fs = std::filesystem;

class StoreUpgradeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    settings().Sweeper = 1;
    RegWriteInteger("Server", "ISP Log to file", 1);
  }
  std::string log() { return recentLog(kLogISP); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  fs::path storeFile(const std::string& extension) {
    for (const auto& entry : fs::directory_iterator(dataPath()))
      if (AsciiIEquals(entry.path().filename().string(), "MESSAGES" + extension)) return entry.path();
    return {};
  }
  // MESSAGES.DBF as an older installer made it: only the ID and MAILOUT tags.
  void makeOldMessagesTable() {
    for (const char* ext : {".DBF", ".FPT", ".QIX", ".QJL"})
      if (fs::path p = storeFile(ext); !p.empty()) fs::remove(p);
    StoreTable layout = *FindStoreTable(kMessagesTable);
    layout.tags.resize(2);
    int error = 0;
    ASSERT_TRUE(TStoreTable::Create(dataPath(), layout, error)) << error;
  }
};

TEST_F(StoreUpgradeTest, AnOlderStoreGetsTheNewTagsOnce) {
  makeOldMessagesTable();
  appendIn(11, 0);
  appendIn(12, 1);
  CheckAndUpgradeStore(dataPath());
  for (const char* tag : {"LOCALOUT", "INBOX", "SWEEP", "DELETED"})
    EXPECT_EQ(count(log(), std::string("Index tag ") + tag + " added to MESSAGES.DBF"), 1u) << tag;
  CheckAndUpgradeStore(dataPath());
  EXPECT_EQ(count(log(), "Index tag "), 4u) << log();
  TStoreTable table(dataPath(), kMessagesTable);
  table.Query(IncomingQueueQuery());
  ASSERT_TRUE(table.First());
  EXPECT_EQ(table.Integer(col::msg::kId), 11);
  EXPECT_FALSE(table.Next());
  EXPECT_TRUE(AsciiIEquals(table.TagUsed(), "INBOX"));
}

// Bytes of the index flipped, its magic among them: the store is never
// said to be verified, and whatever opens it afterwards answers right.
TEST_F(StoreUpgradeTest, ADamagedIndexIsLoggedAndNeverCalledVerified) {
  for (int id = 21; id <= 25; ++id) appendIn(id, 0);
  fs::path index = storeFile(".QIX");
  ASSERT_FALSE(index.empty());
  {
    std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
    for (std::streamoff at : {std::streamoff(0), std::streamoff(40)}) {
      file.seekg(at);
      std::string bytes(at == 0 ? 7 : 40, '\0');
      file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      for (char& c : bytes) c = static_cast<char>(~c);
      file.seekp(at);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  TSweeper sweeper;
  sweeper.WaitFor();
  const std::string text = log();
  EXPECT_EQ(text.find("Message Store Integrity has been verified."), std::string::npos) << text;
  EXPECT_TRUE(text.find("Message Store damage found in MESSAGES.DBF") != std::string::npos ||
              text.find("Message Store Integrity could not be verified") != std::string::npos)
      << text;
  if (sweeper.Succeeded()) {
    TStoreTable table(dataPath(), kMessagesTable);
    table.SelectTag(kTagMessageId);
    EXPECT_TRUE(table.Seek("23"));
  }
}

// A table cut in the middle of its records: the spool files of the lost
// records are set aside, not deleted, and the files of the records that
// remain stay where they are.
TEST_F(StoreUpgradeTest, ATableCutShortMakesTheSweeperSetOrphansAside) {
  for (int id = 31; id <= 38; ++id) {
    appendIn(id, 0);
    writeFile(spool() / std::to_string(id), "message " + std::to_string(id));
  }
  fs::path table = storeFile(".DBF");
  const auto size = fs::file_size(table);
  fs::resize_file(table, size - (size / 3));  // a third of the file, records included
  RunStoreSweeper();
  ASSERT_TRUE(JoinStoreSweeper(std::chrono::seconds(30)));
  const std::string text = log();
  EXPECT_NE(text.find("Message Store damage found in MESSAGES.DBF"), std::string::npos) << text;
  EXPECT_EQ(text.find("Message Store Integrity has been verified."), std::string::npos) << text;
  std::vector<std::string> kept = namesIn(spool());
  std::vector<std::string> aside = namesIn(OrphanFolder(dataPath()) / spool().filename());
  EXPECT_FALSE(aside.empty());
  EXPECT_EQ(kept.size() + aside.size(), 8u);
  for (const std::string& name : aside)
    EXPECT_EQ(readFile(OrphanFolder(dataPath()) / spool().filename() / name), "message " + name);
}

}  // namespace
}  // namespace qp::test
