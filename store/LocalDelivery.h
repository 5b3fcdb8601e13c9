// Local delivery's work in the store: mail that local clients send through
// the SMTP server to other local mailboxes is delivered inside the store.
//
// A pass walks the outgoing records that still have waiting recipients and
// a local one among them, stores an incoming copy (through
// TTVMsg::StoreMessage, with the message file and the waiting attachment
// files copied for it) for every waiting local recipient line, and marks
// those lines "Sent"; a record with no waiting line left is done (STATUS
// 0).  Internet and fax lines are left to outbound delivery.
//
// The copies of many records are stored as one batch (StoreBatch.h): the
// copies (records with their message and attachment files) go through the
// commit journal of MESSAGES.DBF and are made durable together by one sync
// of it, then the marks by a second one, so a pass keeps up with what the
// SMTP server takes in without waiting for the whole file system.  While
// one batch is committed and marked, on a thread of its own, the pass
// gathers the next.  A batch ends at
// kDeliveryBatchCopies copies or once its memo texts reach
// kDeliveryBatchBytes, whichever comes first, so that large messages are
// never gathered in memory; each message's text is held once while its
// copies are made.
//
// A copy and the mark of its line become durable together as far as a
// crash can tell: the batch's list of the lines it delivers (each with
// the identifier of its copy) goes into the journal ahead of the copies,
// and is removed once the marks are durable; a batch whose marks are not
// all written leaves its lines in the lists of the pass's later batches.
// A pass that finds the list left by a pass that died (or whose marks
// failed) marks "Sent" every listed line whose copy is in the store whole
// before it delivers anything, so a crash at any point loses no copy and
// stores none twice; a listed copy that its owner has taken and deleted
// meanwhile was stored all the same, and a listed copy that lacks a file
// of its own is removed and its line delivered again.  A batch's list
// replaces the one before only once it is whole: a list that cannot be
// written (a full disk) leaves the earlier one, with the lines it names.
//
// The marks are written under the record's lock on a fresh reading of
// TOREC, so marks that outbound delivery wrote meanwhile are kept and ours
// are not lost to its rewrite.  The thread that runs the passes lives with
// the servers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qp {

inline constexpr int kDeliveryBatchCopies = 256;
inline constexpr std::size_t kDeliveryBatchBytes = 16 * 1024 * 1024;

// The list of the lines the batch being committed delivers, in the data
// path, and the most a list may hold.
inline constexpr std::string_view kDeliveryListFile = "DELIVERY.LST";
inline constexpr std::size_t kDeliveryListBytes = 64 * 1024 * 1024;
std::filesystem::path DeliveryListPath(const std::string& dataPath);

// Marks "Sent" the lines named by the list a pass left (it died, or its
// marks failed) whose copies were stored, and removes the list; the pass
// does so first, and so does the start-up sweep before it packs away the
// copies that owners deleted.  Raises EStoreError, and the list stays.
void FinishDeliveryList(const std::string& dataPath);

// One delivery pass over the store of the loaded data path.  Returns the
// number of recipient lines delivered.  An error with one record is logged
// and otherwise swallowed (its lines are tried again at the next pass); an
// error with the table itself (it cannot be opened or queried) raises
// EStoreError.  The walk ends early when stopRequested() is set.
int LocalDeliveryPass(const std::function<bool()>& stopRequested = {});

}  // namespace qp
