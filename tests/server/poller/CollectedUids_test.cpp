// The poller's memory of stored messages: one file per remote mailbox under
// the data path, read again by the next poll, that keeps each unique id
// whole whatever it holds, forgets what it is told to, tells remote
// mailboxes apart whatever their logins and hosts hold, and refuses a file
// it cannot name or read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "server/poller/CollectedUids.h"
#include "server/poller/UidListing.h"
#include "store/StoreBatch.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// The memory of login at host with every entry of its file read.
TCollectedUids Loaded(const std::string& dataPath, const std::string& login, const std::string& host) {
  TCollectedUids uids(dataPath, login, host);
  uids.Load([](const std::string&) { return true; });
  return uids;
}

TEST(CollectedUids, TheNextPollRemembersWhatThisOneDid) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  {
    TCollectedUids uids = Loaded(dataPath, "alice", "pop.isp.test");
    EXPECT_TRUE(uids.Empty());
    uids.Remember("u1", 1001, 101, batch);
    uids.Remember("u2", 1002, 102, batch);
    uids.Remember("u3", 1003, 0, batch);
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
      uids.KeepOnly([&](const std::string& uid) { return s.keepOnly.contains(uid); });
    }
    const TCollectedUids again = Loaded(dataPath, "alice", "pop.isp.test");
    for (const char* uid : {"u1", "u2", "u3"}) {
      const auto expected = s.left.find(uid);
      const TCollectedUids::TEntry* entry = again.Find(uid);
      EXPECT_EQ(entry != nullptr, expected != s.left.end()) << uid;
      if (entry != nullptr && expected != s.left.end()) {
        EXPECT_EQ(entry->recordId, expected->second) << uid;
        EXPECT_EQ(entry->size, 1000 + (uid[1] - '0')) << uid;
      }
    }
    EXPECT_EQ(again.Empty(), s.left.empty());
  }
}

// A poll reads of the memory only the ids it asks for; forgetting some
// rewrites the file without losing the entries it did not read.
TEST(CollectedUids, OnlyTheIdsAskedForAreReadAndTheOthersStay) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  {
    TCollectedUids uids(dataPath, "alice", "pop.isp.test");
    for (int n = 1; n <= 6; ++n) {
      uids.Remember("u" + std::to_string(n), 1000 + n, 100 + n, batch);
      if (n % 2 == 0) uids.MarkStored("u" + std::to_string(n));
    }
  }
  const auto asked = [](const std::string& uid) { return uid == "u2" || uid == "u3"; };
  const struct {
    const char* step;
    std::set<std::string> forget;
    std::set<std::string> left;
  } steps[] = {{"nothing forgotten", {}, {"u1", "u2", "u3", "u4", "u5", "u6"}},
               {"one read and one not read forgotten", {"u2", "u5"}, {"u1", "u3", "u4", "u6"}},
               {"only ids not read forgotten", {"u1", "u6"}, {"u3", "u4"}}};
  std::set<std::string> present{"u1", "u2", "u3", "u4", "u5", "u6"};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    {
      TCollectedUids uids(dataPath, "alice", "pop.isp.test");
      uids.Load(asked);
      for (const std::string uid : {"u1", "u2", "u3", "u4", "u5", "u6"})
        EXPECT_EQ(uids.Find(uid) != nullptr, asked(uid) && present.contains(uid)) << uid;
      uids.Forget(s.forget);
      for (const std::string& uid : s.forget) EXPECT_EQ(uids.Find(uid), nullptr) << uid;
    }
    const TCollectedUids again = Loaded(dataPath, "alice", "pop.isp.test");
    for (int n = 1; n <= 6; ++n) {
      const std::string uid = "u" + std::to_string(n);
      const TCollectedUids::TEntry* entry = again.Find(uid);
      ASSERT_EQ(entry != nullptr, s.left.contains(uid)) << uid;
      if (entry == nullptr) continue;
      EXPECT_EQ(entry->size, 1000 + n) << uid;
      EXPECT_EQ(entry->recordId, 100 + n) << uid;
      EXPECT_EQ(entry->stored, n % 2 == 0) << uid;
    }
    present = s.left;
  }
}

// A crash may cut the line being added short: that line is not read as an
// entry (a record identifier cut to a shorter one could name another
// message's record).
TEST(CollectedUids, ALineCutShortIsNoEntry) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  TCollectedUids(dataPath, "alice", "pop.isp.test").Remember("whole", 500, 1234, batch);
  const fs::path file = fs::directory_iterator(data.path() / "PolledUids")->path();
  test::writeFile(file, test::readFile(file) + "cut 500 12");
  const TCollectedUids uids = Loaded(dataPath, "alice", "pop.isp.test");
  ASSERT_NE(uids.Find("whole"), nullptr);
  EXPECT_EQ(uids.Find("whole")->recordId, 1234);
  EXPECT_EQ(uids.Find("cut"), nullptr);
}

// Unique ids are any characters (quotes, blanks, "%", even controls and
// bytes above 126 from providers that break the rules): each is kept
// whole and apart from every other, with its size and its stored mark.
// A line of an older memory ("uid record-id") is read without a size.
TEST(CollectedUids, EveryIdIsKeptWholeWithItsSizeAndMark) {
  test::TempDir data;
  const std::string dataPath = data.path().string() + "/";
  TStoreBatch batch(dataPath);
  const std::vector<std::string> ids = {"\"q\"1", "\"q\"2", "a b", "a  b", "a%20b", "%", "tab\there",
                                        "cr\rlf\n", "\xE9t\xE9", "ends in blank ", "stored"};
  {
    TCollectedUids uids(dataPath, "alice", "pop.isp.test");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      uids.Remember(ids[i], 100 + static_cast<long long>(i), 10 + static_cast<int>(i), batch);
      if (i % 2 == 0) uids.MarkStored(ids[i]);
    }
  }
  const fs::path file = fs::directory_iterator(data.path() / "PolledUids")->path();
  test::writeFile(file, test::readFile(file) + "old 77\n");
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "after the file was written whole" : "as appended");
    if (rewritten) TCollectedUids(dataPath, "alice", "pop.isp.test").Forget({"not there", "old"});
    const TCollectedUids uids = Loaded(dataPath, "alice", "pop.isp.test");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const TCollectedUids::TEntry* entry = uids.Find(ids[i]);
      ASSERT_NE(entry, nullptr) << ids[i];
      EXPECT_EQ(entry->size, 100 + static_cast<long long>(i)) << ids[i];
      EXPECT_EQ(entry->recordId, 10 + static_cast<int>(i)) << ids[i];
      EXPECT_EQ(entry->stored, i % 2 == 0) << ids[i];
    }
    EXPECT_EQ(uids.Find("q"), nullptr);
    EXPECT_EQ(uids.Find("a"), nullptr);
    const TCollectedUids::TEntry* old = uids.Find("old");
    if (rewritten) {
      EXPECT_EQ(old, nullptr);
    } else {
      ASSERT_NE(old, nullptr);
      EXPECT_EQ(old->size, TCollectedUids::kSizeUnknown);
      EXPECT_EQ(old->recordId, 77);
    }
  }
}

// A memory whose file cannot be named or read, or whose folder is no
// folder, is refused at once: the poller then passes over that mailbox.
TEST(CollectedUids, AFileThatCannotBeNamedOrReadIsRefused) {
  const struct {
    const char* name;
    std::string login;
    bool folderIsAFile, fileIsAFolder;
  } cases[] = {{"a folder in the file's place", "alice", false, true},
               {"a file in the folder's place", "alice", true, false},
               {"a name longer than the file system allows", std::string(300, 'l'), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    const std::string dataPath = data.path().string() + "/";
    if (c.folderIsAFile) test::writeFile(data.path() / "PolledUids", "in the way");
    if (c.fileIsAFolder) fs::create_directories(data.path() / "PolledUids" / "alice@pop.isp.test.uid");
    EXPECT_THROW(TCollectedUids(dataPath, c.login, "pop.isp.test"), ECollectedUidsError);
  }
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
    TCollectedUids uids = Loaded(dataPath, boxes[i].login, boxes[i].host);
    EXPECT_TRUE(uids.Empty()) << boxes[i].login << "@" << boxes[i].host;
    uids.Remember("uid", 1, static_cast<int>(i) + 1, batch);
  }
  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    const TCollectedUids uids = Loaded(dataPath, boxes[i].login, boxes[i].host);
    ASSERT_NE(uids.Find("uid"), nullptr);
    EXPECT_EQ(uids.Find("uid")->recordId, static_cast<int>(i) + 1) << boxes[i].login << "@" << boxes[i].host;
  }
  // Every file lies in the one folder.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, std::size(boxes));
  for (const auto& entry : fs::directory_iterator(data.path())) EXPECT_EQ(entry.path().filename(), "PolledUids");
}

// The list data read for count messages, the ids of messages first to
// last kept.
TUidListing ListingOf(const std::string& data, int count, int first, int last) {
  TUidListing listing;
  std::istringstream in(data);
  listing.Read(in, count, first, last);
  return listing;
}

// A provider's list of unique ids: the id is the whole rest of its line,
// and an id is of use only when it names one message.
TEST(UidListing, TheIdIsTheRestOfTheLineAndNamesOneMessage) {
  const std::string overlong(70000, 'x');
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> ids;  // of messages 1 to 5, "" for none
    std::set<int> ambiguous;
    std::size_t overlong;
  } cases[] = {
      {"quoted", "1 \"q\"1\r\n2 \"q\"2\r\n3 \"q\"3\r\n4 \"q\"4\r\n5 \"q\"5\r\n.\r\n",
       {"\"q\"1", "\"q\"2", "\"q\"3", "\"q\"4", "\"q\"5"}, {}, 0},
      {"blanks inside", "1 a b\r\n2 a c\r\n3 a  b\r\n4\t\tx\ty \r\n5 a\r\n.\r\n",
       {"a b", "a c", "a  b", "x\ty ", "a"}, {}, 0},
      {"one id listed twice", "1 u1\r\n2 u2\r\n3 u2\r\n4 u4\r\n5 u5\r\n.\r\n", {"u1", "", "", "u4", "u5"}, {2, 3}, 0},
      {"one message listed twice", "1 u1\r\n2 u2\r\n2 u9\r\n3 u3\r\n.\r\n", {"u1", "", "u3", "", ""}, {2}, 0},
      {"over-long, empty, out of range and stuffed", "1 " + overlong + "\r\n2 \r\n9 u9\r\n0 u0\r\nx u\r\n3 ..d\r\n" +
                                                        "..4 u4\r\n5 u5\r\n.\r\n4 after\r\n",
       {"", "", "..d", "", "u5"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TUidListing listing = ListingOf(c.data, 5, 1, 5);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(listing.Of(n), c.ids[n - 1]) << n;
    EXPECT_EQ(listing.Ambiguous(), c.ambiguous);
    ASSERT_EQ(listing.Overlong().size(), c.overlong);
    if (c.overlong > 0) {
      EXPECT_EQ(listing.Overlong()[0].number, 1);
      EXPECT_EQ(listing.Overlong()[0].length, overlong.size());
    }
  }
}

// However many messages the list names, the ids of the first ones only are
// kept; an id of theirs that a message past them, or a line naming one of
// them again, may also give is no proof.
TEST(UidListing, OnlyTheFirstMessagesIdsAreKeptAndNoneSharedIsTrusted) {
  std::string million;
  for (int n = 1; n <= 1000000; ++n) million += std::to_string(n) + " m" + std::to_string(n) + "\r\n";
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> ids;  // of messages 1 to 3, "" for none
    std::set<int> ambiguous, maybeShared;
    std::vector<std::string> listed, notListed;
  } cases[] = {
      {"within the first", "1 a\r\n2 b\r\n3 c\r\n.\r\n", {"a", "b", "c"}, {}, {}, {"a", "b", "c"}, {"d"}},
      {"past the first", "1 a\r\n2 b\r\n3 c\r\n4 d\r\n5 e\r\n.\r\n", {"a", "b", "c"}, {}, {},
       {"a", "d", "e"}, {"f"}},
      {"an id shared with a message past them", "1 a\r\n2 b\r\n3 c\r\n5 b\r\n.\r\n", {"a", "", "c"}, {}, {2},
       {"b"}, {"d"}},
      {"an id shared with a line naming one again", "1 a\r\n2 b\r\n3 c\r\n1 b\r\n.\r\n", {"", "", "c"}, {1},
       {2}, {"a", "b"}, {"d"}},
      {"a million", million + ".\r\n", {"m1", "m2", "m3"}, {}, {}, {"m3", "m4", "m1000000"}, {"m1000001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TUidListing listing = ListingOf(c.data, 1000000, 1, 3);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(listing.Of(n), c.ids[n - 1]) << n;
    EXPECT_EQ(listing.Of(4), "");
    EXPECT_LE(listing.KeptIds(), 3u);
    EXPECT_EQ(listing.Ambiguous(), c.ambiguous);
    EXPECT_EQ(listing.MaybeShared(), c.maybeShared);
    for (const std::string& uid : c.listed) {
      EXPECT_TRUE(listing.MayList(uid)) << uid;
      // Only ids of the first messages are held.
      EXPECT_EQ(listing.Keeps(uid), uid.size() == 1 ? uid < "d" : uid.size() == 2 && uid <= "m3") << uid;
    }
    for (const std::string& uid : c.notListed) EXPECT_FALSE(listing.MayList(uid)) << uid;
  }
}

// A later session keeps the ids of the messages it takes, a run past the
// first ones: those before it are no more trusted than those after it.
TEST(UidListing, ARunPastTheFirstMessagesKeepsItsOwnIds) {
  const TUidListing listing = ListingOf("1 a\r\n2 b\r\n3 c\r\n4 d\r\n5 a\r\n6 e\r\n.\r\n", 6, 4, 5);
  for (const auto& [n, id] : std::map<int, std::string>{{1, ""}, {3, ""}, {4, "d"}, {5, ""}, {6, ""}})
    EXPECT_EQ(listing.Of(n), id) << n;
  EXPECT_EQ(listing.MaybeShared(), std::set<int>{5});
  EXPECT_EQ(listing.KeptIds(), 2u);
  for (const char* uid : {"a", "b", "d", "e"}) EXPECT_TRUE(listing.MayList(uid)) << uid;
  EXPECT_FALSE(listing.MayList("f"));
}

}  // namespace
}  // namespace qp
