// Storing incoming mail: record fields, one and several recipients,
// forwarding lists, unknown mailboxes, the mail-check subjects, addresses
// holding a quote, and the files each copy gets.
#include "store/TVMsg.h"

#include <gtest/gtest.h>

#include "store/TVMailBox.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

// fill gives every message the same sender, subject, reply address, two body lines and two trace
// lines. The tests then vary only the recipient and the field under test.
class StoreMessageTest : public StoreTest {
 protected:
  void fill(TTVMsg& m, const std::string& to) {
    m.TOID = to;
    m.FRID = "sender@example.com";
    m.FRNAME = "Sender Name";
    m.SUBJECT = "Greetings";
    m.REPTOID = "sender@example.com";
    m.Memo = {"line one", "line two"};
    m.TRACE = {"From: sender@example.com", "Subject: Greetings"};
  }
};

// In a freshly installed store the first identifier is 1. After storing, ID goes back to 0, so a
// second store would draw a new identifier.
TEST_F(StoreMessageTest, OneLocalRecipientGivesOneIncomingRecordWithEveryField) {
  TTVMailBox box;
  // Several tests fill a message through one box.New() call and store it through another, and
  // expect the fields they filled. Repeated New() calls on one box therefore act on the same
  // message.
  TTVMsg& m = box.New();
  fill(m, "alice@example.com");
  m.MsgTYPE = "Files";
  m.STATUS = 0;
  m.ATTACH = {MakeSmtpAttachLine("00000001.001", "a.txt", "text/plain")};
  m.DTRECSTR = "Sat, 12 Dec 2026 10:00:00 ";
  ASSERT_EQ(m.GetID(), 1);
  m.StoreMessage();
  EXPECT_EQ(m.ID, 0) << "the next store takes a new identifier";

  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  const Record& r = in[0];
  EXPECT_EQ(r.at("ID"), "1");
  EXPECT_EQ(r.at("TOID"), "alice@example.com");
  EXPECT_EQ(r.at("FRID"), "sender@example.com");
  EXPECT_EQ(r.at("FRNAME"), "Sender Name");
  EXPECT_EQ(r.at("SUBJECT"), "Greetings");
  EXPECT_EQ(r.at("REPTOID"), "sender@example.com");
  EXPECT_EQ(r.at("STATUS"), "0");
  EXPECT_EQ(r.at("TYPE"), "Files");
  EXPECT_EQ(r.at("FRMSYSTEM"), "Internet");
  EXPECT_EQ(r.at("TOMSYSTEM"), "Internet");
  // The trailing blank given to DTRECSTR is not in the text read back.
  EXPECT_EQ(r.at("DTRECSTR"), "Sat, 12 Dec 2026 10:00:00");
  // Every memo line is stored with CR LF after it, the last line included.
  EXPECT_EQ(r.at("MESSAGE"), "line one\r\nline two\r\n");
  EXPECT_EQ(r.at("TRACE"), "From: sender@example.com\r\nSubject: Greetings\r\n");
  EXPECT_EQ(SplitMemoLines(r.at("ATTACH")), m.ATTACH);
  EXPECT_EQ(r.at("TOREL"), "0");
}

TEST_F(StoreMessageTest, ForwardingListStoresOneCopyPerMemberAndNoneForTheMailbox) {
  setMailboxField("alice@example.com", "MMEMO", "bob@example.com\r\ncarol@example.com\r\n");
  writeFile(spool() / "77", "the message file");
  writeFile(attach() / "00000077.001", "attachment");
  TTVMailBox box;
  TTVMsg& m = box.New();
  fill(m, "ALICE@example.com");
  m.PATTERNMSGFILE = (spool() / "77").string();
  m.ATTACH = {MakeSmtpAttachLine("00000077.001", "a.txt", "text/plain")};
  m.StoreMessage();

  auto in = records("In");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
  EXPECT_EQ(in[1].at("TOID"), "carol@example.com");
  // Each copy draws its own identifier. Its message file and attachment names come from that
  // identifier, so the copies never share a file.
  EXPECT_NE(in[0].at("ID"), in[1].at("ID"));
  for (const Record& r : in) {
    // Every copy has its own message file and its own attachment files.
    EXPECT_EQ(readFile(spool() / r.at("ID")), "the message file");
    {
      auto lines = SplitMemoLines(r.at("ATTACH"));
      ASSERT_EQ(lines.size(), 1u);
      // The stored attachment name is the text before the first tab of the ATTACH line. It must
      // equal the name for this copy's ID and attachment number 1, not the "00000077.001" it was
      // given.
      std::string stored = lines[0].substr(0, lines[0].find('\t'));
      EXPECT_EQ(stored, AttachmentStoredName(std::stoi(r.at("ID")), 1));
      EXPECT_EQ(readFile(attach() / stored), "attachment");
    }
  }
}

TEST_F(StoreMessageTest, ListedTwiceGivesTwoCopiesAndListingItselfKeepsACopy) {
  // The list holds alice herself, bob twice and an empty line. Three records come out in list
  // order: the empty line gives none, each bob line gives one, and alice keeps a copy.
  setMailboxField("alice@example.com", "MMEMO", "alice@example.com\r\nbob@example.com\r\n\r\nbob@example.com");
  TTVMailBox box;
  fill(box.New(), "alice@example.com");
  box.New().StoreMessage();
  auto in = records("In");
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].at("TOID"), "alice@example.com");
  EXPECT_EQ(in[1].at("TOID"), "bob@example.com");
  EXPECT_EQ(in[2].at("TOID"), "bob@example.com");
}

TEST_F(StoreMessageTest, UnknownMailboxIsStoredOnceForTheAddressAsGiven) {
  TTVMailBox box;
  fill(box.New(), "nobody@elsewhere.org");
  // This mail-check subject goes to an address with no mailbox. Alice's CONALL keeps the "1" the
  // installer gave it.
  box.New().SUBJECT = "suspend mail check";
  box.New().StoreMessage();
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "nobody@elsewhere.org");
  EXPECT_EQ(mailboxField("alice@example.com", "CONALL"), "1");
}

// what names the case in test output. before is the CONALL written first, and after is the text
// expected once the message is stored.
struct MailCheckCase {
  const char* what;
  const char* subject;
  int before;
  const char* after;
};

class MailCheckSubjectTest : public StoreMessageTest,
                             public ::testing::WithParamInterface<MailCheckCase> {};

// Per the cases, the subject must match the whole phrase, ignoring letter case. Extra words leave
// CONALL as it was. In every case the message itself is still stored.
TEST_P(MailCheckSubjectTest, SetsConallAndStillStores) {
  const MailCheckCase& c = GetParam();
  setMailboxField("bob@example.com", "CONALL", std::to_string(c.before));
  TTVMailBox box;
  fill(box.New(), "bob@example.com");
  box.New().SUBJECT = c.subject;
  box.New().StoreMessage();
  EXPECT_EQ(mailboxField("bob@example.com", "CONALL"), c.after);
  EXPECT_EQ(records("In").size(), 1u);
}

// gtest calls this to show the parameter in failure messages instead of dumping its bytes.
void PrintTo(const MailCheckCase& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(
    Subjects, MailCheckSubjectTest,
    ::testing::Values(MailCheckCase{"suspend_lower", "suspend mail check", 1, "0"},
                      MailCheckCase{"resume_mixed", "Resume Mail Check", 0, "1"},
                      MailCheckCase{"other_subject", "suspend mail check now", 1, "1"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(StoreMessageTest, AddressWithAQuoteFindsItsOwnMailboxOnly) {
  // This list has one member and no trailing CR LF. The record going to carol shows that the
  // quoted address was matched to its own mailbox.
  setMailboxField("o'brien@example.com", "MMEMO", "carol@example.com");
  TTVMailBox box;
  fill(box.New(), "o'brien@example.com");
  box.New().StoreMessage();
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "carol@example.com") << "the quoted address found its mailbox";

  // A crafted address cannot widen the lookup to other mailboxes.
  TTVMailBox crafted;
  // This address contains quotes and ".OR.". It is stored once for itself, exactly as given, and
  // no mailbox's forwarding list is applied to it.
  fill(crafted.New(), "x' .OR. 'a'='a");
  crafted.New().StoreMessage();
  in = records("In");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].at("TOID"), "x' .OR. 'a'='a");
}

TEST_F(StoreMessageTest, DeletedMailboxRecordIsNotUsed) {
  setMailboxField("bob@example.com", "MMEMO", "carol@example.com");
  {
    TStoreTable direc(dataPath(), kDirecTable);
    direc.Query(StoreRecipientQuery("bob@example.com"));
    ASSERT_TRUE(direc.First());
    direc.LockCurrent();
    // Once bob's DIREC record is marked deleted, his list to carol is ignored. The message is
    // stored for the address as given, as for an unknown mailbox.
    direc.MarkDeleted();
    direc.FlushAndUnlock();
  }
  TTVMailBox box;
  fill(box.New(), "bob@example.com");
  box.New().StoreMessage();
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
}

TEST_F(StoreMessageTest, OnlyANewMessageIsStored) {
  // A message made outside a box is not new, so StoreMessage writes no record for it.
  TTVMsg loose;
  fill(loose, "alice@example.com");
  loose.StoreMessage();
  EXPECT_TRUE(records("In").empty());
}

TEST_F(StoreMessageTest, EmptyRecipientIsRefused) {
  TTVMailBox box;
  // A recipient made only of blanks throws EStoreError before any record is written.
  fill(box.New(), "  ");
  EXPECT_THROW(box.New().StoreMessage(), EStoreError);
  EXPECT_TRUE(records("In").empty());
}

TEST_F(StoreMessageTest, MissingCounterTableIsAnErrorNotIdZero) {
  // Without CS_IDS.DBF no identifier can be drawn. Storing throws rather than writing a record
  // with ID 0.
  std::filesystem::remove(ResolveStorePath(dataPath(), "CS_IDS.DBF"));
  TTVMailBox box;
  fill(box.New(), "alice@example.com");
  EXPECT_THROW(box.New().StoreMessage(), EStoreError);
  EXPECT_TRUE(records("In").empty());
}

TEST_F(StoreMessageTest, PatternFileIsCopiedBeforeTheRecordAndCopyingOntoItselfIsHarmless) {
  TTVMailBox box;
  TTVMsg& m = box.New();
  fill(m, "alice@example.com");
  // The identifier is drawn before storing, and StoreMessage then uses the same one. The
  // expectations show that the file named by it is kept and no second file appears.
  int id = m.GetID();
  // The poller's way: the file is already written under the copy's ID.
  writeFile(spool() / std::to_string(id), "fetched");
  m.PATTERNMSGFILE = (spool() / std::to_string(id)).string();
  m.StoreMessage();
  EXPECT_EQ(readFile(spool() / std::to_string(id)), "fetched");
  EXPECT_EQ(namesIn(spool()), std::vector<std::string>{std::to_string(id)});
}

// A pattern kept outside the store: each copy's file is made in the spool
// folder, and nothing is made beside the pattern, not even through a link
// someone placed there under the copy's name.
TEST_F(StoreMessageTest, CopiesOfAPatternKeptElsewhereGoToTheSpoolFolder) {
  TempDir elsewhere;
  TempDir victim;
  writeFile(elsewhere.path() / "pattern", "the message file");
  writeFile(victim.path() / "target", "untouched");
  TTVMailBox box;
  TTVMsg& m = box.New();
  fill(m, "alice@example.com");
  const std::string id = std::to_string(m.GetID());
  // Links named like the copy and like a hidden ".ID.copy" file are placed beside the pattern.
  // Both point at the target in another folder.
  for (const std::string& name : {id, "." + id + ".copy"})
    std::filesystem::create_symlink(victim.path() / "target", elsewhere.path() / name);
  m.PATTERNMSGFILE = (elsewhere.path() / "pattern").string();
  m.StoreMessage();
  EXPECT_EQ(readFile(spool() / id), "the message file");
  EXPECT_EQ(readFile(victim.path() / "target"), "untouched");
  // The names come back sorted, and the hidden name starting with "." sorts before the digits of
  // the ID.
  EXPECT_EQ(namesIn(elsewhere.path()), (std::vector<std::string>{"." + id + ".copy", id, "pattern"}));
  EXPECT_TRUE(std::filesystem::is_symlink(elsewhere.path() / id));
}

TEST_F(StoreMessageTest, NoRecordIsWrittenWhenTheMessageFileCannotBeCopied) {
  writeFile(spool() / "88", "the message file");
  TTVMailBox box;
  TTVMsg& m = box.New();
  fill(m, "alice@example.com");
  m.PATTERNMSGFILE = (spool() / "88").string();
  // Something already sits where the copy must go and cannot be replaced.
  int id = m.GetID();
  // A non-empty folder sits at the copy's path, so the copy cannot be written there. Storing must
  // throw and leave the table unchanged.
  std::filesystem::create_directories(spool() / std::to_string(id) / "busy");
  EXPECT_THROW(m.StoreMessage(), EStoreError);
  EXPECT_TRUE(records("In").empty()) << "a record never names a file that is not there";
}

TEST(TTVMsgClear, ResetsValuesButKeepsFlagsAndPattern) {
  TTVMsg m;
  m.ID = 5;
  m.STATUS = 2;
  m.SUBJECT = "s";
  m.TOMSYSTEM = "Other";
  m.FOLDER3 = "Box";
  m.Memo = {"x"};
  m.ORIGTOID.AddAddress("a@b", "a@b");
  m.ApplyRules = false;
  m.PATTERNMSGFILE = "/p";
  m.Clear();
  EXPECT_EQ(m.ID, 0);
  EXPECT_EQ(m.STATUS, 0);
  EXPECT_EQ(m.SUBJECT, "");
  EXPECT_EQ(m.TOMSYSTEM, "Internet");
  EXPECT_EQ(m.FOLDER3, "Not Assigned");
  EXPECT_TRUE(m.Memo.empty());
  EXPECT_EQ(m.ORIGTOID.Count(), 0);
  EXPECT_FALSE(m.ApplyRules);
  EXPECT_EQ(m.PATTERNMSGFILE, "/p");
}

TEST(TTVMailBoxNew, IsMarkedNewWithAnAlert) {
  TTVMailBox box;
  EXPECT_TRUE(box.New().IsNew());
  EXPECT_TRUE(box.New().Alert());
  EXPECT_EQ(box.Count(), 0);
}

}  // namespace
}  // namespace qp::test
