// The mailbox directory as the control panel edits it, and the queues it
// lists, on a store made by the installer.
#include <gtest/gtest.h>

#include "store/Directory.h"
#include "store/MessageQueues.h"
#include "tests/store/StoreTestFixture.h"

namespace qp {
namespace {

class MailboxesTest : public test::StoreTest {
 protected:
  // Compares the address exactly against the active mailboxes. It returns 0 when none matches,
  // which is how a deleted mailbox shows.
  long idOf(const std::string& address) {
    for (const TMailboxRecord& mailbox : TDirectory(dataPath()).ListActive())
      if (mailbox.address == address) return mailbox.id;
    return 0;
  }
  // Writes an incoming message row with the given id, recipient and status straight into the
  // messages table.
  void appendInFor(int id, const std::string& toid, int status = 0) {
    TStoreTable table(dataPath(), kMessagesTable);
    table.StartAppend();
    table.SetInteger("ID", id);
    table.SetText("INOUT", "In");
    table.SetText("TOID", toid);
    table.SetText("FRID", "sender@example.org");
    table.SetText("SUBJECT", "waiting " + std::to_string(id));
    table.SetInteger("STATUS", status);
    table.Append();
  }
  std::vector<long> incomingIds() {
    std::vector<long> ids;
    // Collects the ids that ListIncomingQueue reports, in the order it reports them.
    for (const TQueuedMessage& message : ListIncomingQueue(dataPath())) ids.push_back(message.id);
    return ids;
  }
};

TEST_F(MailboxesTest, AWrittenMailboxReadsBackWhole) {
  TDirectory mailboxes(dataPath());
  // A blank record is created first and gets a positive id. Its defaults have conAll and isActive
  // both at 1.
  long id = mailboxes.CreateBlank();
  ASSERT_GT(id, 0);
  std::optional<TMailboxRecord> blank = mailboxes.Read(id);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->conAll, 1);
  EXPECT_EQ(blank->isActive, 1);

  TMailboxRecord record = *blank;
  record.address = "dave@example.com";
  record.popLogin = "dave";
  record.password = "pw";
  record.popServer = "pop.example.net";
  record.firstName = "Dave";
  record.lastName = "Jones";
  record.masquerade = "d.jones@example.net";
  record.forward = {"alice@example.com", "bob@example.com"};
  record.flag = "A";
  record.conAll = 0;
  // Write stores every field, and the rest of the test expects it to read back unchanged.
  ASSERT_TRUE(mailboxes.Write(record));
  std::optional<TMailboxRecord> back = mailboxes.Read(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, "dave@example.com");
  EXPECT_EQ(back->forward, record.forward);
  EXPECT_EQ(back->masquerade, "d.jones@example.net");
  // With the flag set to "A", the record reads back as group-delivered.
  EXPECT_TRUE(back->GroupDelivered());
  EXPECT_EQ(back->conAll, 0);
  // MAILSYSTEM is never set on the record, yet the stored row holds "Internet".
  EXPECT_EQ(mailboxField("dave@example.com", "MAILSYSTEM"), "Internet");

  record.id = 999999;
  // Writing a record whose id no row has returns false.
  EXPECT_FALSE(mailboxes.Write(record));
}

TEST_F(MailboxesTest, AddressInUseComparesWholeValuesWithoutLetterCase) {
  TDirectory mailboxes(dataPath());
  long alice = idOf("alice@example.com");
  ASSERT_GT(alice, 0);
  setMailboxField("bob@example.com", "POPLOGIN", "Bobby");
  struct Case {
    const char* login;
    const char* address;
    long id;
    bool inUse;
  } cases[] = {
      {"new", "ALICE@Example.COM", 0, true},        // another record's address, other case
      {"new", "alice@example.com", alice, false},   // its own record
      {"BOBBY", "new@example.com", 0, true},        // another record's login, other case
      {"bob", "new@example.com", 0, false},         // a login that is a prefix of one in use
      {"", "new@example.com", 0, false},            // no login yet
      {"x", "O'Brien@example.com", 0, true},        // a quote in the literal
      {"x", "o'brien@example.com' .OR. 'a'='a", 0, false},
      {"new", "lice@example.com", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mailboxes.AddressInUse(c.login, c.address, c.id), c.inUse) << c.login << " " << c.address;
}

TEST_F(MailboxesTest, AnUnreadableDirectoryIsAnErrorNotAFreeAddress) {
  // The missing folder makes the check throw, instead of reporting the address as free.
  TDirectory mailboxes(dataPath() + "missing/");
  EXPECT_THROW(mailboxes.AddressInUse("x", "x@example.com", 0), std::exception);
}

TEST_F(MailboxesTest, DeletingFindsTheMailboxFirstThenCleansForwardListsAndWaitingMail) {
  TDirectory mailboxes(dataPath());
  // The forward list is kept in MMEMO as lines split by CRLF. Alice's list holds bob in another
  // case and "sbob", which only ends like bob.
  setMailboxField("alice@example.com", "MMEMO", "BOB@example.com\r\nsbob@example.com\r\ncarol@example.com");
  setMailboxField("carol@example.com", "MMEMO", "bob@example.com");
  appendInFor(101, "Bob@Example.com");
  appendInFor(102, "alice@example.com");
  // Status 1 keeps message 103 out of the incoming queue from the start.
  appendInFor(103, "bob@example.com", 1);  // collected already: not in the queue

  // A mailbox that is not there changes nobody's list.
  EXPECT_FALSE(mailboxes.Delete(987654));
  EXPECT_EQ(mailboxField("carol@example.com", "MMEMO"), "bob@example.com");

  ASSERT_TRUE(mailboxes.Delete(idOf("bob@example.com")));
  EXPECT_EQ(idOf("bob@example.com"), 0);
  EXPECT_EQ(mailboxes.Read(idOf("alice@example.com"))->forward,
            (std::vector<std::string>{"sbob@example.com", "carol@example.com"}));
  EXPECT_TRUE(mailboxes.Read(idOf("carol@example.com"))->forward.empty());
  EXPECT_EQ(incomingIds(), std::vector<long>{102});

  // A later mailbox of the same address starts empty.
  long again = mailboxes.CreateBlank();
  TMailboxRecord record = *mailboxes.Read(again);
  record.address = "bob@example.com";
  ASSERT_TRUE(mailboxes.Write(record));
  // A new mailbox with bob's address still sees only 102. Message 101 was removed from the queue,
  // not merely hidden from the old mailbox.
  EXPECT_EQ(incomingIds(), std::vector<long>{102});
}

TEST_F(MailboxesTest, CheckingInAndOutSetsTheMailCheck) {
  TDirectory mailboxes(dataPath());
  long carol = idOf("carol@example.com");
  // Checks whether carol's id is among the rows PollerMailboxesQuery selects.
  auto polled = [&] {
    TStoreTable direc(dataPath(), kDirecTable);
    direc.Query(PollerMailboxesQuery());
    for (bool on = direc.First(); on; on = direc.Next())
      if (direc.Integer("ID") == carol) return true;
    return false;
  };
  EXPECT_TRUE(polled());
  // SetCheckedIn writes CONALL as 0 or 1. With 0, the poller query no longer selects carol.
  ASSERT_TRUE(mailboxes.SetCheckedIn(carol, false));
  EXPECT_EQ(mailboxField("carol@example.com", "CONALL"), "0");
  EXPECT_FALSE(polled());  // the remote mailbox poller passes it over
  ASSERT_TRUE(mailboxes.SetCheckedIn(carol, true));
  EXPECT_EQ(mailboxField("carol@example.com", "CONALL"), "1");
  // An id of 0 finds no mailbox, so the call returns false.
  EXPECT_FALSE(mailboxes.SetCheckedIn(0, true));
}

TEST_F(MailboxesTest, DomainsAreRegisteredOnceAndNeverEmpty) {
  TDirectory mailboxes(dataPath());
  // A domain is added only if it is not empty and no record holds it in any letter case.
  EXPECT_TRUE(mailboxes.RegisterDomain("new.example"));
  EXPECT_FALSE(mailboxes.RegisterDomain("NEW.example"));
  EXPECT_FALSE(mailboxes.RegisterDomain("example.com"));
  EXPECT_FALSE(mailboxes.RegisterDomain(""));
  TStoreTable domains(dataPath(), kDomainTable);
  int count = 0;
  for (bool on = domains.First(); on; on = domains.Next()) {
    ++count;
    EXPECT_FALSE(domains.Text("DOMNAME").empty());
  }
  // Two records means the store started with example.com alone, plus new.example.
  EXPECT_EQ(count, 2);
}

// The settings window's MX box works on the record the SMTP server reads:
// found in any letter case, never a second record of the same domain.
TEST_F(MailboxesTest, TheMxFlagIsReadAndSetOnTheDomainsOneRecord) {
  TDirectory directory(dataPath());
  auto domainRecords = [&] {
    std::vector<std::pair<std::string, long>> records;
    TStoreTable domains(dataPath(), kDomainTable);
    for (bool on = domains.First(); on; on = domains.Next())
      records.emplace_back(domains.Text("DOMNAME"), domains.Integer("ISMX"));
    return records;
  };
  // The domain is found in any letter case. Example.com starts as MX in this store.
  EXPECT_TRUE(directory.DomainIsMx("EXAMPLE.com"));
  directory.SetDomainIsMx("Example.COM", false);
  EXPECT_FALSE(directory.FindDomain("example.com")->isMx);
  EXPECT_FALSE(directory.DomainIsMx("new.example"));  // registered, not local
  directory.SetDomainIsMx("NEW.example", true);
  using Records = std::vector<std::pair<std::string, long>>;
  // Both changes landed on the existing records, which keep their stored lower-case names. No
  // third record was added.
  EXPECT_EQ(domainRecords(), (Records{{"example.com", 0}, {"new.example", 1}}));
  // An empty domain name throws EStoreError.
  EXPECT_THROW(directory.DomainIsMx(""), EStoreError);
}

TEST_F(MailboxesTest, QueuesListTheirRecordsAndADeletionMarksOnlyOne) {
  OutMessage first;
  first.id = 201;
  // The line without tabs is still counted as a recipient line.
  first.toRec = {"broken line without tabs", localLine("bob@example.com"), localLine("x@far.example")};
  appendOut(first);
  OutMessage done;
  done.id = 202;
  // Status 2 keeps this message out of the outgoing list.
  done.status = 2;
  done.toRec = {localLine("carol@example.com", "Sent")};
  appendOut(done);
  appendInFor(203, "alice@example.com");

  std::vector<TQueuedMessage> out = ListOutgoingQueue(dataPath());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 201);
  EXPECT_EQ(out[0].recipients.size(), 3u);
  // The sender is never set here; this value comes from appendOut in the fixture.
  EXPECT_EQ(out[0].frid, "sender@example.com");
  EXPECT_EQ(incomingIds(), std::vector<long>{203});

  // The first delete marks message 201 and returns true. The second finds nothing to mark and
  // returns false.
  EXPECT_TRUE(DeleteQueuedMessage(dataPath(), 201));
  EXPECT_FALSE(DeleteQueuedMessage(dataPath(), 201));
  EXPECT_TRUE(ListOutgoingQueue(dataPath()).empty());
  EXPECT_EQ(incomingIds(), std::vector<long>{203});
  // The message's file is left in place after the record is marked deleted.
  EXPECT_TRUE(std::filesystem::exists(MessageFilePath(dataPath(), 201)));  // left for the sweeper
}

}  // namespace
}  // namespace qp
