// An outbound pass while the disk fills, at each of its disk calls in turn
// (the recipient lines' outcomes, the failure notice with its files, the
// records leaving the queue): once room is back and the next pass has
// run, every accepted recipient has the message, the refused one has its
// one notice, and nothing went out twice but the message in hand when the
// disk filled; no record lacks its files, no file is left that no record
// names and no working file stays.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "server/outbound/OutboundDelivery.h"
#include "store/OutgoingRecordWriter.h"
#include "store/StoreDate.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/FullDiskRoad.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::Record;

constexpr const char* kSender = "carol@example.com";

// What each queued message is, to whom, and whether the relay takes it.
struct Queued {
  const char* subject;
  const char* to;
  bool accepted;
};
const Queued kQueue[] = {{"taken first", "ann@alpha.test", true},
                         {"refused", "nobody@alpha.test", false},
                         {"taken last", "bert@alpha.test", true}};

std::string subjectOf(long step, const Queued& q) { return std::string(q.subject) + " " + std::to_string(step); }

// A store with the three messages queued for the relay.
class PassStep {
 public:
  explicit PassStep(long step) : step_(step), store_({"example.com"}, {{kSender, "pw"}}) {
    CaptureArgumentText("");
    test::enableLog(kLogISP);
    RegWriteInteger("ISP", "ISP Direct MX", 0);
    RegWriteString("ISP", "SMTP Host", test::ownLoopback(3));
    RegWriteInteger("ISP", "ISP SMTP TIMEOUT", 5);
    LoadSettings();
    for (const Queued& q : kQueue) {
      TOutgoingRecord record;
      record.id = NextCounterID(store_.dataPath(), kMessagesCounter);
      record.dtrecstr = record.dtcmpstr = StoreDateTextNow();
      record.frid = kSender;
      record.frname = "Carol";
      record.subject = subjectOf(step, q);
      record.message = JoinMemoLinesCrLf({"Hello,", "bye", "."});
      record.torec = JoinMemoLinesCrLf({MakeRecipientLine("", "Main", "", "Ready", "Internet", q.to, "")});
      TOutgoingRecordWriter writer;
      writer.Store(store_.dataPath(), record);
    }
  }

  // Checks the store, and what the relay received in this step, once
  // room is back.
  void expectSound(const std::vector<std::string>& received) {
    int extra = 0;
    for (const Queued& q : kQueue) {
      const std::string subject = subjectOf(step_, q);
      int copies = 0;
      for (const std::string& text : received) copies += text.find(" " + subject + "\r\n") != std::string::npos;
      EXPECT_EQ(copies >= 1, q.accepted) << subject << ": " << copies;
      extra += std::max(copies - 1, 0);
    }
    int notices = 0;
    const std::vector<Record> records = store_.messages();
    for (const Record& r : records) {
      if (r.at("INOUT") == "In") {
        const int id = std::stoi(r.at("ID"));
        EXPECT_TRUE(fs::exists(MessageFilePath(store_.dataPath(), id))) << "notice " << id << " without its file";
        EXPECT_EQ(r.at("TOID"), kSender);
        EXPECT_NE(r.at("MESSAGE").find("nobody@alpha.test"), std::string::npos) << r.at("MESSAGE");
        ++notices;
        continue;
      }
      for (const std::string& line : SplitMemoLines(r.at("TOREC")))
        EXPECT_EQ(line.find("\tReady\t"), std::string::npos) << r.at("SUBJECT") << " still waits: " << line;
    }
    EXPECT_GE(notices, 1);
    extra += std::max(notices - 1, 0);
    EXPECT_LE(extra, 1) << "more than the message in hand went out twice";
    EXPECT_EQ(test::FilesOfNoRecord(store_.data(), records), std::vector<std::string>{});
    EXPECT_EQ(test::WorkingFilesIn(store_.data()), std::vector<std::string>{});
  }

 private:
  long step_;
  test::MailServer store_;
};

// The messages the relay took from the count-th on.
std::vector<std::string> receivedSince(const fs::path& outdir, std::size_t count) {
  std::vector<std::string> all = test::ReceivedMessages(outdir);
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end());
}

// The disk is full from the n-th disk call of a pass on, for every n up to
// the pass's last call; then room comes back and the next pass runs.
TEST(OutboundFullDisk, WhereverAPassFindsTheDiskFullNothingGoesOutTwiceButTheMessageInHand) {
  const test::TempFoldersInMemory quick;
  test::TempDir relayOut;
  const auto relay = test::StartMxServer(test::ownLoopback(3), relayOut.path(), {"--refuse-rcpt", "nobody"});
  long calls = 0;
  {
    PassStep step(0);
    test::FullDiskFrom counting(0);
    SendOutgoingMail();
    calls = counting.calls();
    step.expectSound(receivedSince(relayOut.path(), 0));
  }
  ASSERT_GT(calls, 0);
  std::cout << "a pass of three messages makes " << calls << " disk calls\n";
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("the disk full from call " + std::to_string(n) + " of " + std::to_string(calls));
    const std::size_t before = test::ReceivedMessages(relayOut.path()).size();
    PassStep step(n);
    {
      test::FullDiskFrom full(n);
      SendOutgoingMail();
    }
    SendOutgoingMail();
    step.expectSound(receivedSince(relayOut.path(), before));
    if (::testing::Test::HasFailure()) test::PrintIspLog();
  }
}

}  // namespace
}  // namespace qp
