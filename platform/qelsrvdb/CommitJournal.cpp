// The commit journal: appends made durable by one sync of one file.
//
// A journaled append writes its record, memo blocks and header values to
// the table and memo files as any append does, but leaves them to the
// page cache; the exact bytes written, with the files the caller asks to
// keep beside them (a spool file), go into one entry of the commit region
// of the journal file, under one checksum.  One fdatasync of the journal
// then makes the append durable: the region is written once with zeros
// and only ever overwritten in place, so the sync carries data only.
//
// Entries belong to a generation named in the region's header.  A
// checkpoint makes every entry's writes durable where they belong (the
// kept files and their folders, then memo and table) and then starts a
// new generation, which voids the entries.  It runs under the exclusive
// table lock before any other change of the table by any handle, so a
// replay can never put back an image over a later change; when the journal
// grows past a bound; when the journaling handle closes; and with every
// full sync of the table.  A handle that opens the table alone (its users
// died or the machine stopped) replays the entries whose checksums hold,
// in order, and checkpoints: a torn last entry is one whose append was
// never acknowledged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "platform/CrashPoint.h"
#include "platform/FullDisk.h"
#include "platform/qelsrvdb/EngineTypes.h"
#include "platform/qelsrvdb/TableFormat.h"

namespace qp::platform::qelsrvdb {
namespace {

// The region lies beyond the slot of the in-place image (whose record
// length is at most 65535 bytes).
constexpr off_t kRegionStart = off_t{1} << 17;
constexpr off_t kRegionSize = off_t{8} << 20;
// Past this much of the region a commit checkpoints.
constexpr off_t kCheckpointBound = off_t{4} << 20;

constexpr uint32_t kRegionMagic = 0x484A4351;  // "QCJH"
constexpr uint32_t kEntryMagic = 0x454A4351;   // "QCJE"
constexpr size_t kRegionHeader = 40;
constexpr size_t kEntryHeader = 40;
constexpr off_t kFirstEntry = kRegionStart + 64;

// A checkpoint with more kept files than this syncs the file system.
constexpr size_t kFilesSyncedOneByOne = 8;

constexpr unsigned char kOpData = 'D';
constexpr unsigned char kOpMemo = 'M';
constexpr unsigned char kOpFile = 'F';

uint64_t checksum(const void* data, size_t size, uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  for (; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  h ^= h >> 29;
  return h * 0x94D049BB133111EBull;
}

// The region's header: its generation, the table's record count and memo
// next-free block when the generation began (the table was durable as it
// was then) and the table's stamp (a table made anew or packed has
// another, and the entries are not its own).
struct RegionHeader {
  uint64_t generation = 0;
  uint32_t baseCount = 0;
  uint32_t baseMemoNext = 0;
  uint64_t stamp = 0;
};

uint64_t tableStamp(DATA4* d) {
  uint32_t count = 0;
  uint64_t stamp = 0;
  return readTableHeader(d, &count, &stamp) ? stamp : 0;
}

// The region's header when it is whole; its entries are the table's own
// only when the stamps agree (checked where it matters: sameTable).
bool readRegionHeader(DATA4* d, RegionHeader* out) {
  unsigned char h[kRegionHeader];
  if (readUpTo(d->journalFd.get(), h, sizeof h, kRegionStart) != static_cast<ssize_t>(sizeof h)) return false;
  if (getLe32(h) != kRegionMagic || checksum(h, 32, 0) != getLe64(h + 32)) return false;
  out->generation = getLe64(h + 8);
  out->baseCount = getLe32(h + 16);
  out->baseMemoNext = getLe32(h + 20);
  out->stamp = getLe64(h + 24);
  return true;
}

// The region's header when it is whole and belongs to this table.
bool readRegion(DATA4* d, RegionHeader* out) {
  return readRegionHeader(d, out) && out->stamp == tableStamp(d);
}

bool writeRegion(DATA4* d, const RegionHeader& region) {
  unsigned char h[kRegionHeader] = {};
  putLe32(h, kRegionMagic);
  putLe64(h + 8, region.generation);
  putLe32(h + 16, region.baseCount);
  putLe32(h + 20, region.baseMemoNext);
  putLe64(h + 24, region.stamp);
  putLe64(h + 32, checksum(h, 32, 0));
  return writeAt(d->journalFd.get(), h, sizeof h, kRegionStart) && syncData(d->journalFd.get());
}

struct Entry {
  off_t end = 0;
  uint32_t postCount = 0;
  uint32_t postMemoNext = 0;
  std::string payload;
};

// The entry of generation at off; false when there is none whole.
bool readEntry(DATA4* d, off_t off, uint64_t generation, Entry* out) {
  unsigned char h[kEntryHeader];
  if (off + static_cast<off_t>(kEntryHeader) > kRegionStart + kRegionSize) return false;
  if (readUpTo(d->journalFd.get(), h, sizeof h, off) != static_cast<ssize_t>(sizeof h)) return false;
  if (getLe32(h) != kEntryMagic || getLe64(h + 8) != generation || checksum(h, 32, generation) != getLe64(h + 32))
    return false;
  const uint32_t len = getLe32(h + 4);
  const off_t end = off + static_cast<off_t>(kEntryHeader) + len;
  if (end > kRegionStart + kRegionSize) return false;
  out->payload.resize(len);
  if (!readAt(d->journalFd.get(), out->payload.data(), len, off + static_cast<off_t>(kEntryHeader))) return false;
  if (checksum(out->payload.data(), len, generation) != getLe64(h + 24)) return false;
  out->end = end;
  out->postCount = getLe32(h + 16);
  out->postMemoNext = getLe32(h + 20);
  return true;
}

// One write of an entry's payload.
struct Op {
  unsigned char kind = 0;
  uint64_t offset = 0;  // in the table or memo file
  std::string path;     // of a kept file, relative to the table's folder
  std::string_view bytes;
};

// Splits a payload into its writes; false when it does not parse (which
// its checksum makes a fault of this code, not of the disk).
bool parseOps(const std::string& payload, std::vector<Op>* ops) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  size_t at = 0;
  const size_t size = payload.size();
  while (at < size) {
    Op op;
    op.kind = p[at++];
    if (op.kind == kOpFile) {
      if (at + 2 > size) return false;
      const size_t n = getLe16(p + at);
      at += 2;
      if (at + n > size) return false;
      op.path.assign(payload, at, n);
      at += n;
    } else if (op.kind == kOpData || op.kind == kOpMemo) {
      if (at + 8 > size) return false;
      op.offset = getLe64(p + at);
      at += 8;
    } else {
      return false;
    }
    if (at + 4 > size) return false;
    const size_t len = getLe32(p + at);
    at += 4;
    if (at + len > size) return false;
    op.bytes = std::string_view(payload).substr(at, len);
    at += len;
    ops->push_back(std::move(op));
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string keptPath(DATA4* d, const std::string& relative) { return folderOf(d->path) + "/" + relative; }

bool syncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && DiskFsync(fd.get()) == 0;
}

// Makes a kept file durable where it is; one removed since is no longer
// wanted (its record was handled, under a checkpoint of its own).
bool syncKeptFile(const std::string& path, std::set<std::string>* folders) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT;
  if (DiskFsync(fd.get()) != 0) return false;
  folders->insert(folderOf(path));
  return true;
}

// Puts a kept file back as the entry holds it, as a file of its own: the
// name may be one of several of a file (a copy sharing another file's
// bytes), and a write through it would reach the others.
bool restoreKeptFile(const std::string& path, std::string_view bytes, std::set<std::string>* folders) {
  // Its folder was made before the file; a power cut may have lost it too.
  const std::string folder = folderOf(path);
  if (::mkdir(folder.c_str(), 0700) == 0) folders->insert(folderOf(folder));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || !writeAt(fd.get(), bytes.data(), bytes.size(), 0) || DiskFsync(fd.get()) != 0) return false;
  folders->insert(folderOf(path));
  return true;
}

// The entries of the current generation, in order; sets the handle's
// cursor after the last.
bool readEntries(DATA4* d, std::vector<Entry>* entries) {
  RegionHeader region;
  if (!readRegion(d, &region)) {
    d->journalCursor = {};
    return true;
  }
  d->journalCursor.postCount = region.baseCount;
  d->journalCursor.postMemoNext = region.baseMemoNext;
  off_t off = kFirstEntry;
  Entry e;
  while (readEntry(d, off, region.generation, &e)) {
    off = e.end;
    entries->push_back(std::move(e));
    e = Entry();
  }
  if (!entries->empty()) {
    d->journalCursor.postCount = entries->back().postCount;
    d->journalCursor.postMemoNext = entries->back().postMemoNext;
  }
  d->journalCursor.generation = region.generation;
  d->journalCursor.end = off;
  d->journalCursor.entries = entries->size();
  return true;
}

uint32_t memoNextFree(DATA4* d) {
  unsigned char h[4];
  if (!d->memoFd.valid() || !readAt(d->memoFd.get(), h, 4, 0)) return 0;
  return getBe32(h);
}

// The record count as the table's header holds it (0 when unreadable).
uint32_t headerRecordCount(DATA4* d) {
  unsigned char h[8];
  return readAt(d->dataFd.get(), h, sizeof h, 0) ? getLe32(h + 4) : 0;
}

// A fresh generation: the region exists whole (written once with zeros,
// so its later overwrites change no file size) and holds no entry.
bool resetRegion(DATA4* d, uint64_t generation) {
  const off_t size = fileSize(d->journalFd.get());
  if (size < kRegionStart + kRegionSize) {
    const std::string zeros(1 << 20, '\0');
    bool written = size >= 0;
    for (off_t at = kRegionStart; written && at < kRegionStart + kRegionSize; at += static_cast<off_t>(zeros.size()))
      written = writeAt(d->journalFd.get(), zeros.data(), zeros.size(), at);
    if (!written || DiskFsync(d->journalFd.get()) != 0) {
      // A region the disk has no room for (a full disk) is given back
      // whole: the part written would keep the room and serve nothing.
      if (size >= 0 && DiskFtruncate(d->journalFd.get(), size) == 0) DiskFsync(d->journalFd.get());
      return false;
    }
    syncDirOf(d->journalPath);
  }
  RegionHeader region{generation, headerRecordCount(d), memoNextFree(d), tableStamp(d)};
  if (!writeRegion(d, region)) return false;
  d->journalCursor = {};
  d->journalCursor.generation = generation;
  d->journalCursor.end = kFirstEntry;
  d->journalCursor.postCount = region.baseCount;
  d->journalCursor.postMemoNext = region.baseMemoNext;
  return true;
}

uint64_t nextGeneration(DATA4* d) {
  RegionHeader region;
  if (readRegionHeader(d, &region)) return region.generation + 1;
  // No region yet, or an unreadable one: a generation no stale entry can
  // carry.
  std::random_device random;
  return (static_cast<uint64_t>(random()) << 32 | random()) | 1;
}

// The kept files the operations of an entry name, added to kept.
bool addKeptFiles(DATA4* d, const Entry& e, std::vector<std::string>* kept) {
  std::vector<Op> ops;
  if (!parseOps(e.payload, &ops)) return false;
  for (const Op& op : ops)
    if (op.kind == kOpFile) kept->push_back(keptPath(d, op.path));
  return true;
}

// The kept files of the current generation's entries as far as a
// checkpoint needs them: past kFilesSyncedOneByOne the file system is
// synced whole, and the rest of the entries need not be read.
bool keptFilesToSync(DATA4* d, std::vector<std::string>* kept) {
  RegionHeader region;
  if (!readRegion(d, &region)) return true;
  off_t off = kFirstEntry;
  Entry e;
  while (kept->size() <= kFilesSyncedOneByOne && readEntry(d, off, region.generation, &e)) {
    if (!addKeptFiles(d, e, kept)) return false;
    off = e.end;
  }
  return true;
}

// Makes durable every write the current generation's entries stand for,
// with the kept files given (those of the entries, as keptFilesToSync
// finds them, and any others), then voids the entries.
int checkpointKept(DATA4* d, std::vector<std::string> kept) {
  if (kept.size() > kFilesSyncedOneByOne) {
    // One sync of the file system writes them all (and the folders, memo
    // and table) with one commit of its journal, where a sync of each file
    // would commit once per file.
    UniqueFd folder(::open(folderOf(d->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || DiskSyncfs(folder.get()) != 0) return e4write;
    PassCrashPoint("checkpoint-files");
    PassCrashPoint("checkpoint-folders");
  } else {
    std::set<std::string> folders;
    bool ok = true;
    for (const std::string& path : kept) ok = syncKeptFile(path, &folders) && ok;
    if (!ok) return e4write;
    PassCrashPoint("checkpoint-files");
    for (const std::string& folder : folders)
      if (!syncFolder(folder)) return e4write;
    PassCrashPoint("checkpoint-folders");
  }
  if (d->memoFd.valid() && !syncData(d->memoFd.get())) return e4write;
  if (!syncData(d->dataFd.get())) return e4write;
  d->wroteMemo = d->wroteData = false;
  PassCrashPoint("checkpoint-tables");
  if (!resetRegion(d, nextGeneration(d))) return e4write;
  PassCrashPoint("checkpoint-reset");
  d->journalDirty = false;
  return 0;
}

// A checkpoint of the current generation with the kept files of fileOps
// (the file operations of an entry that was not written, in pieces).
int checkpointWith(DATA4* d, const std::vector<std::string>& fileOps) {
  std::vector<std::string> kept;
  for (const std::string& piece : fileOps) {
    Entry extra;
    extra.payload = piece;
    if (!addKeptFiles(d, extra, &kept)) return e4read;
  }
  if (!keptFilesToSync(d, &kept)) return e4read;
  return checkpointKept(d, std::move(kept));
}

void putOpLength(std::string* payload, uint32_t v) {
  unsigned char b[4];
  putLe32(b, v);
  payload->append(reinterpret_cast<char*>(b), 4);
}

// The operations of an entry for the table and memo writes.
void appendWriteOps(const std::vector<CapturedWrite>& writes, std::string* payload) {
  for (const CapturedWrite& w : writes) {
    payload->push_back(static_cast<char>(w.memo ? kOpMemo : kOpData));
    unsigned char b[8];
    putLe64(b, static_cast<uint64_t>(w.offset));
    payload->append(reinterpret_cast<char*>(b), 8);
    putOpLength(payload, static_cast<uint32_t>(w.bytes.size()));
    *payload += w.bytes;
  }
}

// The operations of an entry for the kept files.
void appendFileOps(const std::vector<SideFile>& files, std::string* payload) {
  for (const SideFile& f : files) {
    payload->push_back(static_cast<char>(kOpFile));
    unsigned char b[2];
    putLe16(b, static_cast<uint16_t>(f.path.size()));
    payload->append(reinterpret_cast<char*>(b), 2);
    *payload += f.path;
    putOpLength(payload, static_cast<uint32_t>(f.bytes.size()));
    payload->append(f.bytes.data(), f.bytes.size());
  }
}

// Writes the entry of the writes and the file operations laid out in
// fileOps (pieces, in order) at the cursor; false when the region has no
// room for it.  The entry is laid out once, in one buffer.
bool writeEntry(DATA4* d, const std::vector<CapturedWrite>& writes, const std::vector<std::string>& fileOps) {
  size_t payloadSize = 0;
  for (const CapturedWrite& w : writes) payloadSize += 1 + 8 + 4 + w.bytes.size();
  for (const std::string& piece : fileOps) payloadSize += piece.size();
  JournalCursor& c = d->journalCursor;
  if (c.end + static_cast<off_t>(kEntryHeader + payloadSize) > kRegionStart + kRegionSize) return false;
  // The headers after the append, as its own writes of them left them.
  uint32_t postCount = c.postCount;
  uint32_t postMemoNext = c.postMemoNext;
  for (const CapturedWrite& w : writes) {
    const auto* b = reinterpret_cast<const unsigned char*>(w.bytes.data());
    if (w.offset != 0) continue;
    if (!w.memo && w.bytes.size() >= 8) postCount = getLe32(b + 4);
    if (w.memo && w.bytes.size() >= 4) postMemoNext = getBe32(b);
  }
  std::string entry(kEntryHeader, '\0');
  entry.reserve(kEntryHeader + payloadSize);
  appendWriteOps(writes, &entry);
  for (const std::string& piece : fileOps) entry += piece;
  const char* payload = entry.data() + kEntryHeader;
  auto* h = reinterpret_cast<unsigned char*>(entry.data());
  putLe32(h, kEntryMagic);
  putLe32(h + 4, static_cast<uint32_t>(payloadSize));
  putLe64(h + 8, c.generation);
  putLe32(h + 16, postCount);
  putLe32(h + 20, postMemoNext);
  putLe64(h + 24, checksum(payload, payloadSize, c.generation));
  putLe64(h + 32, checksum(h, 32, c.generation));
  if (!writeAt(d->journalFd.get(), entry.data(), entry.size(), c.end)) return false;
  c.end += static_cast<off_t>(entry.size());
  c.postCount = postCount;
  c.postMemoNext = postMemoNext;
  ++c.entries;
  return true;
}

// Under the exclusive lock: the cursor is at the end of the current
// generation's entries, and the table is as the last of them (or the
// generation's start) left it.  A table changed since by a handle that
// does not journal (an append, a memo written) is made durable first by a
// checkpoint: an entry must not make a replay depend on writes that were
// never synced.
int prepareJournal(DATA4* d) {
  JournalCursor& c = d->journalCursor;
  RegionHeader region;
  // A region this handle wrote or read is the table's own (the stamp
  // changes only under an exclusive open); another is checked.
  const bool known = readRegionHeader(d, &region) && region.generation == c.generation && c.end != 0;
  if (!known && !readRegion(d, &region)) return checkpointWith(d, {});
  Entry probe;
  std::vector<Entry> entries;
  if (region.generation != c.generation || c.end == 0 || readEntry(d, c.end, c.generation, &probe))
    readEntries(d, &entries);
  if (c.postCount == headerRecordCount(d) && c.postMemoNext == memoNextFree(d)) return 0;
  return checkpointWith(d, {});
}

}  // namespace

bool commitJournalPending(DATA4* d) {
  if (!d->journalFd.valid()) return false;
  RegionHeader region;
  if (!readRegionHeader(d, &region)) return false;
  unsigned char h[kEntryHeader];
  if (readUpTo(d->journalFd.get(), h, sizeof h, kFirstEntry) != static_cast<ssize_t>(sizeof h)) return false;
  // A torn first entry counts: voiding it costs a checkpoint, nothing more.
  return getLe32(h) == kEntryMagic && getLe64(h + 8) == region.generation &&
         checksum(h, 32, region.generation) == getLe64(h + 32) && region.stamp == tableStamp(d);
}

int checkpointLocked(DATA4* d) {
  if (!commitJournalPending(d)) return 0;
  return checkpointWith(d, {});
}

namespace {

bool validSideFiles(const std::vector<SideFile>& files) {
  for (const SideFile& f : files)
    if (f.path.empty() || f.path[0] == '/' || f.path.find("..") != std::string::npos || f.path.size() > 0xFFFF)
      return false;
  return true;
}

// Puts the writes and the file operations laid out in fileOps into one
// entry, under the exclusive lock; when the region has no room left (or
// the entry is larger than the region) a checkpoint makes them durable
// with everything before them.
int commitEntry(DATA4* d, const std::vector<CapturedWrite>& writes, const std::vector<std::string>& fileOps) {
  size_t fileBytes = 0;
  for (const std::string& piece : fileOps) fileBytes += piece.size();
  if (writes.empty() && fileBytes == 0) return 0;  // nothing changed
  PassCrashPoint("journal-change");
  if (writeEntry(d, writes, fileOps)) {
    d->journalDirty = true;
    d->journaled = true;
    PassCrashPoint("journal-entry");
    return 0;
  }
  return checkpointWith(d, fileOps);
}

// Runs write (an append or a rewrite of the current record) under the
// exclusive lock with its writes captured, and puts them, with the files,
// into one entry; in a group, into the group's entry.
int journaled(DATA4* d, const std::vector<SideFile>& files, int (*write)(DATA4*)) {
  if (!d->journalFd.valid()) return e4write;
  if (!validSideFiles(files)) return e4param;
  if (JournalGroup* group = d->journalGroup.get()) {
    if (group->failed) return e4write;
    d->capture = &group->writes;
    const int rc = write(d);
    d->capture = nullptr;
    if (rc < 0) {
      group->failed = true;
      return rc;
    }
    if (!files.empty()) {
      group->files.emplace_back();
      appendFileOps(files, &group->files.back());
    }
    PassCrashPoint("journal-group-change");
    return 0;
  }
  TableLock lock(d, LockKind::Exclusive);
  if (!lock.ok()) return e4lock;
  if (int rc = prepareJournal(d); rc < 0) return rc;
  std::vector<CapturedWrite> writes;
  d->capture = &writes;
  int rc = write(d);
  d->capture = nullptr;
  if (rc < 0) return rc;
  std::vector<std::string> fileOps(1);
  appendFileOps(files, &fileOps[0]);
  return commitEntry(d, writes, fileOps);
}

}  // namespace

int beginJournalGroup(DATA4* d) {
  if (!d->journalFd.valid()) return e4write;
  if (d->journalGroup) return e4param;
  auto group = std::make_unique<JournalGroup>();
  group->lock = std::make_unique<TableLock>(d, LockKind::Exclusive);
  if (!group->lock->ok()) return e4lock;
  if (int rc = prepareJournal(d); rc < 0) return rc;
  // What the checks put right goes into the group's entry.
  d->capture = &group->writes;
  const int rc = prepareChange(d);
  d->capture = nullptr;
  if (rc < 0) return rc;
  if (d->hasIndex) d->index.keepPages(true);
  d->journalGroup = std::move(group);
  return 0;
}

int endJournalGroup(DATA4* d) {
  if (!d->journalGroup) return 0;
  // The lock stays held until the entry is written (or the checkpoint
  // done), released when the group goes.
  std::unique_ptr<JournalGroup> group = std::move(d->journalGroup);
  if (d->hasIndex && !d->index.keepPages(false)) group->failed = true;
  // A change that failed may have left writes no entry holds: all of it
  // is made durable in place instead.
  if (group->failed) return checkpointWith(d, group->files);
  return commitEntry(d, group->writes, group->files);
}

int appendJournaled(DATA4* d, const std::vector<SideFile>& files) {
  return journaled(d, files, appendCurrentRecordLocked);
}

int writeJournaled(DATA4* d) { return journaled(d, {}, writeCurrentRecordLocked); }

int journalFiles(DATA4* d, const std::vector<SideFile>& files) {
  if (files.empty()) return 0;
  return journaled(d, files, [](DATA4*) { return 0; });
}

int syncJournal(DATA4* d) {
  if (d->journalDirty) {
    if (!syncData(d->journalFd.get())) return e4write;
    d->journalDirty = false;
    PassCrashPoint("journal-sync");
  }
  if (d->journalCursor.end < kRegionStart + kCheckpointBound) return 0;
  TableLock lock(d, LockKind::Exclusive);
  if (!lock.ok()) return e4lock;
  return checkpointLocked(d);
}

int replayCommitJournal(DATA4* d) {
  std::vector<Entry> entries;
  readEntries(d, &entries);
  if (entries.empty()) return 0;
  std::set<std::string> folders;
  for (const Entry& e : entries) {
    std::vector<Op> ops;
    if (!parseOps(e.payload, &ops)) return e4read;
    for (const Op& op : ops) {
      bool ok = true;
      if (op.kind == kOpFile) ok = restoreKeptFile(keptPath(d, op.path), op.bytes, &folders);
      else if (op.kind == kOpMemo) ok = d->memoFd.valid() && writeAt(d->memoFd.get(), op.bytes.data(), op.bytes.size(), static_cast<off_t>(op.offset));
      else ok = writeAt(d->dataFd.get(), op.bytes.data(), op.bytes.size(), static_cast<off_t>(op.offset));
      if (!ok) return e4write;
    }
  }
  for (const std::string& folder : folders)
    if (!syncFolder(folder)) return e4write;
  // Records past the last whole entry's count are appends whose entries
  // never reached the disk: never acknowledged, their memos and kept files
  // may be lost, and no other writer appended after them (it would have
  // checkpointed first).  They are cut off rather than left naming what is
  // gone.
  const uint32_t committed = entries.back().postCount;
  if (headerRecordCount(d) > committed) {
    const off_t end = static_cast<off_t>(d->headerLen) + static_cast<off_t>(committed) * d->recordLen;
    const char eof = static_cast<char>(kEofMark);
    if (!writeTableCount(d, committed) || DiskFtruncate(d->dataFd.get(), end) != 0 ||
        !writeAt(d->dataFd.get(), &eof, 1, end))
      return e4write;
  }
  if (int rc = checkpointWith(d, {}); rc < 0) return rc;
  d->journalReplayed = true;
  noteDamage(d, damage4recovered,
             std::to_string(entries.size()) + " appends to " + fileNameOf(d->path) +
                 " were completed from the commit journal");
  return 0;
}

void captureWrite(DATA4* d, bool memo, off_t offset, const void* bytes, size_t size) {
  if (d->capture == nullptr) return;
  d->capture->push_back({memo, offset, std::string(static_cast<const char*>(bytes), size)});
}

}  // namespace qp::platform::qelsrvdb

JournalGroup::~JournalGroup() = default;
