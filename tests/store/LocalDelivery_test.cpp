// Local delivery over a store made by the installer, with outgoing records
// written the way the SMTP server writes them: incoming copies with their
// files, lines marked "Sent", records finished, marks that a concurrent
// writer makes kept.
#include "store/LocalDelivery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <thread>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "store/RecLines.h"
#include "store/StoreSweeper.h"
#include "store/StoreTable.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

class LocalDeliveryTest : public StoreTest {};

std::vector<std::string> toRecLines(const Record& r) { return SplitMemoLines(r.at("TOREC")); }

TEST_F(LocalDeliveryTest, AllLocalRecipientsGetCopiesAndTheRecordIsDone) {
  OutMessage m;
  m.id = 500;
  m.toRec = {localLine("bob@example.com"), localLine("carol@example.com")};
  appendOut(m);

  EXPECT_EQ(LocalDeliveryPass(), 2);

  auto in = records("In");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
  EXPECT_EQ(in[1].at("TOID"), "carol@example.com");
  for (const Record& r : in) {
    EXPECT_EQ(r.at("FRID"), "sender@example.com");
    EXPECT_EQ(r.at("REPTOID"), "sender@example.com");
    EXPECT_EQ(r.at("FRNAME"), "Sender Name");
    EXPECT_EQ(r.at("SUBJECT"), "Greetings");
    EXPECT_EQ(r.at("STATUS"), "0");
    EXPECT_EQ(r.at("MESSAGE"), "Hello there.\r\n") << "the final \".\" line is not stored";
    EXPECT_EQ(r.at("TRACE"), "From: sender@example.com\r\nSubject: Greetings\r\n");
    EXPECT_EQ(readFile(spool() / r.at("ID")), m.messageFile);
  }
  Record out = outRecord(500);
  EXPECT_EQ(out.at("STATUS"), "0");
  EXPECT_EQ(out.at("TOREL"), "1");
  EXPECT_EQ(out.at("TOREC"), localLine("bob@example.com", "Sent") + "\r" +
                                 localLine("carol@example.com", "Sent"))
      << "rewritten with single CR separators";

  EXPECT_EQ(LocalDeliveryPass(), 0) << "a finished record is not delivered again";
  EXPECT_EQ(records("In").size(), 2u);
}

// The outgoing record keeps its body as it came over the wire (leading dots
// doubled, the end line last); a copy keeps it as the sender wrote it, the
// form a collected message's copy has and the POP3 server composes from.
TEST_F(LocalDeliveryTest, ACopyKeepsTheBodyAsTheSenderWroteIt) {
  struct Case {
    std::vector<std::string> stored;
    std::string copy;
  } cases[] = {
      {{"..", "."}, ".\r\n"},  // the sender's "." line, then the end line
      {{"...", "..x", "."}, "..\r\n.x\r\n"},
      {{"a", "", "."}, "a\r\n\r\n"},  // an empty last line stays
      {{"..x", "end"}, ".x\r\nend\r\n"},  // no end line (a record of old)
      {{"a.b", " ..", "."}, "a.b\r\n ..\r\n"},
  };
  int id = 700;
  for (const Case& c : cases) {
    OutMessage m;
    m.id = ++id;
    m.body = c.stored;
    m.toRec = {localLine("bob@example.com")};
    appendOut(m);
  }
  EXPECT_EQ(LocalDeliveryPass(), static_cast<int>(std::size(cases)));
  const std::vector<Record> in = records("In");
  ASSERT_EQ(in.size(), std::size(cases));
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(in[i].at("MESSAGE"), cases[i].copy) << JoinMemoLinesCrLf(cases[i].stored);
}

int countIncoming(const std::string& dataPath) {
  TStoreTable table(dataPath, kMessagesTable);
  int count = 0;
  for (bool on = table.First(); on; on = table.Next()) count += table.Text("INOUT") == "In" ? 1 : 0;
  return count;
}

// A batch is made durable once its texts reach the byte bound, before its
// count bound: the copies of the records before are in the store when the
// pass comes to the next record.
TEST_F(LocalDeliveryTest, LargeMessagesEndTheirBatchAtTheByteBound) {
  const struct {
    std::size_t bodyBytes;
    std::vector<int> storedBeforeEachRecord;
  } cases[] = {{100, {0, 0, 0, 0, 0}}, {kDeliveryBatchBytes / 2 + 1000, {0, 0, 2, 2, 4}}};
  int id = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE("body of " + std::to_string(c.bodyBytes) + " bytes");
    const int first = countIncoming(dataPath());
    OutMessage m;
    m.toRec = {localLine("bob@example.com")};
    m.body.assign(c.bodyBytes / 1000 + 1, std::string(998, 'b'));
    for (int k = 0; k < 5; ++k) {
      m.id = id++;
      appendOut(m);
    }
    std::vector<int> stored;
    EXPECT_EQ(LocalDeliveryPass([&] {
                stored.push_back(countIncoming(dataPath()) - first);
                return false;
              }),
              5);
    EXPECT_EQ(stored, c.storedBeforeEachRecord);
    EXPECT_EQ(countIncoming(dataPath()) - first, 5);
  }
}

TEST_F(LocalDeliveryTest, InternetLineIsLeftWaitingForOutboundDelivery) {
  OutMessage m;
  m.id = 501;
  m.toRec = {internetLine("far@remote.org"), localLine("bob@example.com")};
  appendOut(m);
  EXPECT_EQ(LocalDeliveryPass(), 1);
  EXPECT_EQ(records("In").size(), 1u);
  Record out = outRecord(501);
  EXPECT_EQ(out.at("STATUS"), "1");
  EXPECT_EQ(toRecLines(out),
            (std::vector<std::string>{internetLine("far@remote.org"),
                                      localLine("bob@example.com", "Sent")}));
}

TEST_F(LocalDeliveryTest, RecordsWithoutLocalFlagOrWaitingLinesAreNotTouched) {
  OutMessage internetOnly;
  internetOnly.id = 502;
  internetOnly.flags = "";
  internetOnly.toRec = {internetLine("far@remote.org")};
  appendOut(internetOnly);
  OutMessage faxOnly;
  faxOnly.id = 503;
  faxOnly.flags = "2";
  faxOnly.toRec = {localLine("bob@example.com")};  // not flagged local: skipped
  appendOut(faxOnly);
  OutMessage done;
  done.id = 504;
  done.status = 0;
  done.toRec = {localLine("bob@example.com")};
  appendOut(done);
  OutMessage shortLine;
  shortLine.id = 505;
  shortLine.toRec = {"\tMain\t\tReady\tDW"};  // too few fields to parse
  appendOut(shortLine);

  EXPECT_EQ(LocalDeliveryPass(), 0);
  EXPECT_TRUE(records("In").empty());
  EXPECT_EQ(outRecord(502).at("TOREC"), internetLine("far@remote.org") + "\r\n");
  EXPECT_EQ(outRecord(505).at("STATUS"), "1");
}

TEST_F(LocalDeliveryTest, OnlyReadyAttachmentsAreCopiedNumberedByTheirLinePositions) {
  OutMessage m;
  m.id = 510;
  m.toRec = {localLine("bob@example.com")};
  m.attach = {MakeSmtpAttachLine("00000510.001", "one.txt", "text/plain"),
              MakePollerAttachLine("00000510.002", "two.txt", "text/plain"),
              MakeSmtpAttachLine("00000510.003", "three.txt", "text/plain")};
  writeFile(attach() / "00000510.001", "first");
  writeFile(attach() / "00000510.002", "second");
  // The third file is missing: the copy simply lacks it.
  appendOut(m);

  EXPECT_EQ(LocalDeliveryPass(), 1);
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  int id = std::stoi(in[0].at("ID"));
  EXPECT_EQ(in[0].at("TYPE"), "Files");
  auto lines = SplitMemoLines(in[0].at("ATTACH"));
  ASSERT_EQ(lines.size(), 2u);
  TAttInfo first, third;
  ASSERT_EQ(ParseAttachLine(lines[0], first), 0);
  ASSERT_EQ(ParseAttachLine(lines[1], third), 0);
  EXPECT_EQ(first.StoredName, AttachmentStoredName(id, 1));
  EXPECT_EQ(first.FileName, "one.txt");
  EXPECT_EQ(third.StoredName, AttachmentStoredName(id, 3));
  EXPECT_EQ(readFile(attach() / first.StoredName), "first");
  EXPECT_FALSE(std::filesystem::exists(attach() / third.StoredName));
  EXPECT_FALSE(std::filesystem::exists(attach() / AttachmentStoredName(id, 2)));
}

TEST_F(LocalDeliveryTest, TwoLinesForOneAddressGiveTwoCopiesAndForwardingApplies) {
  setMailboxField("carol@example.com", "MMEMO", "alice@example.com\r\nbob@example.com");
  OutMessage m;
  m.id = 520;
  m.toRec = {localLine("bob@example.com"), localLine("bob@example.com"),
             localLine("carol@example.com")};
  appendOut(m);
  EXPECT_EQ(LocalDeliveryPass(), 3);
  std::vector<std::string> to;
  for (const Record& r : records("In")) {
    to.push_back(r.at("TOID"));
    EXPECT_EQ(readFile(spool() / r.at("ID")), m.messageFile) << "every copy has its file";
  }
  EXPECT_EQ(to, (std::vector<std::string>{"bob@example.com", "bob@example.com",
                                          "alice@example.com", "bob@example.com"}));
}

TEST_F(LocalDeliveryTest, MessageWithoutMessageFileIsStillDelivered) {
  OutMessage m;
  m.id = 530;
  m.messageFile.clear();
  m.toRec = {localLine("o'brien@example.com")};
  appendOut(m);
  EXPECT_EQ(LocalDeliveryPass(), 1);
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "o'brien@example.com");
  EXPECT_FALSE(std::filesystem::exists(spool() / in[0].at("ID")));
}

// Outbound delivery rewrites TOREC of the same record: it keeps the local
// lines and gives the Internet lines their results.  Whichever side writes
// second must keep the other's marks.
TEST_F(LocalDeliveryTest, ConcurrentWriterMarksAreKept) {
  OutMessage m;
  m.id = 540;
  std::vector<std::string> internet;
  for (int i = 0; i < 20; ++i) internet.push_back(internetLine("r" + std::to_string(i) + "@far.org"));
  m.toRec = internet;
  m.toRec.push_back(localLine("bob@example.com"));
  m.toRec.push_back(localLine("carol@example.com"));
  appendOut(m);

  std::atomic<bool> go{false};
  // A second handle marks the Internet lines one at a time under the
  // record's lock, as outbound delivery does.
  std::thread outbound([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      TStoreTable table(dataPath(), kMessagesTable);
      table.Query("ID=540");
      ASSERT_TRUE(table.First());
      table.LockCurrent();
      auto lines = table.MemoLines("TOREC");
      for (std::string& line : lines)
        if (line == internetLine("r" + std::to_string(i) + "@far.org"))
          ReplaceLineStatus(line, "Ready", "Sent");
      table.SetText("TOREC", JoinMemoLinesCr(lines));
      table.FlushAndUnlock();
    }
  });
  go = true;
  int delivered = 0;
  for (int round = 0; round < 3 && delivered < 2; ++round) delivered += LocalDeliveryPass();
  outbound.join();
  EXPECT_EQ(delivered, 2);

  Record out = outRecord(540);
  auto lines = toRecLines(out);
  ASSERT_EQ(lines.size(), 22u);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("\tSent\t"), std::string::npos) << "line " << i << ": " << lines[i];
  EXPECT_EQ(records("In").size(), 2u);
}

TEST_F(LocalDeliveryTest, MarksAreWrittenIntoTheRecordAsItStandsUnderTheLock) {
  OutMessage m;
  m.id = 541;
  m.toRec = {internetLine("far@remote.org"), localLine("bob@example.com")};
  appendOut(m);
  // Another handle holds the record's lock and changes the Internet line;
  // the pass waits for the lock and then marks only its own line.
  TStoreTable other(dataPath(), kMessagesTable);
  other.Query("ID=541");
  ASSERT_TRUE(other.First());
  other.LockCurrent();
  std::thread pass([&] { EXPECT_EQ(LocalDeliveryPass(), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto lines = other.MemoLines("TOREC");
  ReplaceLineStatus(lines[0], "Ready", "Failed");
  other.SetText("TOREC", JoinMemoLinesCr(lines));
  other.FlushAndUnlock();
  pass.join();
  Record out = outRecord(541);
  EXPECT_EQ(toRecLines(out),
            (std::vector<std::string>{
                MakeRecipientLine("", "Main", "", "Failed", "Internet", "far@remote.org", ""),
                localLine("bob@example.com", "Sent")}));
  EXPECT_EQ(out.at("STATUS"), "0");
}

TEST_F(LocalDeliveryTest, ALineThatCannotBeStoredWaitsAndTheOthersAreNotStoredTwice) {
  OutMessage m;
  m.id = 545;
  m.toRec = {localLine(""), localLine("bob@example.com")};
  appendOut(m);
  RegWriteInteger("Server", "ISP Log to file", 1);
  EXPECT_EQ(LocalDeliveryPass(), 1) << "bob's copy counts, the other line's error goes no further "
                                       "than the log";
  EXPECT_EQ(LocalDeliveryPass(), 0);
  std::string log = recentLog(kLogISP);
  EXPECT_NE(log.find("Local delivery to : The message has no recipient to store it for."),
            std::string::npos)
      << log;
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
  Record out = outRecord(545);
  EXPECT_EQ(toRecLines(out), (std::vector<std::string>{localLine(""),
                                                        localLine("bob@example.com", "Sent")}));
  EXPECT_EQ(out.at("STATUS"), "1");
}

// A pass over more records than one batch holds stores every copy once,
// each under its own identifier with its own message file, and marks every
// record done.
TEST_F(LocalDeliveryTest, APassOverManyBatchesDeliversAndMarksEveryRecordOnce) {
  const int count = 600;
  for (int i = 0; i < count; ++i) {
    OutMessage m;
    m.id = 10000 + i;
    m.toRec = {localLine(i % 2 ? "bob@example.com" : "carol@example.com")};
    appendOut(m);
  }
  EXPECT_EQ(LocalDeliveryPass(), count);
  EXPECT_EQ(LocalDeliveryPass(), 0);
  std::set<std::string> ids;
  for (const Record& in : records("In")) {
    ids.insert(in.at("ID"));
    EXPECT_TRUE(std::filesystem::exists(MessageFilePath(dataPath(), std::stoi(in.at("ID")))));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; i += 97) EXPECT_EQ(outRecord(10000 + i).at("STATUS"), "0") << i;
}

// Another process holds an outgoing record's lock past the wait of the
// marks, in one batch of a pass or in its last: the record's copies are
// stored and its line is left unmarked, and the next pass marks it from
// the list the pass left, whichever batch the record was in, without
// storing it again.
TEST_F(LocalDeliveryTest, ALineWhoseMarkFailedIsMarkedByTheNextPassNotDeliveredAgain) {
  const int count = kDeliveryBatchCopies + 44;
  struct Case {
    const char* batch;
    int firstId;
    int lockedId;
  } cases[] = {{"the first of two", 20000, 20004}, {"the last", 30000, 30000 + count - 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("a record locked in ") + c.batch + " batch");
    for (int id = c.firstId; id < c.firstId + count; ++id) {
      OutMessage m;
      m.id = id;
      m.subject = "batch " + std::to_string(id);
      m.toRec = {localLine("bob@example.com")};
      appendOut(m);
    }
    TStoreTable other(dataPath(), kMessagesTable);
    other.Query("ID=" + std::to_string(c.lockedId));
    ASSERT_TRUE(other.First());
    other.LockCurrent();
    EXPECT_EQ(LocalDeliveryPass(), count - 1);
    other.ReleaseLocks();
    EXPECT_EQ(toRecLines(outRecord(c.lockedId)), std::vector<std::string>{localLine("bob@example.com")});

    EXPECT_EQ(LocalDeliveryPass(), 0);
    EXPECT_FALSE(std::filesystem::exists(DeliveryListPath(dataPath())));
    std::map<std::string, int> copies;
    std::map<std::string, std::string> status;
    for (const Record& r : records()) {
      if (r.at("INOUT") == "In") ++copies[r.at("SUBJECT")];
      else status[r.at("SUBJECT")] = r.at("STATUS");
    }
    for (int id = c.firstId; id < c.firstId + count; ++id) {
      const std::string subject = "batch " + std::to_string(id);
      EXPECT_EQ(copies[subject], 1) << id;
      EXPECT_EQ(status[subject], "0") << id;
    }
  }
}

// A pass's marks failed (another process held the outgoing record's lock)
// and its list names the lines; before the next pass the owner of one
// copy collects it and deletes it, as a POP3 QUIT does (the message file
// goes, the record is marked deleted), and the server may restart, whose
// sweep packs the table.  A deleted copy was stored all the same: its line
// is marked and nothing is stored again.
TEST_F(LocalDeliveryTest, ACopyItsOwnerDeletedBeforeTheNextPassIsNotDeliveredAgain) {
  const struct {
    const char* copy;
    bool deleted;
    bool sweep;
  } cases[] = {{"deleted by its owner", true, false},
               {"kept by its owner", false, false},
               {"deleted by its owner, then a restart's sweep", true, true}};
  const std::vector<std::string> boxes = {"alice@example.com", "bob@example.com"};
  int id = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("alice's copy ") + c.copy);
    const int first = id + 1;
    const int locked = id + 2;
    for (int n = 0; n < 3; ++n) {
      OutMessage m;
      m.id = ++id;
      m.subject = "taken " + std::to_string(m.id);
      for (const std::string& box : boxes) m.toRec.push_back(localLine(box));
      appendOut(m);
    }
    {
      TStoreTable other(dataPath(), kMessagesTable);
      other.Query("ID=" + std::to_string(locked));
      ASSERT_TRUE(other.First());
      other.LockCurrent();
      EXPECT_EQ(LocalDeliveryPass(), 4);
    }
    ASSERT_TRUE(std::filesystem::exists(DeliveryListPath(dataPath())));
    if (c.deleted) {
      TStoreTable in(dataPath(), kMessagesTable);
      in.Query("INOUT='In' .AND. SUBJECT='taken " + std::to_string(locked) + "' .AND. TOID='alice@example.com'");
      ASSERT_TRUE(in.First());
      std::filesystem::remove(MessageFilePath(dataPath(), in.Integer("ID")));
      in.LockCurrent();
      in.MarkDeleted();
      in.FlushAndUnlock();
    }
    if (c.sweep) {
      settings().Sweeper = 1;
      SweepStore();
    }

    EXPECT_EQ(LocalDeliveryPass(), 0);
    EXPECT_FALSE(std::filesystem::exists(DeliveryListPath(dataPath())));
    std::map<std::pair<std::string, std::string>, int> copies;
    for (const Record& r : records("In"))
      if (r.at("DELETED") == "0" || !c.sweep) ++copies[{r.at("SUBJECT"), r.at("TOID")}];
    for (int n = first; n <= id; ++n) {
      const std::string subject = "taken " + std::to_string(n);
      for (const std::string& box : boxes) {
        const bool taken = c.sweep && n == locked && box == boxes[0];
        EXPECT_EQ((copies[{subject, box}]), taken ? 0 : 1) << n << " " << box;
      }
      // A record done is gone with the sweep.
      const Record out = outRecord(n);
      if (out.empty()) continue;
      EXPECT_EQ(toRecLines(out), (std::vector<std::string>{localLine(boxes[0], "Sent"), localLine(boxes[1], "Sent")}))
          << n;
    }
  }
}

// A pass that ended early left its list naming a copy: the next pass
// marks the line when the copy is there whole, and when the copy lacks a
// file of its own it removes the copy and delivers the line again.
TEST_F(LocalDeliveryTest, AListedCopyIsTakenOnlyWhole) {
  const struct {
    const char* copy;
    bool messageFile;
    bool attachmentFile;
    bool whole;
  } cases[] = {
      {"whole", true, true, true},
      {"without its message file", false, true, false},
      {"without its attachment file", true, false, false},
  };
  RegWriteInteger("Server", "ISP Log to file", 1);
  int id = 560;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a copy ") + c.copy);
    OutMessage m;
    m.id = ++id;
    m.subject = std::string("listed ") + c.copy;
    m.toRec = {localLine("alice@example.com")};
    writeFile(attach() / AttachmentStoredName(m.id, 1), "attached");
    m.attach = {MakeSmtpAttachLine(AttachmentStoredName(m.id, 1), "a.txt", "text/plain")};
    appendOut(m);
    const int copyId = 900 + id;
    const std::string copyAttachment = AttachmentStoredName(copyId, 1);
    appendIn(copyId, 1, {MakeSmtpAttachLine(copyAttachment, "a.txt", "text/plain")});
    if (c.messageFile) writeFile(MessageFilePath(dataPath(), copyId), m.messageFile);
    if (c.attachmentFile) writeFile(attach() / copyAttachment, "attached");
    writeFile(DeliveryListPath(dataPath()),
              std::to_string(m.id) + "\t" + std::to_string(copyId) + "\t" + m.toRec[0] + "\n");

    EXPECT_EQ(LocalDeliveryPass(), c.whole ? 0 : 1);
    EXPECT_FALSE(std::filesystem::exists(DeliveryListPath(dataPath())));
    EXPECT_EQ(toRecLines(outRecord(m.id)), std::vector<std::string>{localLine("alice@example.com", "Sent")});
    int live = 0;
    for (const Record& in : records()) {
      if (in.at("INOUT") == "Out") continue;
      const int inId = std::stoi(in.at("ID"));
      if (inId == copyId) {
        EXPECT_EQ(in.at("DELETED"), c.whole ? "0" : "1");
        // A removed copy is no copy its owner deleted.
        EXPECT_EQ(in.at("INOUT"), c.whole ? "In" : "");
      }
      if (in.at("DELETED") == "1" || (inId != copyId && in.at("SUBJECT") != m.subject)) continue;
      ++live;
      EXPECT_TRUE(std::filesystem::exists(MessageFilePath(dataPath(), inId))) << inId;
      EXPECT_TRUE(std::filesystem::exists(attach() / AttachmentStoredName(inId, 1))) << inId;
    }
    EXPECT_EQ(live, 1);
    if (c.whole) continue;
    EXPECT_FALSE(std::filesystem::exists(MessageFilePath(dataPath(), copyId)));
    EXPECT_FALSE(std::filesystem::exists(attach() / copyAttachment));
    const std::string log = recentLog(kLogISP);
    EXPECT_NE(log.find("copy " + std::to_string(copyId) + " lacked a file of its own and was removed"),
              std::string::npos)
        << log;
  }
}

// A pass that died while it wrote its list left the list's working file:
// the next pass removes it, and leaves the list and every other file.
TEST_F(LocalDeliveryTest, AWorkingFileOfTheListLeftByADeadPassIsRemoved) {
  OutMessage m;
  m.id = 580;
  m.toRec = {localLine("alice@example.com")};
  appendOut(m);
  const std::filesystem::path data(dataPath());
  const std::string left = std::string(kDeliveryListFile) + ".tmp.4242.17";
  writeFile(data / left, "580\t0\t" + m.toRec[0] + "\n");
  writeFile(data / "DELIVERY.LST.old", "kept");

  EXPECT_EQ(LocalDeliveryPass(), 1);
  EXPECT_FALSE(std::filesystem::exists(data / left));
  EXPECT_TRUE(std::filesystem::exists(data / "DELIVERY.LST.old"));
  EXPECT_EQ(toRecLines(outRecord(580)), std::vector<std::string>{localLine("alice@example.com", "Sent")});
}

TEST_F(LocalDeliveryTest, AStopRequestEndsThePassBeforeTheNextRecord) {
  OutMessage m;
  m.id = 550;
  m.toRec = {localLine("bob@example.com")};
  appendOut(m);
  int calls = 0;
  EXPECT_EQ(LocalDeliveryPass([&] { return ++calls > 0; }), 0);
  EXPECT_TRUE(records("In").empty());
}

TEST_F(LocalDeliveryTest, MissingTableOrDataPathRaisesFromThePass) {
  for (std::string path : {(data_.path() / "nowhere").string() + "/", std::string()}) {
    settings().DataPath = path;
    EXPECT_THROW(LocalDeliveryPass(), EStoreError) << path;
  }
}

}  // namespace
}  // namespace qp::test
