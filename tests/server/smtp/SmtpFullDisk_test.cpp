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
#include "tests/server/MailServerFixture.h"
#include "tests/support/FullDiskSteps.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::LineClient;
using test::MailServer;
using test::Record;

constexpr const char* kFullDiskNote = "QUILLPOST_FULL_DISK_AT: the disk is full";

std::string messageText(const std::string& subject) {
  return "From: carol@example.org\r\nTo: alice@example.com\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n"
         "AAECAwQ=\r\n--b1--\r\n";
}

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
  client.send(messageText(subject) + ".\r\n");
  const std::string reply = client.readLine().value_or("");
  client.sendLine("QUIT");
  client.readLine();
  return reply;
}

// Waits until the server has stored nothing for a while and let go of its
// table (it then holds nothing more to write), and ends it; what it wrote
// on its standard error.
std::string endWhenIdle(MailServer& server) {
  EXPECT_TRUE(test::eventually([&] { return !server.running() || !server.holdsOpen("MESSAGES.DBF"); }));
  const std::string output = server.output();
  server.kill();
  return output;
}

// The files of the spool and attachment folders that no record names.
std::vector<std::string> filesWithoutRecord(const MailServer& server, const std::vector<Record>& records) {
  std::set<std::string> ids;
  for (const Record& r : records) ids.insert(r.at("ID"));
  std::vector<std::string> found;
  for (const fs::path& folder : {SpoolDirectory(server.dataPath()), AttachDirectory(server.dataPath())}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      const std::string prefix = name.substr(0, name.find('.'));
      const bool named = !prefix.empty() && prefix.find_first_not_of("0123456789") == std::string::npos &&
                         ids.count(std::to_string(std::stol(prefix)));
      if (!named) found.push_back(entry.path().lexically_relative(server.data()).string());
    }
  }
  return found;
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
    EXPECT_EQ(test::readFile(AttachmentFilePath(server.dataPath(), stored)), std::string("\x00\x01\x02\x03\x04", 5))
        << "record " << id;
    if (r.at("SUBJECT") == subject) ++copies;
  }
  if (firstAcknowledged) EXPECT_EQ(copies, 1) << subject;
  else EXPECT_TRUE(copies == 1 || copies == 2) << subject << ": " << copies;
  EXPECT_EQ(filesWithoutRecord(server, records), std::vector<std::string>{});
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
    const bool reached = endWhenIdle(server).find(kFullDiskNote) != std::string::npos;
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
      endWhenIdle(server);
    }
    expectStoredOnce(server, "full disk", acknowledged);
  }
}

}  // namespace
}  // namespace qp
