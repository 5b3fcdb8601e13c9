// The directory of mailboxes and domains: look-ups in any letter case,
// logins of inactive and deleted mailboxes, the password of a first login,
// and auto-creation that never reaches a mailbox that exists.
#include "store/Directory.h"

#include <gtest/gtest.h>

#include "platform/AsciiText.h"
#include "store/StoreColumns.h"
#include "store/StoreInstaller.h"
#include "store/StoreQueries.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = data_.path().string() + "/store";
    CreateStore(dir_);
    AddLocalDomain(dir_, "example.com");
    AddMailbox(dir_, "alice@example.com", "pw");
    AddMailbox(dir_, "o'brien@example.com", "");
  }

  // Finds the record by address, locks it, then either marks it deleted or writes value to the
  // named integer column, and flushes and unlocks. An ASSERT failure here ends only this helper,
  // not the calling test.
  void SetField(const std::string& address, std::string_view field, long value) {
    TStoreTable direc(dir_, kDirecTable);
    direc.Query(StoreRecipientQuery(address));
    ASSERT_TRUE(direc.First());
    direc.LockCurrent();
    // An empty field name means delete the record, and value is then ignored, as in
    // SetField(address, "", 0).
    if (field.empty())
      direc.MarkDeleted();
    else
      direc.SetInteger(field, value);
    direc.FlushAndUnlock();
  }

  test::TempMachineRoot root_;
  test::TempDir data_;
  std::string dir_;
};

TEST_F(DirectoryTest, FindsMailboxesAndDomainsInAnyLetterCase) {
  TDirectory directory(dir_);
  struct Case {
    std::string address;
    bool found;
  } cases[] = {{"alice@example.com", true}, {"ALICE@Example.COM", true},
               {"o'brien@example.com", true}, {"bob@example.com", false}, {"", false}};
  for (const Case& c : cases) {
    auto entry = directory.FindByAddress(c.address);
    EXPECT_EQ(entry.has_value(), c.found) << c.address;
    if (entry) { EXPECT_EQ(entry->address, AsciiLower(c.address)); }
  }
  auto domain = directory.FindDomain("EXAMPLE.com");
  ASSERT_TRUE(domain);
  // The domain added by AddLocalDomain has isMx true; one added by CreateMailbox below has it
  // false.
  EXPECT_TRUE(domain->isMx);
  EXPECT_FALSE(directory.FindDomain("example.org"));
}

TEST_F(DirectoryTest, LoginsOfInactiveOrDeletedMailboxesAreNotFound) {
  TDirectory directory(dir_);
  auto alice = directory.FindByPopLogin("ALICE");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->address, "alice@example.com");
  EXPECT_EQ(alice->password, "pw");
  // With the active column at 0 the record still exists, but POP login look-up no longer finds it.
  SetField("alice@example.com", col::direc::kIsActive, 0);
  EXPECT_FALSE(directory.FindByPopLogin("alice"));
  SetField("o'brien@example.com", "", 0);
  EXPECT_FALSE(directory.FindByAddress("o'brien@example.com"));
}

TEST_F(DirectoryTest, FirstLoginSetsThePassword) {
  TDirectory directory(dir_);
  auto entry = directory.FindByAddress("o'brien@example.com");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->password, "");
  directory.SetPassword(entry->id, "secret");
  TDirectory again(dir_);
  // A second TDirectory on the same path sees "secret", so SetPassword reached the store.
  EXPECT_EQ(again.FindByAddress("o'brien@example.com")->password, "secret");
  // An id that names no record throws EStoreError.
  EXPECT_THROW(directory.SetPassword(99999, "x"), EStoreError);
}

TEST_F(DirectoryTest, CreationNeverReachesAnExistingMailbox) {
  TDirectory directory(dir_);
  struct Case {
    TNewMailbox box;
    bool created;
  } cases[] = {
      {{"alice_example_com", "alice@example.com", "example.com", "x", true}, false},
      {{"Alice", "alice2@example.com", "example.com", "x", true}, false},  // login taken
      {{"ALICE_EXAMPLE_COM", "ALICE@EXAMPLE.COM", "example.com", "x", true}, false},
      {{"dave_other_org", "dave@other.org", "other.org", "pw", false}, true},
  };
  // The first three cases each clash with alice: same address, same login in another case
  // ("Alice"), and both in upper case. Only dave's mailbox, in a new domain, is created.
  for (const Case& c : cases) {
    auto made = directory.CreateMailbox(c.box);
    EXPECT_EQ(made.has_value(), c.created) << c.box.popLogin;
  }
  auto dave = directory.FindByPopLogin("dave_other_org");
  ASSERT_TRUE(dave);
  EXPECT_EQ(dave->address, "dave@other.org");
  EXPECT_EQ(dave->flag, "A");
  EXPECT_FALSE(dave->conAll);
  auto other = directory.FindDomain("other.org");
  ASSERT_TRUE(other);
  // Creating a mailbox in an unknown domain also adds that domain.
  EXPECT_FALSE(other->isMx);
  // None of the refused creations overwrote alice's password.
  EXPECT_EQ(directory.FindByPopLogin("alice")->password, "pw");
}

}  // namespace
}  // namespace qp
