// A message handed in over SMTP while the disk fills, at each of the
// server's disk calls in turn (its spool file, attachment file, record,
// index, journal and their syncs): a message acknowledged with 250 is
// stored once with its spool and attachment files; one that got a 4xx
// reply and is sent again once room is back is stored, at most twice;
// no record lacks its files, no file is left that no record names and no
// working file stays.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "tests/server/FullDiskRoad.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::LineClient;
using test::MailServer;
using test::Record;

// One session handing in the message; the reply to its data ("" when the
// session ended before it).
std::string sendMessage(int port, const std::string& subject) {
  LineClient client(port);
  if (!client.readLine() || !client.readLine()) return "";
  for (const std::string command : {"HELO client.example.org", "MAIL FROM:<carol@example.org>",
                                    "RCPT TO:<alice@example.com>", "DATA"}) {
    client.sendLine(command);
    if (!client.readLine()) return "";
  }
  client.send(test::MessageWithAttachment("carol@example.org", subject) + ".\r\n");
  const std::string reply = client.readLine().value_or("");
  client.sendLine("QUIT");
  client.readLine();
  return reply;
}

// Checks the store after the message subject was sent until acknowledged.
void expectStoredOnce(const MailServer& server, const std::string& subject, bool firstAcknowledged) {
  const std::vector<Record> records = server.messages();
  int copies = 0;
  for (const Record& r : records) {
    const int id = std::stoi(r.at("ID"));
    const fs::path spool = MessageFilePath(server.dataPath(), id);
    EXPECT_TRUE(fs::exists(spool)) << "record " << id << " without its spool file";
    if (fs::exists(spool)) EXPECT_NE(test::readFile(spool).find("see attached"), std::string::npos) << spool;
    const std::string stored = AttachmentStoredName(id, 1);
    EXPECT_EQ(r.at("ATTACH").rfind(stored + "\tdata.bin\t", 0), 0u) << r.at("ATTACH");
    EXPECT_EQ(test::readFile(AttachmentFilePath(server.dataPath(), stored)), test::kAttachedBytes)
        << "record " << id;
    if (r.at("SUBJECT") == subject) ++copies;
  }
  if (firstAcknowledged) EXPECT_EQ(copies, 1) << subject;
  else EXPECT_TRUE(copies == 1 || copies == 2) << subject << ": " << copies;
  EXPECT_EQ(test::FilesOfNoRecord(server.data(), records), std::vector<std::string>{});
  EXPECT_EQ(test::WorkingFilesIn(server.data()), std::vector<std::string>{});
}

// The disk is full from the n-th disk call of the server on, for each n
// until the server no longer reaches it; then the server is started again
// with room where the client has a message to send again.
TEST(SmtpFullDisk, AnAcknowledgedMessageIsStoredOnceWithItsFilesWhereverTheDiskFills) {
  const test::TempFoldersInMemory quick;
  MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  server.setInteger("Local Server On", 0);
  // Each step starts from the store as it was made.
  const test::TempDir made;
  fs::copy(server.data(), made.path(), fs::copy_options::recursive);
  for (long n = 1;; ++n) {
    SCOPED_TRACE("the disk full from call " + std::to_string(n));
    for (const auto& entry : fs::directory_iterator(server.data())) fs::remove_all(entry.path());
    fs::copy(made.path(), server.data(), fs::copy_options::recursive);
    server.addEnvironment("QUILLPOST_FULL_DISK_AT=" + std::to_string(n));
    server.start();
    const std::string first = sendMessage(server.smtpPort(), "full disk");
    const bool reached = test::EndWhenIdle(server).find(test::kFullDiskNote) != std::string::npos;
    if (!reached) {
      // Past the last disk call of the message: it went through whole.
      EXPECT_EQ(first, "250 OK");
      EXPECT_GT(n, 1) << "the switch was never reached";
      expectStoredOnce(server, "full disk", true);
      std::cout << "the message's road has " << n - 1 << " disk calls\n";
      break;
    }
    const bool acknowledged = first == "250 OK";
    if (!acknowledged) {
      EXPECT_TRUE(first == "452 Disk lacks sufficient space." || first.empty()) << first;
      server.addEnvironment("QUILLPOST_FULL_DISK_AT=");  // the later entry wins
      server.start();
      EXPECT_EQ(sendMessage(server.smtpPort(), "full disk"), "250 OK");
      test::EndWhenIdle(server);
    }
    expectStoredOnce(server, "full disk", acknowledged);
  }
}

}  // namespace
}  // namespace qp
