// The tables of the message store: file names, fields with their types
// and widths, and the index tags with their key and filter expressions.
//
// The system itself never creates a table; the store installer does, from
// the descriptions here, and the servers then open, seek and query what it
// made.  A store made before a tag was added gets it at start-up
// (StoreUpgrade.h).  The tags are shaped after how the servers use them:
//   CSIX      the counter name, sought with "Messages" and "Direc";
//   ID        MESSAGES.DBF by identifier (POP3 commit, sweeper, queues);
//   MAILOUT   the outgoing records still waiting, walked by outbound
//             delivery, which itself tests neither INOUT nor STATUS;
//   LOCALOUT  the outgoing records with local recipients waiting, serving
//             local delivery's query;
//   INBOX     the new incoming copies by upper-cased TOID, serving the
//             POP3 mailbox listing;
//   SWEEP     the records the sweeper finishes (its query is the tag's
//             filter), and DELETED the records marked deleted, so that
//             the start-up sweep costs what there is to sweep;
//   DIREC_ID  DIREC.DBF by identifier;
//   USERID    live DIREC.DBF records by address, keyed in lower case: an
//             address sought through UserIdSeekKey is found in any letter
//             case, one sought as written when written in lower case;
//   domname   domain.dbf by domain name, keyed the same way (DomainSeekKey);
//   ORDER     the rules of a mailbox in their order.
// Field widths are wide enough for real addresses, names and subjects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/StoreColumns.h"

namespace qp {

// Record values the servers compare against.
inline constexpr std::string_view kInOutOut = "Out";
inline constexpr std::string_view kInOutIn = "In";
inline constexpr std::string_view kGroupMailboxFlag = "A";

struct StoreField {
  std::string name;
  char type;          // 'C' character, 'N' numeric, 'M' memo
  int width;          // characters; memo fields take the engine's width
  int decimals = 0;
};

struct StoreTag {
  std::string name;
  std::string keyExpression;
  std::string filterExpression;  // empty: every record
};

struct StoreTable {
  std::string fileName;
  std::vector<StoreField> fields;
  std::vector<StoreTag> tags;
};

// Every table of the store, in the order the installer creates them.
const std::vector<StoreTable>& StoreTables();

// The description of one table by file name (any letter case); nullptr
// when the store has no such table.
const StoreTable* FindStoreTable(std::string_view fileName);

}  // namespace qp
