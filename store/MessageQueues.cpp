// Walks of the two queues and the deletion of a queued record.
#include "store/MessageQueues.h"

#include "store/MessageRecord.h"
#include "store/StoreColumns.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

// Runs the query on MESSAGES, then walks it from First to Next and skips each record marked
// deleted. It reads just four columns into a scratch record and moves them into the result.
std::vector<TQueuedMessage> listQueue(const std::string& dataPath, const std::string& query) {
  std::vector<TQueuedMessage> queue;
  TStoreTable messages(dataPath, kMessagesTable);
  messages.Query(query);
  for (bool on = messages.First(); on; on = messages.Next()) {
    if (messages.IsDeleted()) continue;
    TMessageRecord record;
    ReadMessageColumns(messages, record, {col::msg::kId, col::msg::kFrId, col::msg::kToId, col::msg::kSubject});
    TQueuedMessage line{record.id, std::move(record.frid), std::move(record.toid),
                        std::move(record.subject), {}};
    // The recipients are read as memo lines, not through ReadMessageColumns, so each recipient
    // line becomes its own string.
    line.recipients = messages.MemoLines(col::msg::kToRec);
    queue.push_back(std::move(line));
  }
  return queue;
}

}  // namespace

std::vector<TQueuedMessage> ListOutgoingQueue(const std::string& dataPath) {
  return listQueue(dataPath, OutgoingQueueQuery());
}

std::vector<TQueuedMessage> ListIncomingQueue(const std::string& dataPath) {
  return listQueue(dataPath, IncomingQueueQuery());
}

bool DeleteQueuedMessage(const std::string& dataPath, long id) {
  TStoreTable messages(dataPath, kMessagesTable);
  messages.SelectTag(kTagMessageId);
  // An id of 0 is refused before any seek. The seek uses the id's decimal text on the message-id
  // tag (42 seeks "42"). A record already marked deleted counts as absent, so the call returns
  // false.
  if (id == 0 || !messages.Seek(std::to_string(id)) || messages.IsDeleted()) return false;
  // The record is locked before it is marked, and FlushAndUnlock writes the mark before the lock
  // is released.
  messages.LockCurrent();
  messages.MarkDeleted();
  messages.FlushAndUnlock();
  return true;
}

}  // namespace qp
