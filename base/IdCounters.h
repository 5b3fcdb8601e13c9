// Identifier counters and the data path.
//
// Every MESSAGES.DBF and DIREC.DBF record carries a unique numeric ID.  The
// last ID handed out for each kind is kept in CS_IDS.DBF under the data
// path, one record per counter ("Messages", "Direc") found through the tag
// CSIX.  Taking an ID opens the counter table on a fresh engine handle,
// seeks and locks the counter record, writes ID + 1, flushes and unlocks:
// the record lock is the only serialisation, and it holds between the
// threads of a process and between processes, so no two callers ever get
// the same ID and none is skipped.  A busy counter is waited for (about
// five seconds); a counter locked by someone else beyond that, a missing
// table or a missing counter record gives 0 and changes nothing.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// The next message identifier, or 0.
int NextMessageID();
// The next mailbox identifier, or 0.
int NextDirecID();
// The loaded "Data Path" setting (ending in "/" when not empty).
std::string GetDataPath();

// The next identifier of counterKey in the CS_IDS.DBF of directory, or 0;
// what NextMessageID, NextDirecID and TCBTable.ID share.
int NextCounterID(const std::string& directory, std::string_view counterKey);

// Moves counterKey of directory's CS_IDS.DBF on by count under the counter
// record's lock and makes it durable; returns the first identifier of the
// block (the old value + 1), or 0 when the counter cannot be taken or count
// is below 1.  NextCounterID is a block of one.
int ReserveCounterIDs(const std::string& directory, std::string_view counterKey, int count);

}  // namespace qp
