// The SMTP server killed at each sync point of a message's commit (the
// entry in the table's commit journal and its sync; the spool file and
// folder syncs of a large message; the checkpoint that brings the tables
// up to date once mail stops): after a restart every acknowledged message
// is in MESSAGES.DBF whole, once, with its spool file, and the table's
// index tags find exactly the records the table holds; the restarted
// server stores new mail next to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "store/StoreColumns.h"
#include "store/StoreError.h"
#include "store/StoreFiles.h"
#include "store/StoreTable.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using test::LineClient;
using test::MailServer;

struct CrashCase {
  const char* name;
  // QUILLPOST_EXIT_AT: the sync point and the pass at which the server dies.
  const char* exitAt;
  // Lines of the message bodies: enough lines make a spool file too large
  // to travel in the journal.
  int bodyLines = 40;
  // After this many messages the test waits until the server lets go of
  // the table (its checkpoint when mail stops); 0: never.
  int idleAfter = 0;
};

// Spool files of this many body lines are synced on their own.
constexpr int kLargeBody = 8000;

constexpr int kMessagesTried = 5;

std::string bodyOf(int n, int lines) {
  std::string body;
  for (int line = 0; line < lines; ++line)
    body += "message " + std::to_string(n) + " line " + std::to_string(line) + " abcdefghijklmnop\r\n";
  return body;
}

std::string subjectOf(int n) { return "commit crash " + std::to_string(n); }

// One session handing in message n; true when it was acknowledged, false
// when the server went away first.
bool sendMessage(int port, int n, int bodyLines = 40) {
  LineClient client(port);
  if (!client.readLine() || !client.readLine()) return false;
  const std::vector<std::string> commands = {"HELO client.example.org", "MAIL FROM:<carol@example.org>",
                                             "RCPT TO:<alice@example.com>", "DATA"};
  for (const std::string& command : commands) {
    client.sendLine(command);
    if (!client.readLine()) return false;
  }
  client.send("From: carol@example.org\r\nTo: alice@example.com\r\nSubject: " + subjectOf(n) + "\r\n\r\n" +
              bodyOf(n, bodyLines) + ".\r\n");
  auto reply = client.readLine();
  if (!reply) return false;
  EXPECT_EQ(*reply, "250 OK");
  client.sendLine("QUIT");
  client.readLine();
  return true;
}

// The IDs a scan reaches, in the table's order or along tag.
std::vector<long> idsOf(TStoreTable& table) {
  std::vector<long> ids;
  for (bool on = table.First(); on; on = table.Next())
    if (!table.IsDeleted()) ids.push_back(table.Integer(col::msg::kId));
  return ids;
}

// Checks that every acknowledged message is stored whole and once, that a
// message not acknowledged is whole if present at all, and that the tags
// agree with the table.
void expectStoreSound(const MailServer& server, const std::set<int>& acknowledged, int tried,
                      int bodyLines = 40) {
  TStoreTable table(server.dataPath(), kMessagesTable);
  std::map<std::string, int> seen;
  for (bool on = table.First(); on; on = table.Next()) {
    const std::string subject = table.Text(col::msg::kSubject);
    const int n = std::stoi(subject.substr(subject.rfind(' ') + 1));
    ++seen[subject];
    std::string body = bodyOf(n, bodyLines);
    body.erase(body.size() - 2);  // the stored text may end without the last line break
    EXPECT_NE(table.Text(col::msg::kMessage).find(body), std::string::npos) << subject << " is not whole";
    EXPECT_NE(table.Text(col::msg::kTrace).find("Subject: " + subject), std::string::npos) << subject;
    const auto spool = MessageFilePath(server.dataPath(), table.Integer(col::msg::kId));
    EXPECT_TRUE(std::filesystem::exists(spool)) << spool;
    std::error_code failed;
    EXPECT_GT(std::filesystem::file_size(spool, failed), body.size()) << spool << " is not whole";
  }
  for (int n = 1; n <= tried; ++n) {
    const int count = seen.count(subjectOf(n)) ? seen[subjectOf(n)] : 0;
    if (acknowledged.count(n)) EXPECT_EQ(count, 1) << subjectOf(n) << " was acknowledged";
    else EXPECT_LE(count, 1) << subjectOf(n);
  }
  std::vector<long> natural = idsOf(table);
  std::sort(natural.begin(), natural.end());
  for (std::string_view tag : {kTagMessageId, kTagMailOut}) {
    table.SelectTag(tag);
    EXPECT_EQ(idsOf(table), natural) << "tag " << tag;
  }
}

class SmtpCommitCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(SmtpCommitCrashTest, AcknowledgedMessagesSurviveAndTheTablesAgree) {
  MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  server.setInteger("Local Server On", 0);
  server.addEnvironment(std::string("QUILLPOST_EXIT_AT=") + GetParam().exitAt);
  server.start();

  const int lines = GetParam().bodyLines;
  std::set<int> acknowledged;
  int tried = 0;
  bool diedIdle = false;
  while (tried < kMessagesTried) {
    ++tried;
    if (!sendMessage(server.smtpPort(), tried, lines)) break;
    acknowledged.insert(tried);
    if (tried != GetParam().idleAfter) continue;
    ASSERT_TRUE(test::eventually([&] { return !server.running() || !server.holdsOpen("MESSAGES.DBF"); }));
    if (test::eventually([&] { return !server.running(); }, std::chrono::milliseconds(500))) {
      diedIdle = true;
      break;
    }
  }
  ASSERT_TRUE(diedIdle || static_cast<int>(acknowledged.size()) < tried)
      << "the server never reached " << GetParam().exitAt;
  server.kill();  // reaps the process that ended itself
  expectStoreSound(server, acknowledged, tried, lines);

  // Restarted, the server stores beside what survived.
  server.addEnvironment("QUILLPOST_EXIT_AT=");  // the later entry wins
  server.start();
  ++tried;
  ASSERT_TRUE(sendMessage(server.smtpPort(), tried, lines));
  acknowledged.insert(tried);
  server.stop();
  expectStoreSound(server, acknowledged, tried, lines);
}

// Between messages the server keeps MESSAGES.DBF open; once mail stops it
// lets go, so that the sweeper can have the table to itself, and the index
// it leaves is marked synced: the next open alone finds nothing to rebuild.
TEST(SmtpCommitIdle, TheTableIsLetGoAndItsIndexMarkedOnceMailStops) {
  MailServer server({"example.com"}, {{"alice@example.com", "secret"}});
  server.setInteger("Local Server On", 0);
  server.start();
  ASSERT_TRUE(sendMessage(server.smtpPort(), 1));
  ASSERT_TRUE(sendMessage(server.smtpPort(), 2));
  int damage = -1;
  EXPECT_TRUE(test::eventually([&] {
    try {
      TStoreTable table(server.dataPath(), kMessagesTable, TStoreTable::Access::Exclusive);
      damage = table.Damage();
      return true;
    } catch (const EStoreError&) {
      return false;  // still held by the server
    }
  }));
  EXPECT_EQ(damage, 0);
  server.stop();
  expectStoreSound(server, {1, 2}, 2);
}

// The sync points in commit order; a pass count above one dies in a later
// message, with the table already open and its index flag already lowered.
// The first journaled append starts the journal with a checkpoint, so the
// checkpoint that follows two messages is each point's second pass.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    SyncPoints, SmtpCommitCrashTest,
    ::testing::Values(CrashCase{"spool_file", "spool-file:3", kLargeBody},
                      CrashCase{"spool_folder", "spool-folder:3", kLargeBody},
                      CrashCase{"index_flag", "index-flag:1"},
                      CrashCase{"journal_entry_first", "journal-entry:1"},
                      CrashCase{"journal_entry", "journal-entry:3"},
                      CrashCase{"journal_sync", "journal-sync:3"},
                      CrashCase{"large_journal_sync", "journal-sync:3", kLargeBody},
                      CrashCase{"journal_start", "checkpoint-reset:1"},
                      CrashCase{"checkpoint_files", "checkpoint-files:2", 40, 2},
                      CrashCase{"checkpoint_folders", "checkpoint-folders:2", 40, 2},
                      CrashCase{"checkpoint_tables", "checkpoint-tables:2", 40, 2},
                      CrashCase{"checkpoint_reset", "checkpoint-reset:2", 40, 2}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp
