// Parts of a message keep their text as the sender wrote it all the way
// through the real vexo32 -N: Python's smtplib hands in messages whose text
// parts (7bit, 8bit, quoted-printable) hold lines that begin with ".", end
// with or without a line break, beside a base64 part; a scripted provider
// serves the same messages to the ISP poller.  Python's email package reads
// the parts back, byte for byte, from the stored attachment files, from a
// POP3 RETR of each copy (its message file, and the copy composed from its
// record once that file is gone) and from the copy the relay (a recording
// aiosmtpd on port 25 of a loopback address of this test) received in the
// Internet pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mail/StoredContent.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "tests/server/InternetPeers.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::Record;

// The messages, one per case, each told apart by its subject.  Every text
// part holds lines "." and ".." and lines that begin with a dot; the parts
// end with a line break or without one (the line break before a delimiter
// is the delimiter's), in each transfer encoding.
struct Case {
  const char* subject;
  const char* mime;  // the header lines after Subject, the empty line and the content
};

const Case kCases[] = {
    {"dotted parts, no part ends with a line break",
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
     "--part-boundary--\r\n"},
    {"dotted parts, every part ends with a line break",
     "MIME-Version: 1.0\r\n"
     "Content-Type: multipart/mixed; boundary=\"b2\"\r\n"
     "\r\n"
     "--b2\r\n"
     "Content-Type: text/plain; charset=utf-8\r\n"
     "Content-Transfer-Encoding: 8bit\r\n"
     "\r\n"
     "..\r\n"
     "gr\xc3\xbc\xc3\x9f\r\n"
     ".x\r\n"
     ".\r\n"
     "\r\n"
     "--b2\r\n"
     "Content-Type: text/plain; name=\"seven.txt\"\r\n"
     "Content-Transfer-Encoding: 7bit\r\n"
     "Content-Disposition: attachment; filename=\"seven.txt\"\r\n"
     "\r\n"
     ".x\r\n"
     ".\r\n"
     "\r\n"
     "--b2\r\n"
     "Content-Type: text/plain; charset=utf-8; name=\"eight.txt\"\r\n"
     "Content-Transfer-Encoding: 8bit\r\n"
     "Content-Disposition: attachment; filename=\"eight.txt\"\r\n"
     "\r\n"
     "..\r\n"
     "\xc3\xa9t\xc3\xa9\r\n"
     "\r\n"
     "\r\n"
     "--b2\r\n"
     "Content-Type: text/plain; charset=iso-8859-1; name=\"qp.txt\"\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n"
     "Content-Disposition: attachment; filename=\"qp.txt\"\r\n"
     "\r\n"
     ".\r\n"
     "=E9t=E9\r\n"
     "\r\n"
     "--b2\r\n"
     "Content-Type: text/plain; name=\"b64.txt\"\r\n"
     "Content-Transfer-Encoding: base64\r\n"
     "Content-Disposition: attachment; filename=\"b64.txt\"\r\n"
     "\r\n"
     "Li4NCi54DQoNCg==\r\n"
     "--b2--\r\n"},
    {"a body of one part with a quoted-printable body",
     "MIME-Version: 1.0\r\n"
     "Content-Type: text/plain; charset=iso-8859-1\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n"
     "\r\n"
     ".\r\n"
     "..caf=E9\r\n"
     ".x\r\n"
     "\r\n"},
    {"a body of one part in 7bit",
     "MIME-Version: 1.0\r\n"
     "Content-Type: text/plain; charset=us-ascii\r\n"
     "\r\n"
     ".x\r\n"
     "..\r\n"
     ".\r\n"},
};

std::string MessageOf(const Case& c) {
  return std::string("From: Carol <carol@example.com>\r\nTo: alice@example.com, dora@remote.test\r\nSubject: ") +
         c.subject + "\r\n" + c.mime;
}

// Sends files with smtplib, or prints the parts of the message with a
// given subject: in message files, or in a POP3 mailbox.  One line per
// leaf part: its file name (or "(body)"), TAB, its decoded bytes in hex,
// text parts with CR LF as LF (the line break form is not looked at here;
// every byte and line break is).
const char* kTool = R"py(
import email, email.policy, poplib, smtplib, sys

def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.compat32)

def dump(msg):
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        if part.get_content_maintype() == "text":
            data = data.replace(b"\r\n", b"\n")
        print((part.get_filename() or "(body)") + "\t" + data.hex())

# The body part's type, character set, other parameters and decoded text.
def dump_type(msg):
    part = next(p for p in msg.walk() if not p.is_multipart())
    params = [k + "=" + v for k, v in part.get_params()[1:] if k != "charset"]
    data = (part.get_payload(decode=True) or b"").replace(b"\r\n", b"\n")
    print("\t".join([part.get_content_type(), part.get_content_charset() or "", ";".join(params), data.hex()]))

# Each leaf text part in order: its type, character set, the other
# parameters of its type (RFC 2231 pieces joined) but its name, and its
# decoded text.
def dump_params(msg):
    msg = email.message_from_bytes(msg.as_bytes(), policy=email.policy.default)
    n = 0
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() != "text":
            continue
        params = sorted(k + "=" + str(v) for k, v in part["content-type"].params.items()
                        if k not in ("charset", "name"))
        data = (part.get_payload(decode=True) or b"").replace(b"\r\n", b"\n")
        print("\t".join([str(n), part.get_content_type(), part.get_content_charset() or "", ";".join(params),
                         data.hex()]))
        n += 1

show = dump

def dump_subject(messages, subject):
    found = [m for m in messages if m["Subject"] == subject]
    if len(found) != 1:
        sys.exit("%d messages with the subject %r" % (len(found), subject))
    show(found[0])

mode = sys.argv[1]
if mode.startswith("type-"):
    show, mode = dump_type, mode[len("type-"):]
if mode.startswith("params-"):
    show, mode = dump_params, mode[len("params-"):]
if mode == "send":
    port, sender, rcpts, paths = int(sys.argv[2]), sys.argv[3], sys.argv[4].split(","), sys.argv[5:]
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
        for path in paths:
            s.sendmail(sender, rcpts, open(path, "rb").read())
elif mode == "files":
    subject, paths = sys.argv[2], sys.argv[3:]
    dump_subject([parse(open(p, "rb").read()) for p in paths], subject)
elif mode == "pop":
    port, user, password, subject = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    pop = poplib.POP3("127.0.0.1", port, timeout=60)
    pop.user(user)
    pop.pass_(password)
    count = pop.stat()[0]
    dump_subject([parse(b"\r\n".join(pop.retr(n)[1]) + b"\r\n") for n in range(1, count + 1)], subject)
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

std::string Quote(const std::string& text) { return "'" + text + "'"; }

class TextAttachmentsTest : public ::testing::Test {
 protected:
  TextAttachmentsTest()
      : server({"example.com"},
               {{"carol@example.com", "cpw"}, {"alice@example.com", "apw"}, {"bob@example.com", "bpw"}}) {
    test::enableLog(kLogISP);
    relayAddress = test::ownLoopback(5);
    relay = test::StartMxServer(relayAddress, work.path() / "relay");
    server.setInteger("ISP Direct MX", 0);
    server.setString("SMTP Host", relayAddress);
    server.setInteger("ISP SMTP TIMEOUT", 5);
    server.setInteger("Start Delay", 0);
    server.setString("Local Domain Name", "example.com");
    // Only bob's provider mailbox is polled: it holds the same messages.
    for (const char* box : {"carol@example.com", "alice@example.com"})
      test::SetMailboxField(server.dataPath(), box, col::direc::kConAll, 0);
    const fs::path maildrop = work.path() / "maildrop";
    fs::create_directories(maildrop);
    const int providerPort = test::reserveLoopbackPort();
    server.setString("POP Host", "127.0.0.1");
    server.setInteger("ISP POP PORT", providerPort);
    tool = work.path() / "mimetool.py";
    test::writeFile(tool, kTool);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      const fs::path file = work.path() / ("sent-" + std::to_string(i) + ".eml");
      test::writeFile(file, MessageOf(kCases[i]));
      sent.push_back(file);
      // The provider stuffs each file's lines on the way out.
      test::writeFile(maildrop / (std::to_string(i) + ".eml"), MessageOf(kCases[i]));
    }
    provider = test::StartScriptedProvider(providerPort, maildrop);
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
  // The records of a direction (and mailbox), by subject.
  std::map<std::string, Record> Find(const std::string& inout, const std::string& toid = "",
                                     std::size_t count = std::size(kCases)) {
    std::map<std::string, Record> found;
    test::eventually([&] {
      found.clear();
      for (const Record& r : server.messages())
        if (r.at("INOUT") == inout && (toid.empty() || r.at("TOID") == toid)) found[r.at("SUBJECT")] = r;
      return found.size() == count;
    });
    return found;
  }
  // Each case's message as a mailbox reads it over POP3: from its message
  // file, then composed from its record once every file is gone.
  void CheckMailbox(const std::string& user, const std::string& password, const std::string& address,
                    const std::vector<Parts>& expected) {
    const std::map<std::string, Record> copies = Find("In", address);
    ASSERT_EQ(copies.size(), std::size(kCases)) << address;
    const std::string pop = std::to_string(server.popPort()) + " " + user + " " + password + " ";
    for (std::size_t i = 0; i < std::size(kCases); ++i)
      EXPECT_EQ(Read("pop " + pop + Quote(kCases[i].subject)), expected[i]) << address << ": " << kCases[i].subject;
    for (const auto& [subject, copy] : copies) ASSERT_TRUE(fs::remove(server.messageFile(std::stoi(copy.at("ID")))));
    for (std::size_t i = 0; i < std::size(kCases); ++i)
      EXPECT_EQ(Read("pop " + pop + Quote(kCases[i].subject)), expected[i])
          << address << ", composed from the record: " << kCases[i].subject;
  }

  // Asks for an Internet pass and waits until the relay has received count
  // messages; their files, each after a blank, or nothing when they did
  // not all come.
  std::string RelayPass(std::size_t count) {
    test::LineClient admin(server.adminPort());
    admin.readLine();
    admin.sendLine("ISPSRV CHECKNOW");
    const fs::path relayed = work.path() / "relay";
    if (!test::eventually([&] { return fs::exists(relayed / ("msg-" + std::to_string(count - 1) + ".env")); }))
      return {};
    std::string files;
    for (std::size_t i = 0; i < count; ++i) files += " " + (relayed / ("msg-" + std::to_string(i) + ".eml")).string();
    return files;
  }

  test::MailServer server;
  test::TempDir work;
  std::string relayAddress;
  std::unique_ptr<test::ChildProcess> relay;
  std::unique_ptr<test::ChildProcess> provider;
  fs::path tool;
  std::vector<fs::path> sent;
};

TEST_F(TextAttachmentsTest, EveryPartArrivesAsTheClientWroteIt) {
  std::vector<Parts> expected;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    expected.push_back(Read("files " + Quote(kCases[i].subject) + " " + sent[i].string()));
    ASSERT_FALSE(expected.back().empty()) << kCases[i].subject;
  }
  server.start();
  std::string paths;
  for (const fs::path& file : sent) paths += " " + file.string();
  Tool("send " + std::to_string(server.smtpPort()) + " carol@example.com alice@example.com,dora@remote.test" +
       paths);

  // The attachment files of the outgoing records.
  const std::map<std::string, Record> out = Find("Out");
  ASSERT_EQ(out.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::vector<std::string> attach = SplitMemoLines(out.at(kCases[i].subject).at("ATTACH"));
    EXPECT_EQ(attach.size() + 1, expected[i].size()) << kCases[i].subject;
    for (const std::string& line : attach) {
      const std::vector<std::string> fields = SplitTabFields(line);
      std::string bytes = test::readFile(AttachmentFilePath(server.dataPath(), fields.at(0)));
      if (fields.at(1) != "data.bin") bytes = LfOnly(bytes);
      EXPECT_EQ(Hex(bytes), expected[i].at(fields.at(1))) << kCases[i].subject << ": " << fields.at(1);
    }
  }

  // The local copies over POP3.
  CheckMailbox("alice", "apw", "alice@example.com", expected);

  // The copies the relay received, and the messages collected from the
  // provider in the same pass.
  const std::string relayedFiles = RelayPass(std::size(kCases));
  ASSERT_FALSE(relayedFiles.empty());
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(Read("files " + Quote(kCases[i].subject) + relayedFiles), expected[i]) << "relayed: " << kCases[i].subject;

  CheckMailbox("bob", "bpw", "bob@example.com", expected);
}

// A text body's type parameters say how to show it: flowed text, its
// deletable spaces, a parameter quoted with ";" and "=" inside, a
// character set whose text is 7-bit bytes.  Each travels to the copy
// composed from the record, by POP3 and by the relay, as the sender wrote it.
struct TypeCase {
  const char* subject;
  const char* contentType;
  const char* body;
};

const TypeCase kTypeCases[] = {
    {"flowed", "text/plain; charset=utf-8; format=flowed",
     "A paragraph in flowed \r\nlines, caf\xc3\xa9 and \r\nits end.\r\n"},
    {"flowed with deletable spaces", "text/plain; charset=UTF-8; format=flowed; delsp=yes",
     "Word- \r\nwrapped text \r\nends here.\r\n"},
    {"quoted parameters", "text/plain; charset=\"us-ascii\"; format=\"flowed\"; x-note=\"a; b=c\"",
     "Quoted \r\nparameters.\r\n"},
    {"a 7-bit character set", "text/plain; charset=ISO-2022-JP",
     "\x1b$B$3$s$K$A$O\x1b(B\r\n"},
};

TEST_F(TextAttachmentsTest, TextBodyKeepsItsTypeParameters) {
  std::vector<fs::path> files;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(kTypeCases); ++i) {
    const TypeCase& c = kTypeCases[i];
    files.push_back(work.path() / ("type-" + std::to_string(i) + ".eml"));
    test::writeFile(files.back(), std::string("From: Carol <carol@example.com>\r\nTo: alice@example.com, "
                                              "dora@remote.test\r\nSubject: ") +
                                      c.subject + "\r\nMIME-Version: 1.0\r\nContent-Type: " + c.contentType +
                                      "\r\n\r\n" + c.body);
    expected.push_back(Tool("type-files " + Quote(c.subject) + " " + files.back().string()));
  }
  server.start();
  std::string paths;
  for (const fs::path& file : files) paths += " " + file.string();
  Tool("send " + std::to_string(server.smtpPort()) + " carol@example.com alice@example.com,dora@remote.test" +
       paths);

  // alice's copies, composed from their records once their files are gone.
  const std::map<std::string, Record> copies = Find("In", "alice@example.com", std::size(kTypeCases));
  ASSERT_EQ(copies.size(), std::size(kTypeCases));
  for (const auto& [subject, copy] : copies) ASSERT_TRUE(fs::remove(server.messageFile(std::stoi(copy.at("ID")))));
  const std::string pop = std::to_string(server.popPort()) + " alice apw ";
  for (std::size_t i = 0; i < std::size(kTypeCases); ++i)
    EXPECT_EQ(Tool("type-pop " + pop + Quote(kTypeCases[i].subject)), expected[i])
        << "composed from the record: " << kTypeCases[i].subject;

  // The copies the relay received.
  const std::string relayedFiles = RelayPass(std::size(kTypeCases));
  ASSERT_FALSE(relayedFiles.empty());
  for (std::size_t i = 0; i < std::size(kTypeCases); ++i)
    EXPECT_EQ(Tool("type-files " + Quote(kTypeCases[i].subject) + relayedFiles), expected[i])
        << "relayed: " << kTypeCases[i].subject;
}


// The lines of a message file longer than RFC 5322 allows (998 octets
// before the line break).
std::vector<std::string> LongLines(const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    if (end - start > 998) found.push_back(text.substr(start, 60) + "... (" + std::to_string(end - start) + ")");
  return found;
}

// A message is composed with no line longer than 998 octets, so that the
// relay takes it: a type parameter of 3,000 octets on a body of one part
// and on the text part of a multipart, a To line of 3,000 octets, a text
// attachment written in 7bit with a line of 2,000; and a quoted parameter
// cut short at a line break keeps its quotes closed.
TEST_F(TextAttachmentsTest, NoLineWeSendIsTooLongForTheRelay) {
  const std::string longValue(3000, 'v');
  std::string to = "To: alice@example.com, dora@remote.test";
  for (int i = 0; to.size() < 3000; ++i) to += ", reader-" + std::to_string(i) + "@remote.test";
  const std::string longLine(2000, 'w');
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"one part with a long parameter",
       to + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8; format=flowed; x-long=\"" + longValue +
           "\"\r\n\r\nFlowed \r\ntext.\r\n"},
      {"a multipart with a long parameter and a long line",
       "To: alice@example.com, dora@remote.test\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
       "Content-Type: text/plain; charset=UTF-8; x-long=\"" + longValue + "\"\r\n\r\nThe text.\r\n--b\r\n"
       "Content-Type: text/plain; charset=us-ascii; name=\"log.txt\"\r\nContent-Transfer-Encoding: 7bit\r\n"
       "Content-Disposition: attachment; filename=\"log.txt\"\r\n\r\n" + longLine + "\r\nshort\r\n--b--\r\n"},
      {"a parameter cut at a line break",
       "To: alice@example.com, dora@remote.test\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=UTF-8; x-note=\"cut\rhere\"\r\n\r\nText.\r\n"},
  };
  std::string paths;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const fs::path file = work.path() / ("long-" + std::to_string(i) + ".eml");
    test::writeFile(file, "From: Carol <carol@example.com>\r\nSubject: " + messages[i].first + "\r\n" +
                              messages[i].second);
    paths += " " + file.string();
    expected.push_back(Tool("params-files " + Quote(messages[i].first) + " " + file.string()));
  }
  server.start();
  Tool("send " + std::to_string(server.smtpPort()) + " carol@example.com alice@example.com,dora@remote.test" +
       paths);
  Find("Out", "", messages.size());
  const std::string relayedFiles = RelayPass(messages.size());
  ASSERT_FALSE(relayedFiles.empty()) << "the relay did not take every message";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const fs::path file = work.path() / "relay" / ("msg-" + std::to_string(i) + ".eml");
    EXPECT_EQ(LongLines(test::readFile(file)), std::vector<std::string>()) << file;
  }
  // The sender's To line goes on whole, folded.
  const std::string lastReader = to.substr(to.rfind(", ") + 2);
  std::string relayedTo;
  for (const std::string& relayed : test::ReceivedMessages(work.path() / "relay"))
    if (relayed.find(messages[0].first) != std::string::npos) relayedTo = relayed.substr(0, relayed.find("\r\n\r\n"));
  EXPECT_NE(relayedTo.find(lastReader), std::string::npos) << relayedTo.substr(0, 300);
  // Python's email package reads the parameters back whole (RFC 2231
  // joins the pieces), and the text attachment byte for byte.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(Tool("params-files " + Quote(messages[i].first) + relayedFiles), expected[i]) << messages[i].first;
  const std::string cut = Tool("params-files " + Quote(messages[2].first) + relayedFiles);
  EXPECT_NE(cut.find("\ttext/plain\tutf-8\tx-note=cut\t"), std::string::npos) << cut;
  for (const std::string& relayed : test::ReceivedMessages(work.path() / "relay")) {
    const std::size_t type = relayed.find("x-note=");
    if (type == std::string::npos) continue;
    const std::size_t start = relayed.rfind("\r\n", type) + 2;
    const std::string line = relayed.substr(start, relayed.find("\r\n", type) - start);
    EXPECT_EQ(std::count(line.begin(), line.end(), '"') % 2, 0) << line;
  }
}

// A desktop client's text part says how to show its text: flowed, with
// deletable spaces, in its own character set.  Inside a multipart of each
// kind (alternative, mixed with an attachment, an alternative nested in a
// mixed one), every text part leaves with its type's parameters and its
// character set as written, by the relay and straight to the exchanger.
enum class Way { kRelay, kExchanger };

void PrintTo(Way way, std::ostream* out) { *out << (way == Way::kRelay ? "by relay" : "by exchanger"); }


const std::pair<const char*, const char*> kMultiparts[] = {
    {"alternative",
     "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
     "Content-Type: text/plain; charset=UTF-8; format=flowed; delsp=yes\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
     "Gr\xc3\xbc\xc3\x9f" "e aus dem flie- \r\nßenden Text.\r\n--alt\r\n"
     "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
     "<p>Greetings</p>\r\n--alt--\r\n"},
    {"mixed with an attachment",
     "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
     "Content-Type: text/plain; charset=UTF-8; format=flowed; delsp=yes\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n\r\nSee the note, it is long- =\r\nish. =E2=82=AC\r\n--mix\r\n"
     "Content-Type: text/plain; charset=windows-1252; format=flowed; name=\"note.txt\"\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: attachment; filename=\"note.txt\"\r\n\r\n"
     "=93Quoted=94 \r\ntext.\r\n--mix\r\n"
     "Content-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
     "AAECAw==\r\n--mix--\r\n"},
    {"nested",
     "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
     "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n"
     "Content-Type: text/plain; charset=UTF-8; format=flowed; delsp=yes\r\n\r\nPlain \r\nflowed.\r\n--inner\r\n"
     "Content-Type: text/html; charset=ISO-8859-15\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
     "<p>=A4 5</p>\r\n--inner--\r\n\r\n--outer\r\n"
     "Content-Type: image/png; name=\"dot.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
     "iVBORw0KGgo=\r\n--outer--\r\n"},
};

class TextPartTypesTest : public TextAttachmentsTest, public ::testing::WithParamInterface<Way> {
 protected:
  void ThroughExchanger() {
    const std::string dns = test::ownLoopback(2);
    test::PrivateNames::instance().set({{"mx.remote.test", relayAddress}}, dns);
    dnsmasq = test::StartDnsmasq(dns, {"--mx-host=remote.test,mx.remote.test,10"});
    server.setInteger("ISP Direct MX", 1);
    server.setString("Name Server IP", dns);
  }
  // Writes the messages to To, each with what Python reads of its text
  // parts in expected; their paths, each after a blank.
  std::string WriteMultiparts(const std::string& to, std::vector<std::string>& expected) {
    std::string paths;
    for (std::size_t i = 0; i < std::size(kMultiparts); ++i) {
      const fs::path file = work.path() / ("multipart-" + std::to_string(i) + ".eml");
      test::writeFile(file, std::string("From: Carol <carol@example.com>\r\nTo: ") + to + "\r\nSubject: " +
                                kMultiparts[i].first + "\r\nMIME-Version: 1.0\r\n" + kMultiparts[i].second);
      paths += " " + file.string();
      expected.push_back(Tool("params-files " + Quote(kMultiparts[i].first) + " " + file.string()));
      EXPECT_NE(expected.back().find("format=flowed"), std::string::npos) << expected.back();
    }
    return paths;
  }
  std::unique_ptr<test::ChildProcess> dnsmasq;
};

TEST_P(TextPartTypesTest, TextPartsInsideAMultipartKeepTheirParameters) {
  if (GetParam() == Way::kExchanger) ThroughExchanger();
  std::vector<std::string> expected;
  const std::string paths = WriteMultiparts("dora@remote.test", expected);
  server.start();
  Tool("send " + std::to_string(server.smtpPort()) + " carol@example.com dora@remote.test" + paths);
  Find("Out", "", std::size(kMultiparts));
  const std::string relayedFiles = RelayPass(std::size(kMultiparts));
  ASSERT_FALSE(relayedFiles.empty());
  for (std::size_t i = 0; i < std::size(kMultiparts); ++i)
    EXPECT_EQ(Tool("params-files " + Quote(kMultiparts[i].first) + relayedFiles), expected[i]) << kMultiparts[i].first;
}

INSTANTIATE_TEST_SUITE_P(Ways, TextPartTypesTest, ::testing::Values(Way::kRelay, Way::kExchanger),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param == Way::kRelay ? std::string("ByRelay") : std::string("ByExchanger");
                         });

// The same text parts in a local copy that the POP3 server composes from
// its record, its file gone: the record's note of the text part's type
// gives them their parameters and is not served itself.
TEST_F(TextPartTypesTest, TextPartsKeepTheirParametersInACopyComposedForPop3) {
  std::vector<std::string> expected;
  const std::string paths = WriteMultiparts("alice@example.com", expected);
  server.start();
  Tool("send " + std::to_string(server.smtpPort()) + " carol@example.com alice@example.com" + paths);
  const std::map<std::string, Record> copies = Find("In", "alice@example.com", std::size(kMultiparts));
  ASSERT_EQ(copies.size(), std::size(kMultiparts));
  for (const auto& [subject, copy] : copies) ASSERT_TRUE(fs::remove(server.messageFile(std::stoi(copy.at("ID")))));
  const std::string pop = std::to_string(server.popPort()) + " alice apw ";
  for (std::size_t i = 0; i < std::size(kMultiparts); ++i)
    EXPECT_EQ(Tool("params-pop " + pop + Quote(kMultiparts[i].first)), expected[i]) << kMultiparts[i].first;
  for (const auto& [subject, copy] : copies) {
    const std::string served = test::readFile(server.messageFile(std::stoi(copy.at("ID"))));
    EXPECT_EQ(served.find(std::string(kTextPartTypeField)), std::string::npos) << served;
  }
}

}  // namespace
}  // namespace qp
