// The remembered unique ids of stored messages, one small file per remote
// mailbox.
#include "server/poller/CollectedUids.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Exception.h"
#include "platform/AtomicFile.h"
#include "store/StoreBatch.h"
#include "store/StoreColumns.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "PolledUids";

// login@host as a file name: letters, digits, ".", "-", "_" and "@" stand,
// every other byte is written %XX, so that no two mailboxes share a file.
std::string FileNameOf(const std::string& login, const std::string& host) {
  static const char* kHex = "0123456789ABCDEF";
  std::string name;
  for (const unsigned char c : login + "@" + host) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@') {
      name.push_back(static_cast<char>(c));
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return name + ".uid";
}

}  // namespace

TCollectedUids::TCollectedUids(const std::string& dataPath, const std::string& login, const std::string& host)
    : file_((fs::path(dataPath) / kFolder / FileNameOf(login, host)).string()) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (fs::exists(file_)) throw Exception("Error reading file " + file_);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its line end is one that a crash cut short.
    if (in.eof()) break;
    std::istringstream words(line);
    std::string uid;
    int recordId = 0;
    if (words >> uid >> recordId) entries_[uid] = recordId;
  }
  if (in.bad()) throw Exception("Error reading file " + file_);
}

bool TCollectedUids::Remembered(const std::string& uid, int& recordId) const {
  const auto found = entries_.find(uid);
  if (found == entries_.end()) return false;
  recordId = found->second;
  return true;
}

void TCollectedUids::Remember(const std::string& uid, int recordId, TStoreBatch& batch) {
  entries_[uid] = recordId;
  // One line added: a poll that stores many messages writes each once.
  try {
    fs::create_directories(fs::path(file_).parent_path());
  } catch (const std::exception& e) {
    throw Exception("Error writing file " + file_ + ": " + e.what());
  }
  std::ofstream out(file_, std::ios::binary | std::ios::app);
  out << uid << ' ' << recordId << '\n';
  out.close();
  if (!out) throw Exception("Error writing file " + file_);
  batch.FileWritten();
}

void TCollectedUids::Forget(const std::set<std::string>& uids) {
  bool changed = false;
  for (const std::string& uid : uids) changed = entries_.erase(uid) > 0 || changed;
  if (changed) Save();
}

void TCollectedUids::KeepOnly(const std::set<std::string>& uids) {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& entry) { return !uids.contains(entry.first); });
  if (entries_.size() != before) Save();
}

bool TCollectedUids::RecordStored(const std::string& dataPath, int recordId) {
  if (recordId == 0) return true;
  TStoreTable messages(dataPath, kMessagesTable);
  messages.SelectTag(kTagMessageId);
  return messages.Seek(std::to_string(recordId));
}

void TCollectedUids::Save() const {
  std::string text;
  for (const auto& [uid, recordId] : entries_) text += uid + " " + std::to_string(recordId) + "\n";
  try {
    fs::create_directories(fs::path(file_).parent_path());
    ReplaceFileUnsynced(file_, text);
  } catch (const std::exception& e) {
    throw Exception("Error writing file " + file_ + ": " + e.what());
  }
}

}  // namespace qp
