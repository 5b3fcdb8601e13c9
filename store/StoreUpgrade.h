// The start-up check of the message store: before any server takes work,
// each table is opened once, damage the engine found and mended is logged
// (and so is an interrupted change it completed from a journal),
// and the index tags a newer layout has and the store lacks are added.
//
// A store made by an older installer lacks the tags that serve the POP3
// listing and the sweep; without them those walks read every record.  A
// tag is added once, with the table open exclusively; a table that another
// program holds open keeps its tags as they are until the next start.
#pragma once

#include <string>

namespace qp {

// What the check found.
struct StoreCheck {
  // A file was found damaged (and mended).  Changes of a program that died
  // and were completed from the journals are a recovery, not damage.
  bool damaged = false;
  bool recordsLost = false;   // a table was cut short: records are lost
};

// Checks and upgrades the store under dataPath, logging under "ISP" what
// it found and did.  Raises EStoreError when a table cannot be opened.
StoreCheck CheckAndUpgradeStore(const std::string& dataPath);

}  // namespace qp
