// Mail rules: every comparison and object, every action, the order of the
// rules, which criteria belong to a rule, and the cases that apply no rule;
// rule tables made through the store layer in a fresh store.
#include "store/MailRules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "store/Directory.h"
#include "store/RuleCriteria.h"
#include "store/StoreBatch.h"
#include "store/TVMailBox.h"
#include "store/TVMsg.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

// A message as the criteria see it.
void fillMessage(TTVMsg& m) {
  // The sender and subject mix letter cases, so the rows can tell case-sensitive "contains" from
  // the comparisons that ignore case. The table expects the two memo lines and two trace lines to
  // be joined with "\r\n" after each line, as in the "matches" and "ends with" rows.
  m.TOID = "alice@example.com";
  m.FRID = "Boss@Corp.example";
  m.SUBJECT = "Quarterly REPORT due";
  m.Memo = {"Please send the figures.", "Thanks"};
  m.TRACE = {"From: Boss@Corp.example", "X-Priority: 1"};
  // In the expectations, "To:" holds only the first of these addresses ("CC: team@" fails a
  // whole-field match) and "CC:" holds the second ("alice@" is found there).
  m.ORIGTOID.AddAddress("Team@Example.com", "Team");
  m.ORIGTOID.AddAddress("alice@example.com", "Alice");
}

// Every row is checked against day 3, so the day-of-week rows pass or fail on whether the
// attribute text holds the digit 3. "135" holds it and "0246" does not. Under "matches", "3" still
// fails on that object.
TEST(RuleCriterion, EveryComparisonAndObject) {
  TTVMsg m;
  fillMessage(m);
  // The fields run comparison, object, attribute, but CriterionMatches takes its brace list as
  // object, attribute, comparison. The loop below reorders each row for that call.
  struct Case {
    const char* criteria;
    const char* object;
    const char* attrib;
    bool matches;
  } cases[] = {
      // contains: case-sensitive containment; empty text never matches.
      {"contains", "From:", "Corp", true},
      {"contains", "From:", "corp", false},
      {"contains", "From:", "", false},
      {"contains", "Subject:", "REPORT", true},
      {"contains", "Subject:", "report", false},
      {"contains", "Memo:", "figures", true},
      {"contains", "Memo:", "Figures", false},
      {"contains", "Headers", "X-Priority: 1", true},
      {"contains", "Headers", "x-priority", false},
      {"contains", "To:", "Team@", true},
      {"contains", "CC:", "alice@", true},
      {"contains", "CC:", "ALICE@", false},
      // Current day of week: day 3 (Wednesday) injected.
      {"contains", "Current day of week:", "135", true},
      {"contains", "Current day of week:", "0246", false},
      {"contains", "Current day of week:", "", false},
      {"matches", "Current day of week:", "3", false},
      // matches: the whole field, ignoring case.
      {"matches", "From:", "boss@corp.EXAMPLE", true},
      {"matches", "From:", "boss@corp", false},
      {"matches", "Subject:", "quarterly report DUE", true},
      {"matches", "Memo:", "please send the figures.\r\nthanks\r\n", true},
      {"matches", "Headers", "from: boss@corp.example\r\nx-priority: 1\r\n", true},
      {"matches", "To:", "team@example.com", true},
      {"matches", "CC:", "team@", false},
      {"matches", "Subject:", "", false},
      // starts with: containment, ignoring case, not a prefix test.
      {"starts with", "From:", "CORP", true},
      {"starts with", "Subject:", "report", true},
      {"starts with", "Memo:", "THANKS", true},
      {"starts with", "Headers", "x-priority", true},
      {"starts with", "To:", "example.COM", true},
      {"starts with", "CC:", "nobody", false},
      {"starts with", "Subject:", "", false},
      // ends with: the last characters, ignoring case; empty always matches.
      {"ends with", "Subject:", "DUE", true},
      {"ends with", "Subject:", "REPORT", false},
      {"ends with", "From:", ".EXAMPLE", true},
      {"ends with", "Memo:", "thanks\r\n", true},
      {"ends with", "Headers", "PRIORITY: 1\r\n", true},
      {"ends with", "To:", "@EXAMPLE.COM", true},
      {"ends with", "CC:", "@corp.example", false},
      {"ends with", "Subject:", "", true},
      {"ends with", "From:", "a much longer text than the sender address", false},
      // Unknown comparisons and objects never match; keywords are exact.
      {"Contains", "From:", "Corp", false},
      {"is", "From:", "Corp", false},
      {"contains", "from:", "Corp", false},
      {"contains", "Body", "figures", false},
  };
  for (const Case& c : cases) {
    // The brace order is object, attribute text, comparison. For example, the first row becomes
    // {"From:", "Corp", "contains"}.
    EXPECT_EQ(CriterionMatches({c.object, c.attrib, c.criteria}, m, 3), c.matches)
        << c.criteria << " / " << c.object << " / " << c.attrib;
  }
}

TEST(RuleCriterion, CurrentDayOfWeekFollowsTheDayGiven) {
  TTVMsg m;
  fillMessage(m);
  // "0123456" holds every day digit, so it matches on all seven days. "06" matches only on day 0
  // and day 6; for day 3 it fails because "06" has no 3.
  for (int day = 0; day <= 6; ++day) {
    EXPECT_TRUE(CriterionMatches({"Current day of week:", "0123456", "contains"}, m, day));
    EXPECT_EQ(CriterionMatches({"Current day of week:", "06", "contains"}, m, day),
              day == 0 || day == 6)
        << day;
  }
}

TEST(RuleCriterion, CurrentWeekTestsTheSenderAgainstTheDay) {
  TTVMsg m;
  // With a sender of "4", the result follows the day given and not the attribute text "x": day 4
  // matches and day 5 does not. An empty attribute still fails, even on day 4.
  m.FRID = "4";
  EXPECT_TRUE(CriterionMatches({"Current week:", "x", "matches"}, m, 4));
  EXPECT_FALSE(CriterionMatches({"Current week:", "x", "matches"}, m, 5));
  EXPECT_FALSE(CriterionMatches({"Current week:", "", "matches"}, m, 4));
  // With a full address as the sender, the expected results differ by comparison. "starts with"
  // holds on day 4 and "ends with" holds on day 0, but "contains" fails on day 4 even though the
  // sender holds a 4.
  m.FRID = "user4@example.com";
  EXPECT_TRUE(CriterionMatches({"Current week:", "x", "starts with"}, m, 4));
  EXPECT_TRUE(CriterionMatches({"Current week:", "M", "ends with"}, m, 0));
  EXPECT_FALSE(CriterionMatches({"Current week:", "x", "contains"}, m, 4));
}

// Each test gets a fresh store from StoreTest.
class MailRulesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Turns on file logging for kLogISP in the registry, so isLog can read back what the rules
    // code writes.
    RegWriteInteger(kLogISP, std::string(kLogISP) + " Log to file", 1);
  }

  // One row of the rules table. It is appended as given, with its ORDER column left to decide when
  // it acts.
  struct Rule {
    int order;
    std::string name, action, par1 = {}, par2 = {}, par3 = {};
    bool deleted = false;
    int owner = 0;  // 0: alice's
  };
  // One criterion row. It is tied to a rule only by the rule's name and the owner column; there is
  // no rule id column.
  struct Crit {
    std::string name, object, attrib, criteria;
    bool deleted = false;
    int owner = 0;
  };

  // Finds the mailbox row through StoreRecipientQuery. A miss is reported as a failure of the
  // current test, with the address attached.
  long mailboxId(const std::string& address) {
    TStoreTable direc(dataPath(), kDirecTable);
    direc.Query(StoreRecipientQuery(address));
    EXPECT_TRUE(direc.First()) << address;
    return direc.Integer(col::direc::kId);
  }

  // Appends one row per rule, in list order. Each row is written with the owner's id, the order,
  // the name, the action and its three parameters.
  void addRules(std::initializer_list<Rule> rules) {
    TStoreTable table(dataPath(), kRulesTable);
    for (const Rule& r : rules) {
      table.StartAppend();
      // An owner of 0 is replaced by alice's mailbox id, which is looked up for every row.
      table.SetInteger(col::rule::kOwnerId, r.owner ? r.owner : mailboxId("alice@example.com"));
      table.SetInteger(col::rule::kOrder, r.order);
      table.SetText(col::rule::kName, r.name);
      table.SetText(col::rule::kAction, r.action);
      table.SetText(col::rule::kActPar1, r.par1);
      table.SetText(col::rule::kActPar2, r.par2);
      table.SetText(col::rule::kActPar3, r.par3);
      // The mark is set before Append, so the row is stored already deleted.
      if (r.deleted) table.MarkDeleted();
      table.Append();
    }
  }

  void addCriteria(std::initializer_list<Crit> criteria) {
    TStoreTable table(dataPath(), kRuleCriteriaTable);
    for (const Crit& c : criteria) {
      table.StartAppend();
      // The same owner rule as for rules: 0 stands for alice's mailbox id.
      table.SetInteger(col::crit::kOwnerId, c.owner ? c.owner : mailboxId("alice@example.com"));
      table.SetText(col::crit::kName, c.name);
      table.SetText(col::crit::kObject, c.object);
      table.SetText(col::crit::kAttrib, c.attrib);
      table.SetText(col::crit::kCriteria, c.criteria);
      if (c.deleted) table.MarkDeleted();
      table.Append();
    }
  }

  // A fresh message for alice, rules applied with day 3.
  struct Outcome {
    // These are the message fields the actions are expected to change, copied out after the rules
    // have run.
    std::string toid, folder1, folder2, folder3, folder4, folder5;
    int status;
    bool alert, deleteMark;
  };
  // Makes a message in a mailbox object, fills it, then overwrites its recipient and status. The
  // recipient decides whose rules are read.
  Outcome run(int status = 0, const std::string& to = "alice@example.com") {
    TTVMailBox box;
    TTVMsg& m = box.New();
    fillMessage(m);
    m.TOID = to;
    m.STATUS = status;
    // The day is fixed at 3, so any day-of-week criterion acts the same in every run.
    ApplyMailRules(m, 3);
    return {m.TOID,   m.FOLDER1, m.FOLDER2, m.FOLDER3,     m.FOLDER4,
            m.FOLDER5, m.STATUS,  m.Alert(), m.DeleteMark()};
  }

  // Returns the recent kLogISP log. It has text only because SetUp turned file logging on.
  std::string isLog() { return recentLog(kLogISP); }
};

TEST_F(MailRulesTest, EveryActionChangesWhatItNames) {
  // The expectations show several rules. A folder action with "1" as its second parameter leaves
  // status 2, and with "0" leaves status 0, even over a status of 2. "Do not show as Just In"
  // turns status 0 into 2 but leaves 1 alone. Action names match in any letter case. Print and
  // "Forward to:" change none of the copied fields. Untouched folders read "Not Assigned".
  struct Case {
    const char* action;
    const char* par1;
    const char* par2;
    int statusBefore;
    Outcome expected;
  } cases[] = {
      {"Assign to folder:", "Work", "1", 0,
       {"alice@example.com", "Work", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 2, true, false}},
      {"ASSIGN TO FOLDER:", "Work", "0", 2,
       {"alice@example.com", "Work", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, true, false}},
      {"Assign to a second folder:", "Two", "", 0,
       {"alice@example.com", "Not Assigned", "Two", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, true, false}},
      {"Assign to a third folder:", "Three", "1", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Three", "Not Assigned",
        "Not Assigned", 2, true, false}},
      {"Assign to a fourth folder:", "Four", "0", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Four",
        "Not Assigned", 0, true, false}},
      {"Assign to a fifth folder:", "Five", "1", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Five", 2, true, false}},
      {"Route to:", "bob@example.com", "", 0,
       {"bob@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, true, false}},
      {"Do not show as Just In", "", "", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 2, true, false}},
      {"Do not show as Just In", "", "", 1,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 1, true, false}},
      {"do not create alert", "", "", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, false, false}},
      {"Delete", "", "", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, true, true}},
      {"Print", "", "", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, true, false}},
      {"Forward to:", "bob@example.com", "", 0,
       {"alice@example.com", "Not Assigned", "Not Assigned", "Not Assigned", "Not Assigned",
        "Not Assigned", 0, true, false}},
  };
  // The order grows with each case, so every added rule gets a fresh order and a unique name.
  int order = 0;
  for (const Case& c : cases) {
    {
      // One rule at a time: the rule before is marked deleted.
      TStoreTable table(dataPath(), kRulesTable);
      // Every row already in the table is locked, marked deleted and flushed. After this, only the
      // rule added next is live for the run.
      for (bool on = table.First(); on; on = table.Next()) {
        table.LockCurrent();
        table.MarkDeleted();
        table.FlushAndUnlock();
      }
    }
    addRules({{++order, "r" + std::to_string(order), c.action, c.par1, c.par2}});
    // statusBefore is the message's status before the rules run. It shows, for example, that "Do
    // not show as Just In" leaves a status of 1 unchanged.
    Outcome o = run(c.statusBefore);
    SCOPED_TRACE(c.action);
    EXPECT_EQ(o.toid, c.expected.toid);
    EXPECT_EQ(o.folder1, c.expected.folder1);
    EXPECT_EQ(o.folder2, c.expected.folder2);
    EXPECT_EQ(o.folder3, c.expected.folder3);
    EXPECT_EQ(o.folder4, c.expected.folder4);
    EXPECT_EQ(o.folder5, c.expected.folder5);
    EXPECT_EQ(o.status, c.expected.status);
    EXPECT_EQ(o.alert, c.expected.alert);
    EXPECT_EQ(o.deleteMark, c.expected.deleteMark);
  }
}

TEST_F(MailRulesTest, RulesActInOrderAndLaterActionsOverrideEarlierOnes) {
  // Appended out of order: the ORDER column decides.
  addRules({{3, "hide", "Do not show as Just In"},
            {1, "work", "Assign to folder:", "Work", "1"},
            {5, "visible", "Assign to folder:", "Inbox", "0"},
            {4, "second", "Assign to a second folder:", "Later"}});
  // Traced by ORDER: 1 assigns Work with "1" (status 2), 3 hides (still 2), 4 assigns the second
  // folder Later, and 5 assigns Inbox with "0". The result is folder1 Inbox and status 0.
  Outcome o = run();
  EXPECT_EQ(o.folder1, "Inbox");
  EXPECT_EQ(o.folder2, "Later");
  EXPECT_EQ(o.status, 0) << "folder with \"0\" after \"Do not show as Just In\"";
}

TEST_F(MailRulesTest, FolderWithHiddenFlagThenDoNotShowEndsHidden) {
  // The folder action with "1" sets status 2 first, and the later hide rule keeps it at 2.
  addRules({{1, "work", "Assign to folder:", "Work", "1"}, {2, "hide", "Do not show as Just In"}});
  EXPECT_EQ(run().status, 2);
}

TEST_F(MailRulesTest, ARuleFiresWhenAnyOfItsCriteriaHoldsOrWhenItHasNone) {
  addRules({{1, "either", "Assign to folder:", "Either"},
            {2, "neither", "Assign to a second folder:", "Neither"},
            {3, "always", "Assign to a third folder:", "Always"},
            // Two rules of one name both own its criteria.
            {4, "twin", "Assign to a fourth folder:", "Twin4"},
            {5, "twin", "Assign to a fifth folder:", "Twin5"}});
  addCriteria({{"twin", "Subject:", "no such subject", "contains"},
               {"twin", "Memo:", "figures", "contains"},
               {"either", "Subject:", "no such subject", "contains"},
               {"either", "From:", "boss@corp.example", "matches"},
               {"neither", "Subject:", "no such subject", "contains"},
               {"neither", "From:", "someone@else", "matches"}});
  Outcome o = run();
  EXPECT_EQ(o.folder1, "Either");
  EXPECT_EQ(o.folder2, "Not Assigned");
  EXPECT_EQ(o.folder3, "Always");
  EXPECT_EQ(o.folder4, "Twin4");
  EXPECT_EQ(o.folder5, "Twin5");
}

TEST_F(MailRulesTest, OnlyCriteriaOfExactlyTheRulesNameAndOwnerBelongToIt) {
  addRules({{1, "Rep", "Assign to folder:", "Rep"},
            {2, "Report", "Assign to a second folder:", "Report"},
            {3, "it's", "Assign to a third folder:", "Quoted"},
            {4, "it", "Assign to a fourth folder:", "NotQuoted"}});
  // Bob's mailbox id is used to give one criterion a different owner than the rules.
  const int bob = static_cast<int>(mailboxId("bob@example.com"));
  addCriteria({// Names that only begin like "Rep", in other letter case, or of
               // another owner, or marked deleted, do not belong to "Rep".
               {"Report", "Subject:", "never there", "contains"},
               {"rep", "Subject:", "REPORT", "contains"},
               {"Rep", "Subject:", "REPORT", "contains", false, bob},
               {"Rep", "Subject:", "REPORT", "contains", true},
               {"Rep", "Subject:", "never there", "contains"},
               // A quote in a rule name neither breaks nor widens the query.
               {"it's", "Subject:", "REPORT", "contains"},
               {"it", "Subject:", "never there", "contains"}});
  // For "Rep", the only live criterion of that exact name and owner looks for text not in the
  // subject, so Rep does not act. "Report" fails the same way. "it's" holds through REPORT. "it"
  // fails, because the "it's" criterion is not counted as its own.
  Outcome o = run();
  EXPECT_EQ(o.folder1, "Not Assigned");
  EXPECT_EQ(o.folder2, "Not Assigned");
  EXPECT_EQ(o.folder3, "Quoted");
  EXPECT_EQ(o.folder4, "Not Assigned");
}

TEST_F(MailRulesTest, DeletedRulesAndOtherOwnersRulesDoNotAct) {
  const int bob = static_cast<int>(mailboxId("bob@example.com"));
  // Only "kept" acts: "gone" is marked deleted, and "bobs" belongs to bob's mailbox while the
  // message goes to alice.
  addRules({{1, "gone", "Assign to folder:", "Gone", "", "", true},
            {2, "bobs", "Assign to a second folder:", "Bobs", "", "", false, bob},
            {3, "kept", "Assign to a third folder:", "Kept"}});
  Outcome o = run();
  EXPECT_EQ(o.folder1, "Not Assigned");
  EXPECT_EQ(o.folder2, "Not Assigned");
  EXPECT_EQ(o.folder3, "Kept");
}

TEST_F(MailRulesTest, ARouteChangesTheRecipientButNotWhichRulesAreRead) {
  const int bob = static_cast<int>(mailboxId("bob@example.com"));
  // The rule list is read for alice before any action runs. After order 1 routes the message to
  // bob, alice's order 2 rule still acts, and bob's rule, though it also has order 1, never does.
  addRules({{1, "to bob", "Route to:", "bob@example.com"},
            {2, "alice's folder", "Assign to folder:", "Alices"},
            {1, "bob's folder", "Assign to a second folder:", "Bobs", "", "", false, bob}});
  Outcome o = run();
  EXPECT_EQ(o.toid, "bob@example.com");
  EXPECT_EQ(o.folder1, "Alices");
  EXPECT_EQ(o.folder2, "Not Assigned");
}

TEST_F(MailRulesTest, ARouteToNoLiveMailboxKeepsTheMessageAndIsLogged) {
  addRules({{1, "nowhere", "Route to:", "nobody@example.com"}});
  // The route finds no live mailbox, so the recipient stays alice. The log names the missing
  // address.
  EXPECT_EQ(run().toid, "alice@example.com");
  EXPECT_NE(isLog().find("\"nobody@example.com\" is no local mailbox"), std::string::npos)
      << isLog();
}

TEST_F(MailRulesTest, AnUnknownRecipientAppliesNoRule) {
  addRules({{1, "all", "Assign to folder:", "All", "1"}});
  // No mailbox has this address, so no rule is read: the folder and the status stay as they were.
  Outcome unknown = run(0, "stranger@example.com");
  EXPECT_EQ(unknown.folder1, "Not Assigned");
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(run().folder1, "All");
  // The recipient is matched to its mailbox ignoring letter case, so alice's rule acts.
  EXPECT_EQ(run(0, "ALICE@Example.com").folder1, "All") << "the mailbox in other letter case";
}

TEST_F(MailRulesTest, AMissingTableAppliesNoRuleAndIsLogged) {
  addRules({{1, "all", "Assign to folder:", "All", "1"}});
  // Removes the criteria table's file. Even alice's rule without criteria then no longer acts, and
  // the failure is logged under her address.
  std::filesystem::remove(ResolveStorePath(dataPath(), "RULCRIT.DBF"));
  Outcome o = run();
  EXPECT_EQ(o.folder1, "Not Assigned");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(isLog().find("Mail rules of alice@example.com"), std::string::npos) << isLog();
}

TEST_F(MailRulesTest, StoreMessageStoresTheCopyAsTheRulesLeftIt) {
  addRules({{1, "to bob", "Route to:", "bob@example.com"}, {2, "hide", "Do not show as Just In"}});
  TTVMailBox box;
  TTVMsg& m = box.New();
  fillMessage(m);
  // StoreMessage runs alice's rules before writing the In record. The stored row shows both the
  // route to bob and status 2 from the hide rule.
  m.StoreMessage();
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
  EXPECT_EQ(in[0].at("STATUS"), "2");

  // With ApplyRules off no rule acts.
  TTVMsg& plain = box.New();
  // The second message is cleared and filled again. Only ApplyRules differs from the first one.
  plain.Clear();
  fillMessage(plain);
  // With ApplyRules false, StoreMessage skips the two live rules. The record keeps alice as
  // recipient and status 0.
  plain.ApplyRules = false;
  plain.StoreMessage();
  in = records("In");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].at("TOID"), "alice@example.com");
  EXPECT_EQ(in[1].at("STATUS"), "0");
}

// The copies of one batch read the rules and the mailbox list once for
// as long as those tables are unchanged, and anew once anything wrote to
// them: a rule added, or a forwarding list set, between two copies acts
// on the second.  The tables' files are made to look long unchanged first,
// so that what is read before the change is kept.
TEST_F(MailRulesTest, CopiesOfOneBatchSeeRulesAndMailboxesChangedBetweenThem) {
  // Sets every regular file in the store to one hour before now. A write made during the test then
  // gives its file a newer time.
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : std::filesystem::directory_iterator(dataPath()))
    if (entry.is_regular_file()) std::filesystem::last_write_time(entry.path(), longAgo);
  TStoreBatch batch(dataPath(), 8);
  TTVMailBox box;
  auto store = [&] {
    TTVMsg& m = box.New();
    m.Clear();
    fillMessage(m);
    m.StoreMessage(batch);
  };
  // The first two copies find no rules, so both go to alice with status 0.
  store();
  store();
  // The hide rule is added between copies, so the third copy is stored with status 2.
  addRules({{1, "hide", "Do not show as Just In"}});
  store();
  {
    TStoreTable direc(dataPath(), kDirecTable);
    direc.SelectTag(kTagUserId);
    ASSERT_TRUE(direc.Seek("alice@example.com"));
    TMailboxRecord alice = ReadMailboxRow(direc);
    // Alice's forward list is set to carol through the directory table. The fourth copy is
    // expected to be stored for carol, still with status 2 from the hide rule.
    alice.forward = {"carol@example.com"};
    direc.LockCurrent();
    WriteMailboxRow(direc, alice);
    direc.FlushAndUnlock();
  }
  store();
  // The In records are read only after Commit. The expected list is in the order the four copies
  // were stored.
  batch.Commit();
  const auto in = records("In");
  ASSERT_EQ(in.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"alice@example.com", "0"}, {"alice@example.com", "0"}, {"alice@example.com", "2"}, {"carol@example.com", "2"}};
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(in[i].at("TOID"), expected[i].first) << i;
    EXPECT_EQ(in[i].at("STATUS"), expected[i].second) << i;
  }
}

// --- Launch program ---------------------------------------------------------

class LaunchProgramRule : public MailRulesTest {
 protected:
  void SetUp() override {
    MailRulesTest::SetUp();
    script_ = work_.path() / "record-args";
    // The script takes the record's path as its first argument and writes its own pid beside it.
    // It then writes its working folder and each remaining argument in brackets to a temporary
    // file, and renames that file. The rename means the record only appears once it is whole.
    writeFile(script_,
              "#!/bin/sh\n"
              "out=\"$1\"; shift\n"
              "echo $$ > \"$out.pid\"\n"
              "{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$out.tmp\"\n"
              "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(script_.c_str(), 0755);
  }

  // Waits (bounded) for the script's record.
  std::string recorded(const std::filesystem::path& file) {
    // Polls every 25 ms for up to 30 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Returns a placeholder when the record never appears, so the failed comparison shows a
    // readable value.
    return std::filesystem::exists(file) ? readFile(file) : "<nothing recorded>";
  }

  // Waits (bounded) until the script that wrote the record beside file has
  // ended: gone, or a zombie waiting for its parent.
  static bool scriptEnded(const std::filesystem::path& file) {
    std::filesystem::path pidFile = file;
    pidFile += ".pid";
    // The pid file is written before the record, so it exists once recorded has seen the record.
    if (!std::filesystem::exists(pidFile)) return false;
    const std::string written = readFile(pidFile);
    const std::string pid = written.substr(0, written.find('\n'));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::ifstream in(std::filesystem::path("/proc") / pid / "stat");
      std::string stat;
      // An unreadable or empty stat file means the process is gone.
      if (!in || !std::getline(in, stat)) return true;  // gone
      // The state letter sits two characters after the last ')'. The last one is used because the
      // command name inside the parentheses may itself hold ')'.
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
      // Gives up after 30 seconds of polling every 10 ms.
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Children of this process that have ended but not been reaped.
  static int zombieChildren() {
    int zombies = 0;
    // Scans every /proc entry. Entries that are not processes, or whose process has ended, fail
    // readFile and are skipped.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string stat;
      try {
        stat = readFile(e.path() / "stat");
      } catch (const std::exception&) {
        continue;  // not a process folder, or gone meanwhile
      }
      auto close = stat.rfind(')');
      // Skips lines too short to hold the state letter and the parent pid that follow ")".
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      char state = stat[close + 2];
      // The parent pid starts four characters after ')', following the state letter and a blank.
      long ppid = std::atol(stat.c_str() + close + 4);
      // Only zombies whose parent is this test process count.
      if (state == 'Z' && ppid == ::getpid()) ++zombies;
    }
    return zombies;
  }

  // Holds the script and every file the tests record, each under its own path.
  TempDir work_;
  std::filesystem::path script_;
};

TEST_F(LaunchProgramRule, StartsTheProgramWithItsArgumentsInItsFolderWithoutAShell) {
  const auto out = work_.path() / "args.txt";
  const auto folder = work_.path() / "folder with blank";
  std::filesystem::create_directories(folder);
  // Words apart at blanks, double quotes around a word with blanks; shell
  // characters reach the program as they are.
  const std::string params = out.string() + " plain \"two words\" $HOME ;touch_x `id` 'q'";
  // The first parameter is the program, the second its argument line, and the third the folder it
  // is started in.
  addRules({{1, "run", "Launch program", script_.string(), params, folder.string()}});
  Outcome o = run();
  EXPECT_EQ(o.toid, "alice@example.com");
  // The first word is the record path, which the script shifts off. The record therefore starts
  // with the working folder, then each other word in brackets. The quoted pair arrives as one
  // argument, and $HOME, ;touch_x, `id` and 'q' arrive unchanged.
  EXPECT_EQ(recorded(out), folder.string() + "\n[plain]\n[two words]\n[$HOME]\n[;touch_x]\n[`id`]\n['q']\n");
  // If a shell had run the line, ";touch_x" would have created this file in the folder.
  EXPECT_FALSE(std::filesystem::exists(folder / "touch_x"));
  // The started program is not this process's child: once it has ended,
  // nothing is left to reap.
  ASSERT_TRUE(scriptEnded(out));
  EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(LaunchProgramRule, AMissingProgramOrFolderIsLoggedAndTheMessageStillStored) {
  addRules({{1, "missing", "Launch program", (work_.path() / "no-such-program").string(), ""},
            {2, "badfolder", "Launch program", script_.string(), "x", "/no/such/folder"},
            {3, "then", "Assign to folder:", "After"}});
  Outcome o = run();
  EXPECT_EQ(o.folder1, "After");
  const std::string log = isLog();
  // The log line names the rule, the owner and the program, followed by the system's text for a
  // missing file.
  EXPECT_NE(log.find("Rule \"missing\" of alice@example.com can not start \"" +
                     (work_.path() / "no-such-program").string() + "\": No such file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Rule \"badfolder\" of alice@example.com can not start"), std::string::npos)
      << log;
  // Even failed launches leave no ended child waiting to be reaped.
  EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
}  // namespace qp::test
