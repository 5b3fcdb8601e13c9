// The poller's memory of stored messages: one file per remote mailbox under
// the data path, read again by the next poll, that forgets what it is told
// to and tells remote mailboxes apart whatever their logins and hosts hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "server/poller/CollectedUids.h"
#include "store/StoreBatch.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

TEST(CollectedUids, TheNextPollRemembersWhatThisOneDid) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  {
    TCollectedUids uids(dataPath, "alice", "pop.isp.test");
    EXPECT_TRUE(uids.Empty());
    uids.Remember("u1", 101, batch);
    uids.Remember("u2", 102, batch);
    uids.Remember("u3", 0, batch);
  }
  const struct {
    const char* step;
    std::set<std::string> forget, keepOnly;
    std::map<std::string, int> left;
  } steps[] = {
      {"nothing forgotten", {}, {"u1", "u2", "u3"}, {{"u1", 101}, {"u2", 102}, {"u3", 0}}},
      {"deleted at QUIT", {"u2", "unknown"}, {"u1", "u2", "u3"}, {{"u1", 101}, {"u3", 0}}},
      {"no longer listed", {}, {"u3", "u9"}, {{"u3", 0}}},
      {"nothing listed", {}, {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    {
      TCollectedUids uids(dataPath, "alice", "pop.isp.test");
      uids.Forget(s.forget);
      uids.KeepOnly(s.keepOnly);
    }
    const TCollectedUids again(dataPath, "alice", "pop.isp.test");
    for (const char* uid : {"u1", "u2", "u3"}) {
      int recordId = -1;
      const auto expected = s.left.find(uid);
      EXPECT_EQ(again.Remembered(uid, recordId), expected != s.left.end()) << uid;
      if (expected != s.left.end()) {
        EXPECT_EQ(recordId, expected->second) << uid;
      }
    }
    EXPECT_EQ(again.Empty(), s.left.empty());
  }
}

// A crash may cut the line being added short: that line is not read as an
// entry (a record identifier cut to a shorter one could name another
// message's record).
TEST(CollectedUids, ALineCutShortIsNoEntry) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  TCollectedUids(dataPath, "alice", "pop.isp.test").Remember("whole", 1234, batch);
  const fs::path file = fs::directory_iterator(data.path() / "PolledUids")->path();
  test::writeFile(file, test::readFile(file) + "cut 12");
  const TCollectedUids uids(dataPath, "alice", "pop.isp.test");
  int recordId = 0;
  EXPECT_TRUE(uids.Remembered("whole", recordId));
  EXPECT_EQ(recordId, 1234);
  EXPECT_FALSE(uids.Remembered("cut", recordId));
}

TEST(CollectedUids, EachRemoteMailboxHasItsOwnMemory) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  const struct {
    const char* login;
    const char* host;
  } boxes[] = {{"alice", "pop.isp.test"}, {"alice", "pop2.isp.test"}, {"bob", "pop.isp.test"},
               {"a/b", "c"},             {"a", "b/c"},              {"../x", "y"},
               {"a b", "c"},             {"a%20b", "c"}};
  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    TCollectedUids uids(dataPath, boxes[i].login, boxes[i].host);
    EXPECT_TRUE(uids.Empty()) << boxes[i].login << "@" << boxes[i].host;
    uids.Remember("uid", static_cast<int>(i) + 1, batch);
  }
  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    const TCollectedUids uids(dataPath, boxes[i].login, boxes[i].host);
    int recordId = 0;
    EXPECT_TRUE(uids.Remembered("uid", recordId));
    EXPECT_EQ(recordId, static_cast<int>(i) + 1) << boxes[i].login << "@" << boxes[i].host;
  }
  // Every file lies in the one folder.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, std::size(boxes));
  for (const auto& entry : fs::directory_iterator(data.path())) EXPECT_EQ(entry.path().filename(), "PolledUids");
}

}  // namespace
}  // namespace qp
