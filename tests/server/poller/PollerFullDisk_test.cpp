// A poll of a remote mailbox while the disk fills, at each of its disk
// calls in turn (the spooled list of unique ids, the retrieved message,
// the stored copies with their files and records, the memory of the ids
// collected): nothing the provider held is lost, and once room is back
// and the next poll has run every message has its copy, a second one at
// most for the message in hand when the disk filled; no copy lacks its
// files, no file is left that no record names and no working file stays.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "base/GeneralRoutines.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "server/poller/IspPoller.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/FullDiskRoad.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::Record;

const char* const kSubjects[] = {"first", "second", "third"};

// A store whose alice polls a scripted provider holding three messages.
class PollStep {
 public:
  PollStep() : store_({"example.com"}, {{"alice@example.com", "apw"}, {"bob@example.com", "bpw"}}) {
    test::enableLog(kLogISP);
    RegWriteString("Server", "Local Domain Name", "example.com");
    RegWriteString("ISP", "POP Host", "127.0.0.1");
    test::SetMailboxField(store_.dataPath(), "bob@example.com", col::direc::kConAll, 0);
    const fs::path maildrop = provider_.path() / "maildrop";
    fs::create_directories(maildrop);
    for (std::size_t n = 0; n < std::size(kSubjects); ++n)
      test::writeFile(maildrop / (std::to_string(n + 1) + ".txt"),
                      test::MessageWithAttachment("Dan <dan@remote.test>", kSubjects[n]));
    const int port = test::reserveLoopbackPort();
    RegWriteInteger("ISP", "ISP POP PORT", port);
    peer_ = test::StartScriptedProvider(port, maildrop);
    maildrop_ = maildrop;
  }

  void poll() {
    CaptureArgumentText("");
    LoadSettings();
    PollISPMailboxes();
  }

  // Checks the store and the provider once room is back.
  void expectSound() {
    const std::vector<Record> records = store_.messages();
    std::map<std::string, int> copies;
    for (const Record& r : records) {
      if (r.at("INOUT") != "In") continue;
      EXPECT_TRUE(AsciiIEquals(r.at("TOID"), "alice@example.com")) << r.at("TOID");
      ++copies[r.at("SUBJECT")];
      const int id = std::stoi(r.at("ID"));
      const fs::path file = MessageFilePath(store_.dataPath(), id);
      EXPECT_TRUE(fs::exists(file)) << "copy " << id << " without its message file";
      const std::string stored = AttachmentStoredName(id, 1);
      EXPECT_NE(r.at("ATTACH").find(stored), std::string::npos) << r.at("ATTACH");
      EXPECT_EQ(test::readFile(AttachmentFilePath(store_.dataPath(), stored)), test::kAttachedBytes)
          << "copy " << id;
    }
    int twice = 0;
    for (const char* subject : kSubjects) {
      EXPECT_GE(copies[subject], 1) << subject;
      EXPECT_LE(copies[subject], 2) << subject;
      twice += copies[subject] == 2 ? 1 : 0;
    }
    EXPECT_LE(twice, 1) << "more than the message in hand came twice";
    EXPECT_EQ(copies.size(), std::size(kSubjects));
    // Whatever is stored has left the provider.
    EXPECT_TRUE(fs::is_empty(maildrop_)) << test::readFile(maildrop_.parent_path() / "session.log");
    EXPECT_EQ(test::FilesOfNoRecord(store_.data(), records), std::vector<std::string>{});
    EXPECT_EQ(test::WorkingFilesIn(store_.data()), std::vector<std::string>{});
  }

 private:
  test::MailServer store_;
  test::TempDir provider_;
  fs::path maildrop_;
  std::unique_ptr<test::ChildProcess> peer_;
};

// The disk is full from the n-th disk call of a poll on, for every n up to
// the poll's last call; then room comes back and the next poll runs.
TEST(PollerFullDisk, WhereverAPollFindsTheDiskFullNothingIsLostAndNothingDoubled) {
  const test::TempFoldersInMemory quick;
  long calls = 0;
  {
    PollStep step;
    test::FullDiskFrom counting(0);
    step.poll();
    calls = counting.calls();
  }
  ASSERT_GT(calls, 0);
  std::cout << "a poll of three messages makes " << calls << " disk calls\n";
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("the disk full from call " + std::to_string(n) + " of " + std::to_string(calls));
    PollStep step;
    {
      test::FullDiskFrom full(n);
      step.poll();
    }
    step.poll();
    step.expectSound();
    if (::testing::Test::HasFailure()) test::PrintIspLog();
  }
}

}  // namespace
}  // namespace qp
