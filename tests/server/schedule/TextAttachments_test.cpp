// Parts of a message keep their lines as the sender wrote them all the way
// through the real vexo32 -N: Python's smtplib hands in a message whose
// text parts (7bit, 8bit, quoted-printable) hold lines that begin with
// ".", and a base64 part; Python's email package reads the parts back from
// the stored attachment files, from a POP3 RETR of the local copy (its
// message file, and the copy composed from its record when that file is
// gone) and from the copy the relay (a recording aiosmtpd on port 25 of a
// loopback address of this test) received in the Internet pass.
#include <gtest/gtest.h>

#include <map>

#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::Record;

// Every line that begins with a dot, at the start, in the middle and at the
// end of a part, and a line of one dot alone.
const char* kMessage =
    "From: Carol <carol@example.com>\r\n"
    "To: alice@example.com, dora@remote.test\r\n"
    "Subject: dotted parts\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"part-boundary\"\r\n"
    "\r\n"
    "--part-boundary\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    ".body begins with a dot\r\n"
    ".\r\n"
    "..\r\n"
    "end of body\r\n"
    "--part-boundary\r\n"
    "Content-Type: text/x-diff; name=\"fix.patch\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "Content-Disposition: attachment; filename=\"fix.patch\"\r\n"
    "\r\n"
    ".\r\n"
    "..\r\n"
    ".x\r\n"
    "--- a/file\r\n"
    "...\r\n"
    "--part-boundary\r\n"
    "Content-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    ".caf\xc3\xa9\r\n"
    "..\r\n"
    "middle\r\n"
    ".\r\n"
    "--part-boundary\r\n"
    "Content-Type: text/plain; charset=iso-8859-1; name=\"quoted.txt\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "Content-Disposition: attachment; filename=\"quoted.txt\"\r\n"
    "\r\n"
    ".soft break here=\r\n"
    " goes on\r\n"
    "..two =E9\r\n"
    ".\r\n"
    "--part-boundary\r\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
    "\r\n"
    "Li4uAA0KLgouDQouLgD/\r\n"
    "--part-boundary--\r\n";

// Sends the file with smtplib, or prints the parts of a message file or of
// message N of a POP3 mailbox: one line per leaf part, its file name (or
// "(body)"), TAB, its decoded bytes in hex, text parts with CR LF as LF and
// without the line ends at their end (which a composed copy may add: the
// lines a part holds are what is looked at here).
const char* kTool = R"py(
import email, email.policy, poplib, smtplib, sys

def dump(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        if part.get_content_maintype() == "text":
            data = data.replace(b"\r\n", b"\n").rstrip(b"\n")
        print((part.get_filename() or "(body)") + "\t" + data.hex())

mode = sys.argv[1]
if mode == "send":
    port, sender, path, rcpts = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
        s.sendmail(sender, rcpts, open(path, "rb").read())
elif mode == "file":
    dump(open(sys.argv[2], "rb").read())
elif mode == "pop":
    port, user, password, n = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    pop = poplib.POP3("127.0.0.1", port, timeout=60)
    pop.user(user)
    pop.pass_(password)
    dump(b"\r\n".join(pop.retr(n)[1]) + b"\r\n")
    pop.quit()
)py";

using Parts = std::map<std::string, std::string>;  // name -> decoded bytes in hex

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string LfOnly(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

class TextAttachmentsTest : public ::testing::Test {
 protected:
  TextAttachmentsTest()
      : server({"example.com"}, {{"carol@example.com", "cpw"}, {"alice@example.com", "apw"}}) {
    test::enableLog(kLogISP);
    relayAddress = test::ownLoopback(5);
    relay = test::StartMxServer(relayAddress, work.path() / "relay");
    server.setInteger("ISP Direct MX", 0);
    server.setString("SMTP Host", relayAddress);
    server.setInteger("ISP SMTP TIMEOUT", 5);
    server.setInteger("Start Delay", 0);
    server.setString("Local Domain Name", "example.com");
    // No provider mailbox is polled in the pass.
    for (const char* box : {"carol@example.com", "alice@example.com"})
      test::SetMailboxField(server.dataPath(), box, col::direc::kConAll, 0);
    tool = work.path() / "mimetool.py";
    test::writeFile(tool, kTool);
    sent = work.path() / "sent.eml";
    test::writeFile(sent, kMessage);
  }
  ~TextAttachmentsTest() override {
    if (HasFailure()) test::PrintIspLog();
  }

  std::string Tool(const std::string& arguments) {
    const test::CommandResult result = test::runCommand("/usr/bin/python3 " + tool.string() + " " + arguments + " 2>&1");
    EXPECT_EQ(result.status, 0) << arguments << "\n" << result.output;
    return result.output;
  }
  Parts Read(const std::string& arguments) {
    Parts parts;
    std::istringstream lines(Tool(arguments));
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) parts[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return parts;
  }
  std::optional<Record> Find(const std::string& inout) {
    std::optional<Record> found;
    test::eventually([&] {
      for (const Record& r : server.messages())
        if (r.at("INOUT") == inout && r.at("SUBJECT") == "dotted parts") found = r;
      return found.has_value();
    });
    return found;
  }

  test::MailServer server;
  test::TempDir work;
  std::string relayAddress;
  std::unique_ptr<test::ChildProcess> relay;
  fs::path tool;
  fs::path sent;
};

TEST_F(TextAttachmentsTest, EveryPartArrivesAsTheClientWroteIt) {
  const Parts expected = Read("file " + sent.string());
  ASSERT_EQ(expected.size(), 5u);
  server.start();
  Tool("send " + std::to_string(server.smtpPort()) + " carol@example.com " + sent.string() +
       " alice@example.com dora@remote.test");

  // The attachment files of the outgoing record.
  const std::optional<Record> out = Find("Out");
  ASSERT_TRUE(out);
  const std::vector<std::string> attach = SplitMemoLines(out->at("ATTACH"));
  ASSERT_EQ(attach.size(), 4u) << out->at("ATTACH");
  for (const std::string& line : attach) {
    const std::vector<std::string> fields = SplitTabFields(line);
    std::string bytes = test::readFile(AttachmentFilePath(server.dataPath(), fields.at(0)));
    if (fields.at(1) != "data.bin") bytes = LfOnly(bytes);
    EXPECT_EQ(Hex(bytes), expected.at(fields.at(1))) << fields.at(1);
  }

  // The local copy over POP3, from its message file and composed from its
  // record.
  const std::optional<Record> copy = Find("In");
  ASSERT_TRUE(copy);
  const std::string pop = std::to_string(server.popPort()) + " alice apw 1";
  EXPECT_EQ(Read("pop " + pop), expected);
  ASSERT_TRUE(fs::remove(server.messageFile(std::stoi(copy->at("ID")))));
  EXPECT_EQ(Read("pop " + pop), expected) << "composed from the record";

  // The copy the relay received.
  test::LineClient admin(server.adminPort());
  admin.readLine();
  admin.sendLine("ISPSRV CHECKNOW");
  const fs::path relayed = work.path() / "relay" / "msg-0.eml";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(relayed) && fs::exists(work.path() / "relay" / "msg-0.env"); }));
  EXPECT_EQ(Read("file " + relayed.string()), expected);
}

}  // namespace
}  // namespace qp
