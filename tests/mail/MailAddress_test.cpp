// Addresses and address lists: the seven fields, the 255-character cut, and
// copies that carry the name and the address only.
#include "mail/MailAddress.h"

#include <gtest/gtest.h>

#include "mail/MailErrors.h"

namespace qp {
namespace {

// Gives all seven fields distinct values so a test can tell which ones a copy or a clear touched.
void FillStoreFields(TmsMailAddress& a) {
  a.SetName("Ann");
  a.SetAddress("ann@example.test");
  a.SetStatus("Ready");
  a.SetSndType("CC");
  a.SetOrg("Sales");
  a.SetMailSystem("Internet");
  a.SetLocalOK("DW");
}

TEST(MailAddress, NewAddressHasSevenEmptyFields) {
  TmsMailAddress a;
  // The getters return references, so their addresses can be taken and all seven fields checked in
  // one loop.
  for (const std::string* field : {&a.Name(), &a.Address(), &a.Status(), &a.SndType(), &a.Org(),
                                   &a.MailSystem(), &a.LocalOK()})
    EXPECT_TRUE(field->empty());
}

// Each setter keeps only the first 255 of its 300 characters. The pairs of member pointers run the
// same check for all seven fields.
TEST(MailAddress, EveryFieldIsCutTo255Characters) {
  const std::string longText(300, 'x');
  TmsMailAddress a;
  using Setter = void (TmsMailAddress::*)(const std::string&);
  using Getter = const std::string& (TmsMailAddress::*)() const;
  const std::pair<Setter, Getter> fields[] = {
      {&TmsMailAddress::SetName, &TmsMailAddress::Name},
      {&TmsMailAddress::SetAddress, &TmsMailAddress::Address},
      {&TmsMailAddress::SetStatus, &TmsMailAddress::Status},
      {&TmsMailAddress::SetSndType, &TmsMailAddress::SndType},
      {&TmsMailAddress::SetOrg, &TmsMailAddress::Org},
      {&TmsMailAddress::SetMailSystem, &TmsMailAddress::MailSystem},
      {&TmsMailAddress::SetLocalOK, &TmsMailAddress::LocalOK},
  };
  for (const auto& [set, get] : fields) {
    (a.*set)(longText);
    EXPECT_EQ((a.*get)(), std::string(255, 'x'));
  }
}

// Assign takes only name and address: the target's own Status stays "Sent", and its other fields
// stay empty rather than taking the source's values.
TEST(MailAddress, AssignCopiesNameAndAddressOnly) {
  TmsMailAddress source;
  FillStoreFields(source);
  TmsMailAddress target;
  target.SetStatus("Sent");
  target.Assign(source);
  EXPECT_EQ(target.Name(), "Ann");
  EXPECT_EQ(target.Address(), "ann@example.test");
  EXPECT_EQ(target.Status(), "Sent");
  EXPECT_EQ(target.SndType(), "");
  EXPECT_EQ(target.Org(), "");
  EXPECT_EQ(target.MailSystem(), "");
  EXPECT_EQ(target.LocalOK(), "");
}

// Clear empties only name and address, and the other fields keep what FillStoreFields set.
TEST(MailAddress, ClearEmptiesNameAndAddressOnly) {
  TmsMailAddress a;
  FillStoreFields(a);
  a.Clear();
  EXPECT_EQ(a.Name(), "");
  EXPECT_EQ(a.Address(), "");
  EXPECT_EQ(a.Status(), "Ready");
  EXPECT_EQ(a.LocalOK(), "DW");
}

// AddAddress takes the address before the name and returns the new item's index. The fields it
// does not take stay empty.
TEST(AddressList, AddAddressTakesTheAddressFirst) {
  TmsAddressList list;
  EXPECT_EQ(list.AddAddress("jdoe@example.test", "John Doe"), 0);
  EXPECT_EQ(list.AddAddress("ann@example.test", ""), 1);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0].Address(), "jdoe@example.test");
  EXPECT_EQ(list[0].Name(), "John Doe");
  EXPECT_EQ(list[1].Status(), "");
}

TEST(AddressList, AssignCopiesLeaveStoreFieldsEmpty) {
  TmsAddressList source;
  auto item = std::make_unique<TmsMailAddress>();
  FillStoreFields(*item);
  source.Add(std::move(item));
  source.AddAddress("b@example.test", "B");

  TmsAddressList target;
  target.AddAddress("old@example.test", "Old");
  // Assign replaces the target's old item, giving two items, not three. Each copy carries only
  // name and address.
  target.Assign(source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target[0].Name(), "Ann");
  EXPECT_EQ(target[0].Address(), "ann@example.test");
  EXPECT_EQ(target[0].Status(), "");
  EXPECT_EQ(target[0].SndType(), "");
  EXPECT_EQ(target[0].Org(), "");
  EXPECT_EQ(target[0].MailSystem(), "");
  EXPECT_EQ(target[0].LocalOK(), "");
  EXPECT_EQ(target[1].Address(), "b@example.test");
  // The copies are the target's own.
  source.Clear();
  EXPECT_EQ(target[1].Name(), "B");
}

// An index below 0, or at or past Count, raises EListError, so only 0 is valid for a list of one.
TEST(AddressList, BadIndexRaisesListError) {
  TmsAddressList list;
  list.AddAddress("a@example.test", "");
  for (int index : {-1, 1, 5}) {
    EXPECT_THROW(list.Items(index), EListError) << index;
  }
  EXPECT_NO_THROW(list.Items(0));
}

TEST(AddressList, ClearEmptiesTheList) {
  TmsAddressList list;
  list.AddAddress("a@example.test", "");
  list.AddAddress("b@example.test", "");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace qp
