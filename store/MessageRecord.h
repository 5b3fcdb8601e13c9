// TMessageRecord: one row of MESSAGES.DBF, the one model of a stored
// message's record that every writer and reader of the table shares (the
// SMTP server's outgoing records, the incoming copies TTVMsg stores, local
// delivery, the mailbox listing, the sweep).
//
// The members mirror the columns (memo columns as their whole text).  Each
// user writes or reads only the columns it owns, named by a column list, so
// that a column it never set stays blank in the table exactly as before.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "store/StoreColumns.h"

namespace qp {

class TStoreTable;

struct TMessageRecord {
  int id = 0;
  std::string inout;
  int status = 0;
  int torel = 0;
  std::string flags;
  std::string toid;
  std::string frid;
  std::string frname;
  std::string subject;
  std::string reptoid;
  std::string dtrecstr;
  std::string dtcmpstr;
  std::string frmsystem;
  std::string tomsystem;
  std::string type;
  int receipt = 0;
  std::string message;  // body lines
  std::string trace;    // header lines
  std::string attach;   // attachment lines
  std::string torec;    // recipient lines
};

using TMessageColumns = std::initializer_list<std::string_view>;

// Assigns the named columns of the current record of table from record.
// Raises EStoreError for a column that is not a MESSAGES.DBF column.
void WriteMessageColumns(TStoreTable& table, const TMessageRecord& record,
                         TMessageColumns columns);

// Reads the named columns of the current record of table into record.
void ReadMessageColumns(const TStoreTable& table, TMessageRecord& record,
                        TMessageColumns columns);

}  // namespace qp
