// Listings kept between POP3 sessions: once a mailbox's listing is kept,
// every change of the store (mail arriving, a deletion committed by another
// session, a record changed by another process, a message file removed or
// replaced) shows exactly at the next login, as a listing read from the
// store shows it; and the kept listings stay within their bound.
#include "server/pop3/PopListingCache.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "server/pop3/PopServer.h"
#include "store/MailboxListing.h"
#include "store/StoreColumns.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using test::MailServer;

const std::string kAlice = "alice@example.com";

std::string messageText(const std::string& subject, const std::string& body) {
  return "Message-ID: <" + subject + "@example.org>\r\nFrom: sender@example.org\r\n"
         "To: someone@example.com\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n.\r\n";
}

// "id:size" of every entry, in order.
std::vector<std::string> shown(const TMailBox& mailbox) {
  std::vector<std::string> entries;
  for (const TSMTPMsg& entry : mailbox.messages) entries.push_back(entry.uniqueId + ":" + std::to_string(entry.size));
  return entries;
}

std::vector<std::string> ids(const TMailBox& mailbox) {
  std::vector<std::string> entries;
  for (const TSMTPMsg& entry : mailbox.messages) entries.push_back(entry.uniqueId);
  return entries;
}

TMailBox login(const std::string& dataPath, TPopListingCache* listings) {
  TMailBox mailbox;
  mailbox.address = kAlice;
  mailbox.loggedIn = true;
  FillMailBox(mailbox, dataPath, listings);
  return mailbox;
}

// Changes a record of MESSAGES.DBF from a process of its own, as the
// control-panel applet or another server would.
void inAnotherProcess(const std::string& dataPath, int id, const std::function<void(TStoreTable&)>& change) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      TStoreTable messages(dataPath, kMessagesTable);
      messages.SelectTag(kTagMessageId);
      if (messages.Seek(std::to_string(id))) {
        messages.LockCurrent();
        change(messages);
        messages.FlushAndUnlock();
        status = 0;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the other process's change failed: %s\n", e.what());
      status = 2;
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed: " << status;
}

struct StoreChange {
  const char* name;
  // Changes the store; returns the IDs alice's next listing must show.
  std::function<std::vector<std::string>(MailServer& store, const std::vector<int>& listed)> apply;
};

void PrintTo(const StoreChange& change, std::ostream* out) { *out << change.name; }

class PopListingCacheTest : public ::testing::TestWithParam<StoreChange> {
 protected:
  void SetUp() override {
    for (const char* subject : {"one", "two", "three"})
      listed_.push_back(store_.addIncoming(kAlice, messageText(subject, std::string("body of ") + subject)));
  }

  // Logs in until the listing is kept (the store's files must first lie
  // behind the clock).
  void keepListing() {
    const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
    while (!listings_.Find(kAlice, MailboxListingStamp(store_.dataPath()))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the listing was never kept";
      login(store_.dataPath(), &listings_);
    }
  }

  MailServer store_{{"example.com"}, {{kAlice, "secret"}, {"bob@example.com", "secret"}}};
  TPopListingCache listings_;
  std::vector<int> listed_;
};

std::vector<std::string> idTexts(std::initializer_list<int> values) {
  std::vector<std::string> texts;
  for (int value : values) texts.push_back(std::to_string(value));
  return texts;
}

TEST_P(PopListingCacheTest, NextLoginShowsTheChange) {
  keepListing();
  const std::vector<std::string> expected = GetParam().apply(store_, listed_);
  const TMailBox kept = login(store_.dataPath(), &listings_);
  const TMailBox fresh = login(store_.dataPath(), nullptr);
  EXPECT_EQ(ids(kept), expected);
  EXPECT_EQ(shown(kept), shown(fresh)) << "octets as the files have them";
  EXPECT_EQ(kept.count, fresh.count);
  EXPECT_EQ(kept.size, fresh.size);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PopListingCacheTest,
    ::testing::Values(
        StoreChange{"NothingChanged",
                    [](MailServer&, const std::vector<int>& l) { return idTexts({l[0], l[1], l[2]}); }},
        StoreChange{"MailArrives",
                    [](MailServer& s, const std::vector<int>& l) {
                      int added = s.addIncoming(kAlice, messageText("four", "new"));
                      return idTexts({l[0], l[1], l[2], added});
                    }},
        StoreChange{"MailArrivesForAnother",
                    [](MailServer& s, const std::vector<int>& l) {
                      s.addIncoming("bob@example.com", messageText("other", "not alice's"));
                      return idTexts({l[0], l[1], l[2]});
                    }},
        StoreChange{"AnotherSessionDeletes",
                    [](MailServer& s, const std::vector<int>& l) {
                      auto other = std::make_unique<TMailBox>(login(s.dataPath(), nullptr));
                      other->messages[1].deleted = true;
                      CommitMailBox(other, s.dataPath(), kPopCommitLockSeconds);
                      return idTexts({l[0], l[2]});
                    }},
        StoreChange{"AnotherProcessHidesARecord",
                    [](MailServer& s, const std::vector<int>& l) {
                      inAnotherProcess(s.dataPath(), l[0],
                                       [](TStoreTable& t) { t.SetInteger(col::msg::kStatus, 2); });
                      return idTexts({l[1], l[2]});
                    }},
        StoreChange{"AnotherProcessMarksARecordDeleted",
                    [](MailServer& s, const std::vector<int>& l) {
                      inAnotherProcess(s.dataPath(), l[2], [](TStoreTable& t) { t.MarkDeleted(); });
                      return idTexts({l[0], l[1]});
                    }},
        StoreChange{"AnotherProcessGivesARecordAway",
                    [](MailServer& s, const std::vector<int>& l) {
                      inAnotherProcess(s.dataPath(), l[1],
                                       [](TStoreTable& t) { t.SetText(col::msg::kToId, "bob@example.com"); });
                      return idTexts({l[0], l[2]});
                    }},
        StoreChange{"MessageFileRemoved",
                    [](MailServer& s, const std::vector<int>& l) {
                      std::filesystem::remove(s.messageFile(l[1]));
                      return idTexts({l[0], l[1], l[2]});
                    }},
        StoreChange{"MessageFileReplaced",
                    [](MailServer& s, const std::vector<int>& l) {
                      const auto file = s.messageFile(l[0]);
                      test::writeFile(file.string() + ".copy", messageText("one", "a longer body than before"));
                      std::filesystem::rename(file.string() + ".copy", file);
                      return idTexts({l[0], l[1], l[2]});
                    }},
        // Its size kept, its octets not: the count kept for the file goes.
        StoreChange{"MessageFileRewrittenInPlace",
                    [](MailServer& s, const std::vector<int>& l) {
                      const auto file = s.messageFile(l[0]);
                      std::string text = test::readFile(file);
                      text[text.find("\r\n\r\n") + 4] = '.';
                      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
                      int added = s.addIncoming(kAlice, messageText("four", "new"));
                      return idTexts({l[0], l[1], l[2], added});
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Changes that follow one another closely, each followed by a login at
// once, are each seen: a listing made while the store's files carry the
// time of the current clock tick is not kept, since a further change in
// that tick could leave the same times.
TEST_F(PopListingCacheTest, ChangesInQuickSuccessionAreEachSeen) {
  keepListing();
  TStoreTable messages(store_.dataPath(), kMessagesTable);
  messages.SelectTag(kTagMessageId);
  for (int round = 0; round < 40; ++round) {
    const int id = listed_[static_cast<std::size_t>(round % 3)];
    ASSERT_TRUE(messages.Seek(std::to_string(id)));
    messages.LockCurrent();
    messages.SetInteger(col::msg::kStatus, messages.Integer(col::msg::kStatus) == 0 ? 2 : 0);
    messages.FlushAndUnlock();
    const TMailBox kept = login(store_.dataPath(), &listings_);
    const TMailBox fresh = login(store_.dataPath(), nullptr);
    ASSERT_EQ(shown(kept), shown(fresh)) << "round " << round;
  }
}

// --- the kept listings themselves ---------------------------------------------

TPopListingCache::Listing listingOf(std::size_t messages) {
  TPopListingCache::Listing listing(messages);
  for (std::size_t i = 0; i < messages; ++i) listing[i].uniqueId = std::to_string(i + 1);
  return listing;
}

TEST(PopListingCacheBound, LeastRecentlyUsedListingsMakeRoom) {
  using Cache = TPopListingCache;
  const platform::TChangeStamp stamp;  // of no files: settled, equal to itself
  ASSERT_TRUE(stamp.Settled());
  Cache cache;
  // Three listings that fill the bound, each counting one more for itself.
  const std::size_t third = Cache::kMaxKeptMessages / 3 - 1;
  cache.Keep("a", stamp, listingOf(third));
  cache.Keep("b", stamp, listingOf(third));
  cache.Keep("c", stamp, listingOf(third));
  // Used in the order b, c, a: b is the least recently used.
  EXPECT_TRUE(cache.Find("b", stamp) && cache.Find("c", stamp) && cache.Find("a", stamp));
  cache.Keep("d", stamp, listingOf(2));
  EXPECT_FALSE(cache.Find("b", stamp)) << "the least recently used goes first";
  EXPECT_TRUE(cache.Find("a", stamp) && cache.Find("c", stamp) && cache.Find("d", stamp));
  cache.Keep("a", stamp, listingOf(1));
  EXPECT_EQ(cache.Find("a", stamp)->size(), 1u) << "a new listing replaces the old";
  cache.Keep("huge", stamp, listingOf(Cache::kMaxKeptMessages));
  EXPECT_FALSE(cache.Find("huge", stamp)) << "a listing beyond the bound is not kept";
  EXPECT_TRUE(cache.Find("a", stamp)) << "nor does it push others out";
}

// A mailbox changed by this server's own commit loses its listing whatever
// the stamp says; the other mailboxes keep theirs, and the room it took is
// free again.
TEST(PopListingCacheBound, ForgottenListingIsGoneAndFreesItsRoom) {
  using Cache = TPopListingCache;
  const platform::TChangeStamp stamp;
  Cache cache;
  const std::size_t half = Cache::kMaxKeptMessages / 2 - 1;
  cache.Keep("a", stamp, listingOf(half));
  cache.Keep("b", stamp, listingOf(half));
  cache.Forget("a");
  cache.Forget("nobody");
  EXPECT_FALSE(cache.Find("a", stamp));
  EXPECT_TRUE(cache.Find("b", stamp));
  cache.Keep("c", stamp, listingOf(half));
  EXPECT_TRUE(cache.Find("b", stamp)) << "the forgotten listing's room was not freed";
  EXPECT_TRUE(cache.Find("c", stamp));
}

TEST(PopListingCacheBound, ListingIsGivenOnlyUnderItsOwnSettledStamp) {
  test::TempDir dir;
  test::writeFile(dir.path() / "f", "x");
  platform::TChangeStamp other;
  other.Add((dir.path() / "f").string());
  const platform::TChangeStamp none;
  TPopListingCache cache;
  cache.Keep("a", none, listingOf(1));
  EXPECT_FALSE(cache.Find("a", other)) << "another state of the files";
  EXPECT_FALSE(cache.Find("b", none)) << "another mailbox";
  platform::TChangeStamp unusable;
  unusable.Add(std::string(5000, 'x'));  // a name too long to look at
  ASSERT_FALSE(unusable.usable());
  cache.Keep("c", unusable, listingOf(1));
  EXPECT_FALSE(cache.Find("c", unusable));
}

}  // namespace
}  // namespace qp
