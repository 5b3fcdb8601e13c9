// The store's one table class: fields by column name, a column the table
// lacks refused, deferred appends made durable by one flush, record locks
// between handles, and packing only on an exclusive handle.
#include "store/StoreTable.h"

#include <gtest/gtest.h>

#include "store/MessageRecord.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

class StoreTableTest : public StoreTest {};

// Setting "" empties a field. Any column name the table lacks throws EStoreError, on write and on
// read.
TEST_F(StoreTableTest, SetTextSetsAndEmptiesAFieldAndRefusesAMissingColumn) {
  TStoreTable table(dataPath(), kMessagesTable);
  table.StartAppend();
  table.SetInteger(col::msg::kId, 9);
  table.SetText(col::msg::kSubject, "first");
  EXPECT_EQ(table.Text(col::msg::kSubject), "first");
  table.SetText(col::msg::kSubject, "");
  EXPECT_EQ(table.Text(col::msg::kSubject), "");
  EXPECT_THROW(table.SetText("NOSUCH", "x"), EStoreError);
  EXPECT_THROW(table.Integer("NOSUCH"), EStoreError);
}

// Deferred appends become visible to a separate handle after one Flush. WriteMessageColumns writes
// only the listed columns. A CR LF inside a field survives the round trip, and the unwritten
// receipt reads back as 0.
TEST_F(StoreTableTest, DeferredAppendsAreSeenByAnotherHandleAfterTheFlush) {
  {
    TStoreTable writer(dataPath(), kMessagesTable);
    for (int id : {71, 72}) {
      writer.StartAppend();
      TMessageRecord record;
      record.id = id;
      record.inout = "Out";
      record.torec = "line one\r\nline two\r\n";
      WriteMessageColumns(writer, record, {col::msg::kId, col::msg::kInOut, col::msg::kToRec});
      writer.AppendDeferred();
    }
    writer.Flush();
  }
  TStoreTable reader(dataPath(), kMessagesTable);
  reader.Query("INOUT='Out'");
  std::vector<int> ids;
  for (bool on = reader.First(); on; on = reader.Next()) {
    TMessageRecord record;
    ReadMessageColumns(reader, record, {col::msg::kId, col::msg::kToRec, col::msg::kReceipt});
    ids.push_back(record.id);
    EXPECT_EQ(record.torec, "line one\r\nline two\r\n");
    EXPECT_EQ(record.receipt, 0) << "a column nobody wrote reads as blank";
  }
  EXPECT_EQ(ids, (std::vector<int>{71, 72}));
  TMessageRecord record;
  // MUSERID belongs to the mailbox table, not the messages table, so reading it here throws.
  EXPECT_THROW(ReadMessageColumns(reader, record, {"MUSERID"}), EStoreError);
}

TEST_F(StoreTableTest, ALockedRecordIsRefusedToASecondHandleUntilReleased) {
  OutMessage m;
  m.id = 80;
  appendOut(m);
  TStoreTable first(dataPath(), kMessagesTable);
  TStoreTable second(dataPath(), kMessagesTable);
  for (TStoreTable* t : {&first, &second}) {
    t->Query("ID=80");
    ASSERT_TRUE(t->First());
  }
  // While first holds the lock, second's LockCurrent(0) throws EStoreError. Once first calls
  // ReleaseLocks, the same call succeeds.
  first.LockCurrent();
  EXPECT_THROW(second.LockCurrent(0), EStoreError);
  first.ReleaseLocks();
  EXPECT_NO_THROW(second.LockCurrent(0));
  second.ReleaseLocks();
}

TEST_F(StoreTableTest, PackingNeedsTheTableToItself) {
  TStoreTable shared(dataPath(), kMessagesTable);
  // Any other open handle makes an exclusive open, which packing needs, throw EStoreError.
  EXPECT_THROW(TStoreTable(dataPath(), kMessagesTable, TStoreTable::Access::Exclusive), EStoreError)
      << "another handle has the table open";
}

}  // namespace
}  // namespace qp::test
