// Reading and writing MESSAGES.DBF columns through one table of bindings.
#include "store/MessageRecord.h"

#include <array>

#include "store/StoreTable.h"

namespace qp {
namespace {

// A column and the member that holds it: text or number.
struct Binding {
  // Exactly one of text and number is set. A non-null number makes the column an integer column.
  std::string_view column;
  std::string TMessageRecord::*text = nullptr;
  int TMessageRecord::*number = nullptr;
};

constexpr Binding Text(std::string_view column, std::string TMessageRecord::*member) {
  return {column, member, nullptr};
}
constexpr Binding Number(std::string_view column, int TMessageRecord::*member) {
  return {column, nullptr, member};
}

// Built once as a function-local static: 20 bindings, one for each TMessageRecord member.
const std::array<Binding, 20>& Bindings() {
  using namespace col::msg;
  using R = TMessageRecord;
  static const std::array<Binding, 20> bindings = {
      Number(kId, &R::id),          Text(kInOut, &R::inout),
      Number(kStatus, &R::status),  Number(kToRel, &R::torel),
      Text(kFlags, &R::flags),      Text(kToId, &R::toid),
      Text(kFrId, &R::frid),        Text(kFrName, &R::frname),
      Text(kSubject, &R::subject),  Text(kRepToId, &R::reptoid),
      Text(kDtRecStr, &R::dtrecstr), Text(kDtCmpStr, &R::dtcmpstr),
      Text(kFrmSystem, &R::frmsystem), Text(kToMSystem, &R::tomsystem),
      Text(kType, &R::type),        Number(kReceipt, &R::receipt),
      Text(kMessage, &R::message),  Text(kTrace, &R::trace),
      Text(kAttach, &R::attach),    Text(kToRec, &R::torec),
  };
  return bindings;
}

// Linear search by exact column name, shared by the read and write paths. An unknown name raises
// EStoreError naming the column and the table.
const Binding& BindingOf(std::string_view column) {
  for (const Binding& b : Bindings())
    if (b.column == column) return b;
  throw EStoreError("Column " + std::string(column) + " is not a column of " +
                    std::string(kMessagesTable));
}

}  // namespace

// Columns are assigned in list order. If a later name is unknown, BindingOf throws after the
// earlier columns are already set on the current record.
void WriteMessageColumns(TStoreTable& table, const TMessageRecord& record,
                         TMessageColumns columns) {
  for (std::string_view column : columns) {
    const Binding& b = BindingOf(column);
    if (b.number != nullptr)
      table.SetInteger(column, record.*b.number);
    else
      table.SetText(column, record.*b.text);
  }
}

void ReadMessageColumns(const TStoreTable& table, TMessageRecord& record,
                        TMessageColumns columns) {
  for (std::string_view column : columns) {
    const Binding& b = BindingOf(column);
    // The table's integer is narrowed to int for the int members id, status, torel and receipt.
    if (b.number != nullptr)
      record.*b.number = static_cast<int>(table.Integer(column));
    else
      record.*b.text = table.Text(column);
  }
}

}  // namespace qp
