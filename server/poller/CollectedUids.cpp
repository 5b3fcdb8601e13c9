// The remembered unique ids of stored messages, one small file per remote
// mailbox.
#include "server/poller/CollectedUids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/GeneralRoutines.h"
#include "platform/FullDisk.h"
#include "platform/UniqueFd.h"
#include "store/StoreBatch.h"
#include "store/StoreColumns.h"
#include "store/StoreTable.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "PolledUids";
constexpr const char* kHex = "0123456789ABCDEF";
constexpr const char* kStoredMark = "stored";

void PutEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// login@host as a file name: letters, digits, ".", "-", "_" and "@" stand,
// every other byte is written %XX, so that no two mailboxes share a file.
std::string FileNameOf(const std::string& login, const std::string& host) {
  std::string name;
  for (const unsigned char c : login + "@" + host) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@')
      name.push_back(static_cast<char>(c));
    else
      PutEscaped(name, c);
  }
  return name + ".uid";
}

// A unique id as one word of a line: blanks, controls, bytes above 126 and
// "%" written %XX.
std::string UidWord(const std::string& uid) {
  std::string word;
  for (const unsigned char c : uid) {
    if (c > ' ' && c < 127 && c != '%')
      word.push_back(static_cast<char>(c));
    else
      PutEscaped(word, c);
  }
  return word;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UidOfWord(const std::string& word) {
  std::string uid;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const int high = word[i] == '%' && i + 2 < word.size() ? HexDigit(word[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(word[i + 2]) : -1;
    if (low < 0) {
      uid.push_back(word[i]);
      continue;
    }
    uid.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return uid;
}

std::string LineOf(const std::string& uid, const TCollectedUids::TEntry& entry) {
  std::string line = UidWord(uid) + " " + std::to_string(entry.size) + " " + std::to_string(entry.recordId);
  if (entry.stored) line += std::string(" ") + kStoredMark;
  return line + "\n";
}

// One line of the file; false when it is none of the forms written.
bool ParseLine(const std::string& line, std::string& uid, TCollectedUids::TEntry& entry) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  entry = {};
  if (words.size() == 2) {
    // An older memory's line, without the size: it proves nothing.
    uid = words[0];
    return TryStrToInt(words[1], entry.recordId);
  }
  if (words.size() < 3 || words.size() > 4) return false;
  if (words.size() == 4 && words[3] != kStoredMark) return false;
  uid = UidOfWord(words[0]);
  entry.stored = words.size() == 4;
  try {
    std::size_t used = 0;
    entry.size = std::stoll(words[1], &used);
    if (used != words[1].size()) return false;
  } catch (const std::exception&) {
    return false;  // not a line this memory wrote: passed over
  }
  return TryStrToInt(words[2], entry.recordId);
}

}  // namespace

TCollectedUids::TCollectedUids(const std::string& dataPath, const std::string& login, const std::string& host)
    : file_((fs::path(dataPath) / kFolder / FileNameOf(login, host)).string()) {
  const fs::path file(file_);
  // A name the file system cannot hold is refused before anything is asked
  // of it (a missing folder would hide the fault until the first write).
  const long nameMax = ::pathconf(dataPath.c_str(), _PC_NAME_MAX);
  if (file.filename().string().size() > static_cast<std::size_t>(nameMax > 0 ? nameMax : 255))
    throw ECollectedUidsError("Error writing file " + file_ + ": " + std::strerror(ENAMETOOLONG));
  std::error_code ec;
  const fs::file_status folder = fs::status(file.parent_path(), ec);
  if (fs::exists(folder) && !fs::is_directory(folder))
    throw ECollectedUidsError("Error writing file " + file_ + ": " + kFolder + " is not a folder");
  const fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return;
  if (ec) throw ECollectedUidsError("Error reading file " + file_ + ": " + ec.message());
  if (!fs::is_regular_file(status)) throw ECollectedUidsError("Error reading file " + file_ + ": not a file");
  if (!std::ifstream(file_, std::ios::binary)) throw ECollectedUidsError("Error reading file " + file_);
}

template <typename F>
void TCollectedUids::ForEachLine(F each) const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (!fs::exists(file_)) return;
    throw ECollectedUidsError("Error reading file " + file_);
  }
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its line end is one that a crash cut short.
    if (in.eof()) break;
    std::string uid;
    TEntry entry;
    if (ParseLine(line, uid, entry)) each(uid, entry);
  }
  if (in.bad()) throw ECollectedUidsError("Error reading file " + file_);
}

void TCollectedUids::Load(const TWanted& wanted) {
  entries_.clear();
  ForEachLine([&](const std::string& uid, const TEntry& entry) {
    if (wanted(uid)) entries_[uid] = entry;
  });
}

const TCollectedUids::TEntry* TCollectedUids::Find(const std::string& uid) const {
  const auto found = entries_.find(uid);
  return found == entries_.end() ? nullptr : &found->second;
}

void TCollectedUids::Append(const std::string& line) {
  // One line added: a poll that stores many messages writes each once.
  std::error_code ec;
  fs::create_directories(fs::path(file_).parent_path(), ec);
  if (ec) throw ECollectedUidsError("Error writing file " + file_ + ": " + ec.message());
  platform::UniqueFd out(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  int error = out.valid() ? platform::DiskWriteAll(out.get(), line) : errno;
  if (error == 0) error = out.close();
  if (error != 0) throw ECollectedUidsError("Error writing file " + file_ + ": " + std::strerror(error));
}

void TCollectedUids::Remember(const std::string& uid, long long size, int recordId, TStoreBatch& batch) {
  const TEntry entry{size, recordId, false};
  entries_[uid] = entry;
  Append(LineOf(uid, entry));
  batch.FileWritten();
}

void TCollectedUids::MarkStored(const std::string& uid) {
  const auto found = entries_.find(uid);
  if (found == entries_.end() || found->second.stored) return;
  found->second.stored = true;
  Append(LineOf(uid, found->second));
}

void TCollectedUids::Forget(const std::set<std::string>& uids) {
  KeepOnly([&](const std::string& uid) { return !uids.contains(uid); });
}

void TCollectedUids::KeepOnly(const TWanted& kept) {
  std::erase_if(entries_, [&](const auto& entry) { return !kept(entry.first); });
  // The lines kept are copied one by one to a new file that then takes
  // the old one's place, unless none goes.
  const std::string fresh = file_ + ".new";
  bool dropped = false;
  try {
    if (!fs::exists(file_)) return;
    platform::UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) throw ECollectedUidsError("Error creating file " + fresh + ": " + std::strerror(errno));
    int error = 0;
    ForEachLine([&](const std::string& uid, const TEntry& entry) {
      if (!kept(uid))
        dropped = true;
      else if (error == 0)
        error = platform::DiskWriteAll(out.get(), LineOf(uid, entry));
    });
    if (error == 0) error = out.close();
    if (!dropped) {
      fs::remove(fresh);
      return;
    }
    if (error != 0) throw ECollectedUidsError("Error writing file " + fresh + ": " + std::strerror(error));
    if (platform::DiskRename(fresh.c_str(), file_.c_str()) != 0)
      throw ECollectedUidsError("Error renaming file " + fresh + ": " + std::strerror(errno));
  } catch (const ECollectedUidsError&) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw;
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw ECollectedUidsError("Error writing file " + file_ + ": " + e.what());
  }
}

bool TCollectedUids::RecordStored(const std::string& dataPath, int recordId) {
  if (recordId == 0) return true;
  TStoreTable messages(dataPath, kMessagesTable);
  messages.SelectTag(kTagMessageId);
  return messages.Seek(std::to_string(recordId));
}

}  // namespace qp
