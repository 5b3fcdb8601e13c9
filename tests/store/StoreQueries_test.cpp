// The store's query expressions: their exact texts, and that a literal
// holding quotes neither breaks an expression nor changes what it selects.
#include "store/StoreQueries.h"

#include <gtest/gtest.h>

#include <set>

#include "base/CBTable.h"
#include "store/StoreInstaller.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

TEST(StoreQueries, FixedTextsAreTheOnesTheServersRun) {
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {LocalDeliveryQuery(), ".NOT. DELETED().AND. status=1 .AND. torel=1 .AND. inout='Out'"},
      {SweeperQuery(), "(INOUT='Out' .AND. STATUS=0) .or. (INOUT='In' .AND. STATUS<>0)"},
      {OutgoingQueueQuery(),
       ".NOT. DELETED().AND. STATUS = 1 .AND. TOREL <> 0 .AND. INOUT = 'Out'"},
      {IncomingQueueQuery(), "InOut='In' .AND. Status=0 .AND. .NOT. DELETED()"},
      {PollerMailboxesQuery(), ".NOT.DELETED().AND.conall#0.AND.isactive#0"},
      {PopMailboxFillQuery("ann@a.test"),
       "InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) ='ANN@A.TEST'"},
      {StoreRecipientQuery("Ann@A.test"), "UPPER(MUSERID) = 'ANN@A.TEST'"},
      {PollerGroupMailboxQuery("ann@a.test"), "FLAG='A' .AND. UPPER(MUSERID)='ANN@A.TEST'"},
      {SmtpRecipientQuery("ann@a.test"), ".NOT. DELETED() .AND. UPPER(MUSERID)='ANN@A.TEST'"},
      {PopLoginQuery("ann"), ".NOT. DELETED() .AND.  ISACTIVE=1 .AND. UPPER(POPLOGIN)='ANN '"},
      {RulesQuery("12"), "OWNERID=12"},
      {RuleCriteriaQuery("12", "Boss"), "OWNERID=12 .AND. NAME='Boss'"},
      {RulesQuery("1 OR 1"), "OWNERID=-1"},  // never code spliced in
      {UserIdSeekKey("Ann@A.test"), "ann@a.test"},
      {DomainSeekKey("Quillpost.Test"), "quillpost.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StoreQueries, QuotedValuesStayLiterals) {
  for (std::string query : {SmtpRecipientQuery("o'brien@example.com"),
                            PopMailboxFillQuery("a\"b'c@example.com"),
                            RuleCriteriaQuery("3", "it's [x]")}) {
    // Exactly one literal: the expression ends with it.
    EXPECT_TRUE(query.back() == '\'' || query.back() == '"' || query.back() == ']') << query;
  }
  EXPECT_EQ(SmtpRecipientQuery("o'brien@example.com"),
            ".NOT. DELETED() .AND. UPPER(MUSERID)=\"O'BRIEN@EXAMPLE.COM\"");
}

// A store made by the installer, with mailboxes whose addresses and logins
// hold quotes, queried through the table component.
class StoreQueriesOnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = data_.path().string() + "/store";
    CreateStore(dir_);
    AddLocalDomain(dir_, "example.com");
    for (const char* a : {"o'brien@example.com", "obrien@example.com", "o@example.com",
                          "o'b]x@example.com", "x'.OR.'a'='a@example.com"})
      AddMailbox(dir_, a, "pw");
  }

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
  EXPECT_EQ(Run(PopLoginQuery("O'BRIEN"), "POPLOGIN"), std::set<std::string>{"o'brien"});
  EXPECT_EQ(Run(PopLoginQuery("o"), "POPLOGIN"), std::set<std::string>{"o"});  // whole login only
  EXPECT_EQ(Run(PollerMailboxesQuery()).size(), 5u);
}

}  // namespace
}  // namespace qp
