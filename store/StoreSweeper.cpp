// The start-up sweep of the message store.
#include "store/StoreSweeper.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "store/RecLines.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {

namespace fs = std::filesystem;

namespace {

// The identifier text of a file name: the message file's whole name, the
// attachment file's name before its first ".".  Empty when it is no
// identifier at all.
std::string IdentifierOf(std::string_view text) {
  if (!IsIdentifierText(text)) return {};
  return std::to_string(std::stoll(std::string(text)));
}

std::string AttachmentIdText(const std::string& storedName) {
  return storedName.substr(0, storedName.find('.'));
}

bool IsKeptAttachment(const std::string& name) {
  return AsciiIEquals(name, kKeptAttachFile);
}

// A plain file name: nothing that reaches out of its folder.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

bool RecordExists(TStoreTable& byId, const std::string& idText) {
  std::string key = IdentifierOf(idText);
  return !key.empty() && byId.Seek(key);
}

void RemoveFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a file that cannot be deleted stays
  if (ec) WriteLog(kLogISP, "Could not delete " + path.string() + ": " + ec.message());
}

// Only the files directly in folder are checked; subfolders and their
// files are never touched.
template <typename Keep>
void SweepFolder(const fs::path& folder, Keep keep) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (!keep(it->path().filename().string())) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) RemoveFile(path);
}

void SweepOrphanFiles(const std::string& dataPath) {
  TStoreTable byId(dataPath, kMessagesTable);
  byId.SelectTag(kTagMessageId);
  SweepFolder(SpoolDirectory(dataPath),
              [&](const std::string& name) { return RecordExists(byId, name); });
  SweepFolder(AttachDirectory(dataPath), [&](const std::string& name) {
    return IsKeptAttachment(name) || RecordExists(byId, AttachmentIdText(name));
  });
}

void SweepFinishedRecords(const std::string& dataPath) {
  std::vector<fs::path> files;
  {
    TStoreTable table(dataPath, kMessagesTable);
    table.Query(SweeperQuery());
    for (bool on = table.First(); on; on = table.Next()) {
      const long id = table.Integer(col::msg::kId);
      const std::string ownId = std::to_string(id);
      for (const std::string& line : table.MemoLines(col::msg::kAttach)) {
        TAttInfo info;
        if (ParseAttachLine(line, info) != 0) continue;
        if (IsKeptAttachment(info.StoredName) || !IsPlainName(info.StoredName)) continue;
        // A file named for another record belongs to that record; if it
        // has none, the orphan walk of the next start removes it.
        if (IdentifierOf(AttachmentIdText(info.StoredName)) != ownId) continue;
        files.push_back(AttachmentFilePath(dataPath, info.StoredName));
      }
      files.push_back(MessageFilePath(dataPath, id));
      table.LockCurrent();
      table.MarkDeleted();
      table.Unlock();
    }
    // The marks are on disk before any file goes.
    table.Flush();
  }
  for (const fs::path& path : files) RemoveFile(path);
}

void PackMessages(const std::string& dataPath) {
  TStoreTable table(dataPath, kMessagesTable, TStoreTable::Access::Exclusive);
  table.Pack();
}

}  // namespace

void SweepStore() {
  if (settings().Sweeper == 0) return;
  WriteLog(kLogISP, "Starting to verify Message Store Integrity...");
  const std::string dataPath = GetDataPath();
  SweepOrphanFiles(dataPath);
  SweepFinishedRecords(dataPath);
  PackMessages(dataPath);
  WriteLog(kLogISP, "Message Store Integrity has been verified.");
}

TSweeper::TSweeper() : thread_([this] { Execute(); }) {}

TSweeper::~TSweeper() { WaitFor(); }

void TSweeper::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TSweeper::Execute() {
  try {
    SweepStore();
    succeeded_ = true;
  } catch (const std::exception& e) {
    WriteLog(kLogISP, std::string("Message Store Integrity could not be verified: ") + e.what());
  }
}

void RunStoreSweeper() {
  TSweeper sweeper;
  sweeper.WaitFor();
}

}  // namespace qp
