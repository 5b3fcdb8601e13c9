// The local delivery pass over the outgoing records.
#include "store/LocalDelivery.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "base/IdCounters.h"
#include "store/DurableFile.h"
#include "store/MessageRecord.h"
#include "store/RecLines.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "store/TVMailBox.h"

namespace qp {

namespace {

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// What one outgoing record holds that its copies need.
struct OutRecord {
  TMessageRecord columns;  // ID, FRID, FRNAME, SUBJECT
  std::vector<std::string> message, trace, attach;
};

OutRecord ReadOutRecord(const TStoreTable& table) {
  using namespace col::msg;
  OutRecord r;
  ReadMessageColumns(table, r.columns, {kId, kFrId, kFrName, kSubject});
  r.message = table.MemoLines(kMessage);
  // The transmission's end mark is not part of the stored text.
  if (!r.message.empty() && r.message.back() == ".") r.message.pop_back();
  r.trace = table.MemoLines(kTrace);
  r.attach = table.MemoLines(kAttach);
  return r;
}

// The waiting attachments of the record, renamed and copied for the copy;
// the numbers follow the lines' positions in the record.
std::vector<std::string> CopyAttachments(const std::string& dataPath, const OutRecord& out,
                                         TTVMsg& copy) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < out.attach.size(); ++i) {
    const std::string& line = out.attach[i];
    TAttInfo info;
    if (ParseAttachLine(line, info) != 0 || !Contains(line, kReadyMark)) continue;
    const int id = copy.GetID();
    copy.MsgTYPE = "Files";
    const std::string storedName = AttachmentStoredName(id, static_cast<int>(i + 1));
    lines.push_back(ReplaceStoredName(line, storedName));
    // A stored name that climbs out of the folder names no file of ours.
    if (info.StoredName.find('/') != std::string::npos) continue;
    // A missing file only leaves the copy without it.
    CopyFileDurably(AttachmentFilePath(dataPath, info.StoredName),
                    AttachmentFilePath(dataPath, storedName));
  }
  return lines;
}

void DeliverLine(const std::string& dataPath, const OutRecord& out, const TRecInfo& rec) {
  TTVMailBox box;
  box.UserLogin = out.columns.frid;
  TTVMsg& copy = box.New();
  copy.TOID = rec.Address;
  copy.FRID = out.columns.frid;
  copy.ORIGTOID.AddAddress(rec.Address, rec.Address);
  copy.FRNAME = out.columns.frname;
  copy.SUBJECT = out.columns.subject;
  copy.REPTOID = out.columns.frid;
  copy.Memo = out.message;
  copy.TRACE = out.trace;
  copy.ATTACH = CopyAttachments(dataPath, out, copy);
  // Every copy, the forwarded ones included, gets the message file.
  std::filesystem::path messageFile = MessageFilePath(dataPath, out.columns.id);
  std::error_code ec;
  if (std::filesystem::is_regular_file(messageFile, ec))
    copy.PATTERNMSGFILE = messageFile.string();
  copy.StoreMessage();
}

void MarkSent(std::string& line) {
  if (ReplaceLineStatus(line, kStatusReady, kStatusSent)) return;
  std::size_t at = line.find(kReadyMark);
  if (at != std::string::npos) line.replace(at, kReadyMark.size(), kSentMark);
}

// Writes the marks of the delivered lines into the record as it stands
// now, under its lock: lines that another writer changed meanwhile keep
// that writer's marks.
void WriteMarks(TStoreTable& table, const std::vector<std::string>& delivered) {
  table.LockCurrent();
  std::vector<std::string> lines = table.MemoLines(col::msg::kToRec);
  std::vector<bool> taken(lines.size(), false);
  for (const std::string& done : delivered) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (taken[i] || lines[i] != done) continue;
      taken[i] = true;
      MarkSent(lines[i]);
      break;
    }
  }
  bool waiting = false;
  for (const std::string& line : lines) waiting = waiting || Contains(line, kReadyMark);
  table.SetText(col::msg::kToRec, JoinMemoLinesCr(lines));
  if (!waiting) table.SetInteger(col::msg::kStatus, 0);
  table.FlushAndUnlock();
}

int DeliverRecord(TStoreTable& table, const std::string& dataPath) {
  if (!Contains(table.Text(col::msg::kFlags), "1")) return 0;
  const std::vector<std::string> lines = table.MemoLines(col::msg::kToRec);
  const OutRecord out = ReadOutRecord(table);
  std::vector<std::string> delivered;
  bool failed = false;
  for (const std::string& line : lines) {
    if (!Contains(line, kReadyMark) || !Contains(line, kLocalMark)) continue;
    TRecInfo rec;
    if (ParseRecLine(line, rec) != 0) continue;
    try {
      DeliverLine(dataPath, out, rec);
    } catch (const std::exception&) {
      LogCaught(kLogISP, "Local delivery to " + rec.Address);
      // This line waits for the next pass; the others are delivered and
      // marked, so that the next pass does not store them twice and one
      // bad line does not hold up the rest.
      failed = true;
      continue;
    }
    delivered.push_back(line);
  }
  if (!delivered.empty()) WriteMarks(table, delivered);
  if (failed) throw EStoreError("A copy could not be stored.");
  return static_cast<int>(delivered.size());
}

}  // namespace

int LocalDeliveryPass(const std::function<bool()>& stopRequested) {
  const std::string dataPath = GetDataPath();
  TStoreTable table(dataPath, kMessagesTable);
  table.Query(LocalDeliveryQuery());
  int delivered = 0;
  for (bool on = table.First(); on; on = table.Next()) {
    if (stopRequested && stopRequested()) break;
    try {
      delivered += DeliverRecord(table, dataPath);
    } catch (const std::exception&) {
      // The lines not marked "Sent" come again next pass.
      LogCaught(kLogISP, "Local delivery of an outgoing record");
      table.ReleaseLocks();
    }
  }
  return delivered;
}

}  // namespace qp
