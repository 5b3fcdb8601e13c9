// The incoming and outgoing queues of MESSAGES.DBF as the control panel
// lists them, and the deletion of one queued record.
//
// The outgoing queue holds the live "Out" records with STATUS 1 whose
// recipients are not all done (TOREL not 0); the incoming queue the live
// "In" records with STATUS 0 that no mail program has collected yet.  A
// deletion only marks the record: its message and attachment files stay
// for the server's sweeper.
#pragma once

#include <string>
#include <vector>

namespace qp {

// One queued record: its identifier, sender, addressee, subject and its
// recipient lines (TOREC, one line per recipient).
struct TQueuedMessage {
  long id = 0;
  std::string frid;
  std::string toid;
  std::string subject;
  std::vector<std::string> recipients;
};

// Raise EStoreError when the table cannot be read.
std::vector<TQueuedMessage> ListOutgoingQueue(const std::string& dataPath);
std::vector<TQueuedMessage> ListIncomingQueue(const std::string& dataPath);

// Marks the live record id deleted; false when there is none.
bool DeleteQueuedMessage(const std::string& dataPath, long id);

}  // namespace qp
