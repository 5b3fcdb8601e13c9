// The local delivery pass over the outgoing records.
#include "store/LocalDelivery.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "base/IdCounters.h"
#include "platform/AtomicFile.h"
#include "store/DurableFile.h"
#include "store/MessageRecord.h"
#include "store/RecLines.h"
#include "store/StoreBatch.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreSweeper.h"
#include "store/StoreError.h"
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
  // A copy keeps the text as the sender wrote it, as a collected message's
  // copy does: the POP3 server composes a copy whose file is gone from it.
  UnstuffOutgoingBody(r.message);
  r.trace = table.MemoLines(kTrace);
  r.attach = table.MemoLines(kAttach);
  return r;
}

// The waiting attachments of the record, renamed and copied for the copy;
// the numbers follow the lines' positions in the record.
std::vector<std::string> CopyAttachments(TStoreBatch& batch, const OutRecord& out, TTVMsg& copy) {
  const std::string& dataPath = batch.dataPath();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < out.attach.size(); ++i) {
    const std::string& line = out.attach[i];
    TAttInfo info;
    if (ParseAttachLine(line, info) != 0 || !Contains(line, kReadyMark)) continue;
    const int id = copy.GetID(batch);
    copy.MsgTYPE = "Files";
    const std::string storedName = AttachmentStoredName(id, static_cast<int>(i + 1));
    lines.push_back(ReplaceStoredName(line, storedName));
    // A stored name that climbs out of the folder names no file of ours.
    if (info.StoredName.find('/') != std::string::npos) continue;
    // A missing file only leaves the copy without it.
    batch.CopyFile(AttachmentFilePath(dataPath, info.StoredName),
                   AttachmentFilePath(dataPath, storedName));
  }
  return lines;
}

void DeliverLine(TStoreBatch& batch, OutRecord& out, const TRecInfo& rec) {
  TTVMailBox box;
  box.UserLogin = out.columns.frid;
  TTVMsg& copy = box.New();
  copy.TOID = rec.Address;
  copy.FRID = out.columns.frid;
  copy.ORIGTOID.AddAddress(rec.Address, rec.Address);
  copy.FRNAME = out.columns.frname;
  copy.SUBJECT = out.columns.subject;
  copy.REPTOID = out.columns.frid;
  copy.TRACE = out.trace;
  copy.ATTACH = CopyAttachments(batch, out, copy);
  // Every copy, the forwarded ones included, gets the message file.
  std::filesystem::path messageFile = batch.MessageFile(out.columns.id);
  std::error_code ec;
  if (std::filesystem::is_regular_file(messageFile, ec))
    copy.PATTERNMSGFILE = messageFile.string();
  const TLentLines lent(out.message, copy.Memo);
  copy.StoreMessage(batch);
}

void MarkSent(std::string& line) {
  if (ReplaceLineStatus(line, kStatusReady, kStatusSent)) return;
  std::size_t at = line.find(kReadyMark);
  if (at != std::string::npos) line.replace(at, kReadyMark.size(), kSentMark);
}

// Sets the marks of the delivered lines in the current record as it
// stands now (its lock held): lines that another writer changed meanwhile
// keep that writer's marks.  False, with nothing set, when no line is left
// to mark.
bool SetMarks(TStoreTable& table, const std::vector<std::string>& delivered) {
  std::vector<std::string> lines = table.MemoLines(col::msg::kToRec);
  std::vector<bool> taken(lines.size(), false);
  bool marked = false;
  for (const std::string& done : delivered) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (taken[i] || lines[i] != done) continue;
      taken[i] = true;
      marked = true;
      MarkSent(lines[i]);
      break;
    }
  }
  if (!marked) return false;
  bool waiting = false;
  for (const std::string& line : lines) waiting = waiting || Contains(line, kReadyMark);
  table.SetText(col::msg::kToRec, JoinMemoLinesCr(lines));
  if (!waiting) table.SetInteger(col::msg::kStatus, 0);
  return true;
}

// Writes the marks of the delivered lines into the current record under
// its lock.  False, with nothing written, when no line is left to mark.
bool WriteMarks(TStoreTable& table, const std::vector<std::string>& delivered) {
  table.LockCurrent();
  if (!SetMarks(table, delivered)) {
    table.ReleaseLocks();
    return false;
  }
  table.UnlockJournaled();
  return true;
}

// The lines of one record whose copies are in the batch, each with the
// identifier of the last record the batch held once its copy was made (0:
// none yet).
struct Delivered {
  long recNo = 0;
  long id = 0;
  std::vector<std::string> lines;
  std::vector<int> lastIds;
};

// Puts the copies of the record's waiting local lines into the batch; a
// line whose copy fails is logged and waits for the next pass.
Delivered DeliverRecord(const TStoreTable& table, TStoreBatch& batch) {
  Delivered delivered;
  delivered.recNo = table.RecNo();
  if (!Contains(table.Text(col::msg::kFlags), "1")) return delivered;
  const std::vector<std::string> lines = table.MemoLines(col::msg::kToRec);
  OutRecord out = ReadOutRecord(table);
  delivered.id = out.columns.id;
  for (const std::string& line : lines) {
    if (!Contains(line, kReadyMark) || !Contains(line, kLocalMark)) continue;
    TRecInfo rec;
    if (ParseRecLine(line, rec) != 0) continue;
    try {
      DeliverLine(batch, out, rec);
    } catch (const std::exception&) {
      // This line waits for the next pass; the others are delivered and
      // marked, so that the next pass does not store them twice and one
      // bad line does not hold up the rest.  What its copy wrote goes.
      LogCaught(kLogISP, "Local delivery to " + rec.Address);
      batch.DropUnrecorded();
      continue;
    }
    delivered.lines.push_back(line);
    delivered.lastIds.push_back(batch.LastPendingId());
  }
  return delivered;
}

// ---- the list of the lines a batch delivers --------------------------------

namespace fs = std::filesystem;

// One line per recipient line of the batch: the outgoing record's
// identifier, the identifier of the last copy stored by then, and the
// recipient line as it stood.
std::string DeliveryListText(const std::vector<Delivered>& group) {
  std::string text;
  for (const Delivered& record : group)
    for (std::size_t i = 0; i < record.lines.size(); ++i)
      text += std::to_string(record.id) + "\t" + std::to_string(record.lastIds[i]) + "\t" +
              record.lines[i] + "\n";
  return text;
}

struct ListedLine {
  long outId = 0;
  long lastId = 0;
  std::string line;
};

bool ParseNumber(std::string_view text, long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The lines of the list; a line that does not parse (cut short) is left
// out, and its recipient line is delivered again.
std::vector<ListedLine> ParseDeliveryList(std::string_view text) {
  std::vector<ListedLine> listed;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    ListedLine entry;
    if (second == std::string_view::npos || !ParseNumber(line.substr(0, first), entry.outId) ||
        !ParseNumber(line.substr(first + 1, second - first - 1), entry.lastId))
      continue;
    entry.line = std::string(line.substr(second + 1));
    listed.push_back(std::move(entry));
  }
  return listed;
}

bool SeekLive(TStoreTable& byId, long id) {
  return byId.Seek(std::to_string(id)) && !byId.IsDeleted();
}

// Whether the current record, a copy of outgoing record outId, has every
// file named for it; its message file only when the outgoing record still
// has one to give.
bool CopyIsWhole(const TStoreTable& copy, const std::string& dataPath, long outId) {
  const fs::path messageFile = MessageFilePath(dataPath, copy.Integer(col::msg::kId));
  std::error_code ec;
  for (const fs::path& file : OwnFilesOf(copy, dataPath)) {
    if (fs::exists(file, ec)) continue;
    if (file == messageFile && !fs::exists(MessageFilePath(dataPath, outId), ec)) continue;
    return false;
  }
  return true;
}

// A copy that lacks a file of its own is no copy: its record goes (made
// durable first), then what is left of its files, and its line is
// delivered again.  The record loses its direction as it goes, so that a
// list read again after a crash does not take it for a copy its owner
// deleted.  Raises EStoreError when the record cannot be locked.
void RemoveBrokenCopy(TStoreTable& copy, const std::string& dataPath) {
  const std::vector<fs::path> files = OwnFilesOf(copy, dataPath);
  const std::string id = std::to_string(copy.Integer(col::msg::kId));
  copy.LockCurrent();
  copy.SetText(col::msg::kInOut, "");
  copy.MarkDeleted();
  copy.FlushAndUnlock();
  for (const fs::path& file : files) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) WriteLog(kLogISP, "Could not delete " + file.string() + ": " + ec.message());
  }
  WriteLog(kLogISP, "Local delivery: copy " + id + " lacked a file of its own and was removed; its line is delivered again.");
}

// A pass that died while it wrote a batch's list left the list's working
// file beside it: no list is being written now, and it goes.
void RemoveListWorkingFiles(const std::string& dataPath) {
  const std::string prefix = fs::path(TemporaryFilePrefix(DeliveryListPath(dataPath).string())).filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dataPath, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
    if (removeError) WriteLog(kLogISP, "Could not delete " + it->path().string() + ": " + removeError.message());
  }
  if (ec) WriteLog(kLogISP, "Could not read the folder " + dataPath + ": " + ec.message());
}

}  // namespace

// A pass that died after its batch's copies were committed and before
// their lines were marked left the batch's list behind (put back by the
// commit journal's replay when need be), and so did a pass whose marks
// failed: every listed line whose copy is in the store whole (its record
// and its files), or was taken and deleted by its owner, is marked "Sent"
// now, so it is not delivered twice; a line whose copy is not there, or
// lacks a file, waits for the next delivery.
void FinishDeliveryList(const std::string& dataPath) {
  RemoveListWorkingFiles(dataPath);
  const fs::path path = DeliveryListPath(dataPath);
  const std::optional<std::string> text = ReadFileUpTo(path, kDeliveryListBytes);
  if (!text) {
    std::error_code ec;
    if (fs::exists(path, ec))
      throw EStoreError("The list of delivered lines " + path.string() + " cannot be read.");
    return;
  }
  TStoreTable table(dataPath, kMessagesTable);
  table.SelectTag(kTagMessageId);
  std::map<long, std::vector<std::string>> stored;
  for (ListedLine& listed : ParseDeliveryList(*text)) {
    if (listed.lastId != 0) {
      // A copy its owner has taken and deleted (its record marked deleted,
      // its files gone) was stored all the same.
      if (!table.Seek(std::to_string(listed.lastId)) || table.Text(col::msg::kInOut) != kInOutIn)
        continue;
      if (!table.IsDeleted() && !CopyIsWhole(table, dataPath, listed.outId)) {
        RemoveBrokenCopy(table, dataPath);
        continue;
      }
    }
    stored[listed.outId].push_back(std::move(listed.line));
  }
  std::size_t marked = 0;
  for (const auto& [outId, lines] : stored) {
    if (!SeekLive(table, outId) || table.Text(col::msg::kInOut) != kInOutOut) continue;
    if (WriteMarks(table, lines)) marked += lines.size();
  }
  if (marked != 0) {
    table.SyncJournal();
    WriteLog(kLogISP, "Local delivery: " + std::to_string(marked) +
                          " recipient line(s) whose copies were stored before the last pass ended marked \"Sent\".");
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw EStoreError("Could not delete " + path.string() + ": " + ec.message());
}

namespace {

// Marks the lines of the batch's records "Sent" through the commit
// journal, a group of records to an entry: every record is locked first
// (a writer locks its record before the table, never the other way
// round), then their marks are written.  A record that cannot be locked is logged and
// clears allMarked.  Returns the lines marked.
int WriteBatchMarks(TStoreTable& marks, const std::vector<Delivered>& group, bool& allMarked) {
  std::vector<const Delivered*> locked;
  for (const Delivered& record : group) {
    if (record.lines.empty()) continue;
    try {
      marks.Go(record.recNo);
      marks.LockCurrent();
      locked.push_back(&record);
    } catch (const std::exception&) {
      LogCaught(kLogISP, "Local delivery marks of record " + std::to_string(record.recNo));
      allMarked = false;
    }
  }
  int count = 0;
  for (std::size_t first = 0; first < locked.size(); first += kJournaledChangesPerEntry) {
    TJournalGroup changes(marks);
    const std::size_t end = std::min(locked.size(), first + kJournaledChangesPerEntry);
    for (std::size_t i = first; i < end; ++i) {
      marks.Go(locked[i]->recNo);
      if (SetMarks(marks, locked[i]->lines)) marks.WriteJournaled();
      count += static_cast<int>(locked[i]->lines.size());
    }
    changes.End();
  }
  marks.ReleaseLocks();
  return count;
}

// Makes the batch's copies durable, then marks their lines "Sent" and
// makes the marks durable, each with one sync of the table's commit
// journal.  A batch that cannot be made durable marks nothing: its lines
// come again at the next pass.  No mark is written before the journal
// holds the copies, so no crash leaves a line marked whose copy is lost;
// the batch's list goes into the journal ahead of the copies, so a crash
// before the marks are durable leaves it for the next pass to mark them.
// unfinished holds the lines of the pass's earlier batches that were not
// all marked: each later list keeps them, and a batch whose marks are not
// all written adds its own, so the list the pass leaves names them all.
int CommitGroup(TStoreBatch& batch, TStoreBatch::Taken copies, std::vector<Delivered>& group,
                std::string& unfinished) {
  int count = 0;
  TStoreTable* marks = nullptr;
  bool allMarked = false;
  const std::string listed = DeliveryListText(group);
  try {
    copies.ahead = {std::string(kDeliveryListFile), unfinished + listed};
    if (copies.ahead.bytes.empty()) copies.ahead = {};
    batch.CommitTaken(std::move(copies));
    allMarked = true;
    bool anyLines = false;
    for (const Delivered& record : group) anyLines = anyLines || !record.lines.empty();
    // The handle that journaled the copies: its journal cursor is current.
    if (anyLines) {
      marks = &batch.Messages();
      count = WriteBatchMarks(*marks, group, allMarked);
      marks->SyncJournal();
    }
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Local delivery of " + std::to_string(group.size()) + " outgoing record(s)");
    if (marks != nullptr) marks->ReleaseLocks();
    count = 0;
    allMarked = false;
  }
  group.clear();
  // With a mark missing the list stays for the next pass to finish.
  if (!allMarked) unfinished += listed;
  if (!unfinished.empty()) return count;
  std::error_code ec;
  fs::remove(DeliveryListPath(batch.dataPath()), ec);
  if (ec) WriteLog(kLogISP, "Could not delete " + DeliveryListPath(batch.dataPath()).string() + ": " + ec.message());
  return count;
}

// The batches of a pass, each committed (and its lines marked) while the
// next one is gathered: one in flight at a time, so the batches reach the
// journal in order.  A batch ended by its bytes is committed before the
// pass goes on, so that no more than one batch of large texts is held.
class TBatchCommits {
 public:
  explicit TBatchCommits(TStoreBatch& batch) : batch_(batch) {}
  ~TBatchCommits() {
    try {
      Finish();
    } catch (const std::exception&) {
      LogCaught(kLogISP, "Local delivery of a batch");
    }
  }

  // Hands the batch's copies and their records' lines over for commit.
  void Start(std::vector<Delivered>& group, bool wait) {
    Finish();
    TStoreBatch::Taken copies = batch_.TakePending();
    if (wait) {
      delivered_ += CommitGroup(batch_, std::move(copies), group, unfinished_);
      return;
    }
    inFlight_ = std::async(std::launch::async,
                           [this, copies = std::move(copies), lines = std::move(group)]() mutable {
                             return CommitGroup(batch_, std::move(copies), lines, unfinished_);
                           });
    group.clear();
  }

  // Waits for the batch in flight; the lines delivered so far.
  int Finish() {
    if (inFlight_.valid()) delivered_ += inFlight_.get();
    return delivered_;
  }

 private:
  TStoreBatch& batch_;
  std::future<int> inFlight_;
  int delivered_ = 0;
  // The listed lines of the batches whose marks were not all written
  // (used by one batch's commit at a time).
  std::string unfinished_;
};

}  // namespace

std::filesystem::path DeliveryListPath(const std::string& dataPath) {
  return std::filesystem::path(dataPath) / kDeliveryListFile;
}

int LocalDeliveryPass(const std::function<bool()>& stopRequested) {
  const std::string dataPath = GetDataPath();
  FinishDeliveryList(dataPath);
  TStoreTable table(dataPath, kMessagesTable);
  table.Query(LocalDeliveryQuery());
  TStoreBatch batch(dataPath, kDeliveryBatchCopies, TStoreBatch::Commits::Journaled);
  std::vector<Delivered> group;
  TBatchCommits commits(batch);
  for (bool on = table.First(); on; on = table.Next()) {
    if (stopRequested && stopRequested()) break;
    try {
      group.push_back(DeliverRecord(table, batch));
    } catch (const std::exception&) {
      // The lines not marked "Sent" come again next pass.
      LogCaught(kLogISP, "Local delivery of an outgoing record");
    }
    if (batch.PendingBytes() >= kDeliveryBatchBytes)
      commits.Start(group, true);
    else if (batch.Pending() >= kDeliveryBatchCopies)
      commits.Start(group, false);
  }
  commits.Start(group, true);
  const int delivered = commits.Finish();
  // The texts of large messages leave the heap in pieces that the
  // allocator would keep for the process; they go back to the system.
  ::malloc_trim(0);
  return delivered;
}

}  // namespace qp
