// The store's query expressions run on a store: each selects the records
// its user means, and a literal holding quotes neither breaks an expression
// nor changes what it selects.
#include "store/StoreQueries.h"

#include <gtest/gtest.h>

#include <set>

#include "base/CBTable.h"
#include "platform/AsciiText.h"
#include "store/StoreColumns.h"
#include "store/StoreInstaller.h"
#include "store/StoreTable.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

// Each builder puts its single user literal last, so the expression ends with the literal's
// closing delimiter: single quote, double quote or bracket.
TEST(StoreQueries, QuotedValuesStayLiterals) {
  for (std::string query : {SmtpRecipientQuery("o'brien@example.com"),
                            PopMailboxFillQuery("a\"b'c@example.com"),
                            RuleCriteriaQuery("3", "it's [x]")}) {
    // Exactly one literal: the expression ends with it.
    EXPECT_TRUE(query.back() == '\'' || query.back() == '"' || query.back() == ']') << query;
  }
  // The address is upper-cased to compare with UPPER(MUSERID). Because it holds an apostrophe, it
  // is wrapped in double quotes, and deleted records are excluded.
  EXPECT_EQ(SmtpRecipientQuery("o'brien@example.com"),
            ".NOT. DELETED() .AND. UPPER(MUSERID)=\"O'BRIEN@EXAMPLE.COM\"");
}

// A store made by the installer, with mailboxes whose addresses and logins
// hold quotes, queried through the table component.
class StoreQueriesOnStore : public ::testing::Test {
 protected:
  // Besides o'brien, the mailboxes are near misses: "obrien" without the apostrophe, "o", which is
  // a prefix of both logins, one holding ']', and one whose text looks like an appended
  // always-true condition. All five have the password "pw".
  void SetUp() override {
    dir_ = data_.path().string() + "/store";
    CreateStore(dir_);
    AddLocalDomain(dir_, "example.com");
    for (const char* a : {"o'brien@example.com", "obrien@example.com", "o@example.com",
                          "o'b]x@example.com", "x'.OR.'a'='a@example.com"})
      AddMailbox(dir_, a, "pw");
  }

  // Opens the DIREC.DBF table through the table component, applies the query, and collects field
  // from every selected record. Defaults to MUSERID. A set ignores order, so duplicate hits would
  // collapse into one entry.
  std::set<std::string> Run(const std::string& query, const char* field = "MUSERID") {
    TCBTable t;
    t.SetDatabase(dir_);
    t.SetTableName("DIREC.DBF");
    t.SetActive(true);
    t.SetQuery(query);
    t.ExecQuery();
    std::set<std::string> found;
    for (t.First(); !t.Eof(); t.Next()) found.insert(t.FieldAsString(field));
    return found;
  }

  // The IDs of the records of table that query selects.
  std::set<long> Ids(std::string_view table, const std::string& query,
                     std::string_view idColumn = col::msg::kId) {
    // Same walk through TStoreTable: First and Next return false once no selected record remains.
    TStoreTable t(dir_, table);
    t.Query(query);
    std::set<long> found;
    for (bool on = t.First(); on; on = t.Next()) found.insert(t.Integer(idColumn));
    return found;
  }

  struct Row {
    int id;
    const char* inout;
    int status;
    int torel;
    const char* toid;
    bool deleted;
  };
  // A row marked deleted is still appended, so the queries must skip it by its deleted flag.
  void AppendMessages(std::initializer_list<Row> rows) {
    TStoreTable t(dir_, kMessagesTable);
    for (const Row& r : rows) {
      t.StartAppend();
      t.SetInteger(col::msg::kId, r.id);
      t.SetText(col::msg::kInOut, r.inout);
      t.SetInteger(col::msg::kStatus, r.status);
      t.SetInteger(col::msg::kToRel, r.torel);
      t.SetText(col::msg::kToId, r.toid);
      if (r.deleted) t.MarkDeleted();
      t.Append();
    }
  }

  // Members are built in declaration order and destroyed in reverse, so root_ exists before data_
  // and outlives it.
  test::TempMachineRoot root_;
  test::TempDir data_;
  std::string dir_;
};

TEST_F(StoreQueriesOnStore, EachAddressFindsOnlyItself) {
  struct {
    const char* sought;
    const char* stored;
  } cases[] = {{"o'brien@example.com", "o'brien@example.com"},
               {"O'Brien@Example.com", "o'brien@example.com"},
               {"obrien@example.com", "obrien@example.com"},
               {"o'b]x@example.com", "o'b]x@example.com"},
               {"X'.or.'A'='A@example.com", "x'.OR.'a'='a@example.com"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Run(SmtpRecipientQuery(c.sought)), std::set<std::string>{c.stored}) << c.sought;
    EXPECT_EQ(Run(StoreRecipientQuery(c.sought)), std::set<std::string>{c.stored}) << c.sought;
  }
  EXPECT_TRUE(Run(SmtpRecipientQuery("nobody'@example.com")).empty());
  // Logins also compare without case but as whole values: "o" selects neither "o'brien" nor
  // "obrien".
  EXPECT_EQ(Run(PopLoginQuery("O'BRIEN"), "POPLOGIN"), std::set<std::string>{"o'brien"});
  EXPECT_EQ(Run(PopLoginQuery("o"), "POPLOGIN"), std::set<std::string>{"o"});  // whole login only
  // The poller's query selects all five mailboxes.
  EXPECT_EQ(Run(PollerMailboxesQuery()).size(), 5u);
}

TEST_F(StoreQueriesOnStore, MessageQueriesSelectWhatTheirUsersMean) {
  // Expected picks: local delivery takes Out, status 1, TORel 1, not deleted, which is {1}. The
  // outgoing queue takes every waiting Out, {1, 2}. Neither deleted row 7 nor 8 is ever selected.
  // Mailbox fill matches TOID without case but skips taken mail, so ann gets only 4.
  AppendMessages({
      {1, "Out", 1, 1, "", false},                  // waiting, local recipients
      {2, "Out", 1, 2, "", false},                  // waiting, none local
      {3, "Out", 0, 1, "", false},                  // sent
      {4, "In", 0, 0, "ann@example.com", false},    // new for ann
      {5, "In", 0, 0, "Bob@Example.com", false},    // new for bob
      {6, "In", 1, 0, "ann@example.com", false},    // taken
      {7, "Out", 1, 1, "", true},                   // waiting but deleted
      {8, "In", 0, 0, "ann@example.com", true},     // new but deleted
  });
  struct {
    std::string query;
    std::set<long> ids;
  } cases[] = {
      {LocalDeliveryQuery(), {1}},
      {OutgoingQueueQuery(), {1, 2}},
      {SweeperQuery(), {3, 6}},
      {IncomingQueueQuery(), {4, 5}},
      {PopMailboxFillQuery("ANN@example.com"), {4}},
      {PopMailboxFillQuery("bob@example.com"), {5}},
      {PopMailboxFillQuery("o'brien@example.com"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(kMessagesTable, c.query), c.ids) << c.query;
}

// The walks the servers run at every login, pass and start read only their
// own records through an index tag, however many others the table holds.
TEST_F(StoreQueriesOnStore, ServerWalksReadOnlyTheirOwnRecords) {
  {
    TStoreTable t(dir_, kMessagesTable);
    // Fillers cycle on id % 3. A remainder of 0 gives new In mail, status 0. A remainder of 1
    // gives taken In mail, status 1. A remainder of 2 gives Out mail, status 1, TORel 2. TOID
    // spreads over user0 to user49, none of them ann. For example, 1000 is In, status 1, to user0.
    for (int id = 1000; id < 1300; ++id) {  // new mail of others, taken mail, Internet mail waiting
      t.StartAppend();
      t.SetInteger(col::msg::kId, id);
      t.SetText(col::msg::kInOut, id % 3 == 2 ? "Out" : "In");
      t.SetInteger(col::msg::kStatus, id % 3 == 0 ? 0 : 1);
      t.SetInteger(col::msg::kToRel, id % 3 == 2 ? 2 : 0);
      t.SetText(col::msg::kToId, "user" + std::to_string(id % 50) + "@example.com");
      t.AppendDeferred();
    }
    // A single flush makes the 300 deferred appends durable before the next handle opens.
    t.Flush();
  }
  // Rows 4 and 5 address ann in different cases. Row 6 has status 2 and row 7 is deleted, so the
  // inbox walk should find exactly 4 and 5.
  AppendMessages({{1, "Out", 1, 1, "", false},
                  {4, "In", 0, 0, "ann@example.com", false},
                  {5, "In", 0, 0, "ANN@example.com", false},
                  {6, "In", 2, 0, "ann@example.com", false},
                  {7, "In", 0, 0, "ann@example.com", true}});
  {
    TStoreTable t(dir_, kMessagesTable);
    t.Query(DeletedRecordsQuery());
    // This asserts a deleted record, row 7, exists before the DELETED tag is measured.
    ASSERT_TRUE(t.First());
  }
  struct {
    std::string table;
    std::string query;
    std::string tag;
    std::size_t found;
  } cases[] = {
      {std::string(kMessagesTable), PopMailboxFillQuery("Ann@Example.com"), "INBOX", 2},
      {std::string(kMessagesTable), LocalDeliveryQuery(), "LOCALOUT", 1},
      {std::string(kMessagesTable), DeletedRecordsQuery(), "DELETED", 1},
      {std::string(kDirecTable), SmtpRecipientQuery("O'BRIEN@example.com"), "USERID", 1},
  };
  for (const auto& c : cases) {
    TStoreTable t(dir_, c.table);
    t.Query(c.query);
    std::size_t found = 0;
    for (bool on = t.First(); on; on = t.Next()) ++found;
    EXPECT_EQ(found, c.found) << c.query;
    EXPECT_TRUE(AsciiIEquals(t.TagUsed(), c.tag)) << c.query << " served by '" << t.TagUsed() << "'";
    // Visited counts records read. Allowing found + 1 permits one read that ends the tag's range,
    // but not a scan past the 300 fillers.
    EXPECT_LE(t.Visited(), static_cast<long>(c.found) + 1) << c.query;
  }
  // The sweeper's walk: the records whose life is over, through their tag.
  TStoreTable t(dir_, kMessagesTable);
  t.Query(SweeperQuery());
  std::size_t found = 0;
  for (bool on = t.First(); on; on = t.Next()) ++found;
  EXPECT_TRUE(AsciiIEquals(t.TagUsed(), "SWEEP")) << t.TagUsed();
  // The sweep walk may not read even one record beyond those it selects.
  EXPECT_EQ(t.Visited(), static_cast<long>(found));
}

TEST_F(StoreQueriesOnStore, RuleQueriesTakeTheOwnerOnlyAsANumber) {
  {
    TStoreTable rules(dir_, kRulesTable);
    for (int owner : {1, 2}) {
      rules.StartAppend();
      rules.SetInteger(col::rule::kOwnerId, owner);
      rules.SetInteger(col::rule::kOrder, owner);
      rules.SetText(col::rule::kName, owner == 1 ? "it's mine" : "other");
      rules.Append();
    }
  }
  std::string_view order = col::rule::kOrder;
  // Each rule's order equals its owner, so the order column serves as the ID. " 1 " with spaces
  // still selects owner 1. Text with extra operators selects nothing, where spliced code would
  // select both rules.
  EXPECT_EQ(Ids(kRulesTable, RulesQuery(" 1 "), order), std::set<long>{1});
  EXPECT_TRUE(Ids(kRulesTable, RulesQuery("1 .OR. 2=2"), order).empty()) << "no code spliced in";
  EXPECT_TRUE(Ids(kRulesTable, RulesQuery("1 OR 1"), order).empty());
}

}  // namespace
}  // namespace qp
