// Message identifier blocks: each block moves the store's counter on by its
// whole size at once, so blocks held by different servers (or processes)
// never share an identifier and ordinary counter takes follow behind them.
#include "store/MessageIdBlock.h"

#include <gtest/gtest.h>

#include "base/IdCounters.h"
#include "tests/store/StoreTestFixture.h"

namespace qp {
namespace {

using MessageIdBlockTest = test::StoreTest;

TEST_F(MessageIdBlockTest, BlocksNeverShareIdentifiers) {
  int before = NextCounterID(dataPath(), kMessagesCounter);
  ASSERT_GT(before, 0);
  TMessageIdBlock first(5), second(5);
  EXPECT_EQ(first.Next(dataPath()), before + 1);
  EXPECT_EQ(second.Next(dataPath()), before + 6);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(first.Next(dataPath()), before + i);
  // The first block is used up: the next one starts behind the second's.
  EXPECT_EQ(first.Next(dataPath()), before + 11);
  EXPECT_EQ(NextCounterID(dataPath(), kMessagesCounter), before + 16);
}

TEST_F(MessageIdBlockTest, NothingToReserveChangesNothing) {
  int before = NextCounterID(dataPath(), kMessagesCounter);
  EXPECT_EQ(ReserveCounterIDs(dataPath(), kMessagesCounter, 0), 0);
  EXPECT_EQ(ReserveCounterIDs("", kMessagesCounter, 3), 0);
  EXPECT_EQ(ReserveCounterIDs(dataPath(), "NoSuchCounter", 3), 0);
  EXPECT_EQ(NextCounterID(dataPath(), kMessagesCounter), before + 1);
}

}  // namespace
}  // namespace qp
