// A message file that went missing is composed again from its record when
// its mailbox logs in; the disk fills at each of the server's disk calls
// in turn.  Whatever call fails, the record and its attachment stay, no
// file is left under the message file's name unless it is whole, no
// working file stays, and once room is back the next login composes the
// message and RETR sends it whole.
#include <gtest/gtest.h>

#include <iostream>

#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "tests/server/FullDiskRoad.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::LineClient;
using test::MailServer;

constexpr const char* kStoredName = "00999999.001";
const std::string kAttachment("PDF\0\x01\xff", 6);

// A session of dave's that reads his one message; its text, or the reply
// that refused it.
std::string readMessage(int port) {
  LineClient client(port);
  client.readLine();
  client.sendLine("USER dave");
  client.readLine();
  client.sendLine("PASS secret");
  const std::string login = client.readLine().value_or("(none)");
  if (login.rfind("+OK", 0) != 0) return login;
  client.sendLine("RETR 1");
  const std::string reply = client.readLine().value_or("(none)");
  if (reply.rfind("+OK", 0) != 0) return reply;
  std::string text;
  for (const std::string& line : client.readMultiline()) text += line + "\r\n";
  client.sendLine("QUIT");
  client.readLine();
  return text;
}

bool whole(const std::string& text) {
  return text.find("\r\nSubject: composed\r\n") != std::string::npos &&
         text.find("\r\nThe body\r\n") != std::string::npos &&
         text.find("filename=\"report.pdf\"\r\n\r\nUERGAAH/\r\n") != std::string::npos;
}

TEST(PopRebuildFullDisk, TheMessageIsComposedWholeOnceRoomIsBackAndNoWorkingFileStays) {
  const test::TempFoldersInMemory quick;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("the disk full from call " + std::to_string(n));
    MailServer server({"example.com"}, {{"dave@example.com", "secret"}});
    server.setInteger("Local Server On", 0);
    server.setInteger("Sweeper", 0);  // the attachment is named for no record
    test::writeFile(AttachmentFilePath(server.dataPath(), kStoredName), kAttachment);
    const int id = server.addIncoming("dave@example.com",
                                      "From: sender@example.org\r\nSubject: composed\r\n\r\nThe body\r\n",
                                      "composed", MakeSmtpAttachLine(kStoredName, "report.pdf", "application/pdf"),
                                      false);
    server.addEnvironment("QUILLPOST_FULL_DISK_AT=" + std::to_string(n));
    server.start();
    const std::string first = readMessage(server.popPort());
    const bool reached = test::EndWhenIdle(server).find(test::kFullDiskNote) != std::string::npos;
    if (!reached) {
      EXPECT_TRUE(whole(first)) << first;
      EXPECT_GT(n, 1) << "the switch was never reached";
      std::cout << "the rebuild's road has " << n - 1 << " disk calls\n";
      break;
    }
    const fs::path file = server.messageFile(id);
    if (fs::exists(file)) EXPECT_TRUE(whole(test::readFile(file))) << test::readFile(file);
    EXPECT_EQ(test::WorkingFilesIn(server.data()), std::vector<std::string>{});

    server.addEnvironment("QUILLPOST_FULL_DISK_AT=");  // the later entry wins
    server.start();
    const std::string again = readMessage(server.popPort());
    EXPECT_TRUE(whole(again)) << again;
    test::EndWhenIdle(server);
    EXPECT_TRUE(whole(test::readFile(file)));
    EXPECT_EQ(test::readFile(AttachmentFilePath(server.dataPath(), kStoredName)), kAttachment);
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(test::WorkingFilesIn(server.data()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qp
