// Table files: the .DBF table, its .FPT memo file and its index file.
//
// Write order keeps every flushed record intact whatever moment a process
// dies at: memo blocks are only ever appended (a new value gets new
// blocks, old blocks stay until the memo file is compressed) and are
// written before the record that points at them; an appended record is
// written before the header's record count that makes it visible; the
// index header's change flag is raised before a record or index page
// changes and lowered after, so an interrupted change is found by the next
// user of the lock and the index is rebuilt from the table.  A record
// rewritten in place is first copied whole into the journal file (.QJL):
// a write cut short by the kill (the kernel may stop between two pages of
// one write) is completed from the journal by the next reader or writer.
// A flush makes the memo and table files durable; the index is synced and
// marked synced only when the handle closes (or another handle's close
// marks it): until then its durable lowered flag has the next open alone
// rebuild it from the table.  Appends committed through the commit journal
// are made durable by the journal instead (CommitJournal.cpp); every other
// change and every full sync first brings the table up to date with it.
// Creating tables and packing them live in TableCreate.cpp and
// TablePack.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>

#include "platform/AsciiText.h"
#include "platform/CrashPoint.h"
#include "platform/qelsrvdb/EngineTypes.h"
#include "platform/qelsrvdb/TableFormat.h"

namespace qp::platform::qelsrvdb {

bool parseFields(DATA4* d, const unsigned char* hdr, size_t size) {
  d->fields.clear();
  uint32_t offset = 1;
  for (size_t pos = kDbfHeaderSize; pos + 32 <= size; pos += 32) {
    const unsigned char* f = hdr + pos;
    if (f[0] == 0x0D) break;
    FieldDesc fd;
    const char* n = reinterpret_cast<const char*>(f);
    fd.name = AsciiUpper(std::string(n, strnlen(n, 11)));
    fd.type = static_cast<char>(std::toupper(f[11]));
    fd.len = f[16];
    fd.dec = f[17];
    if (fd.type == 'C') fd.len = f[16] | f[17] << 8, fd.dec = 0;  // long character fields
    fd.offset = static_cast<int>(offset);
    if (fd.len <= 0 || fd.name.empty()) return false;
    offset += static_cast<uint32_t>(fd.len);
    d->fields.push_back(std::move(fd));
  }
  return !d->fields.empty() && offset == d->recordLen;
}

void initRecordState(DATA4* d) {
  d->rec.assign(d->recordLen, ' ');
  d->pendingMemo.assign(d->fields.size(), std::nullopt);
  d->memoCache.assign(d->fields.size(), std::nullopt);
  d->fieldHandles.clear();
  for (size_t i = 0; i < d->fields.size(); ++i) {
    auto f = std::make_unique<FIELD4>();
    f->data = d;
    f->index = static_cast<int>(i);
    d->fieldHandles.push_back(std::move(f));
  }
}


// Parses the tag descriptions of the index header into TAG4 objects; false
// when one cannot be used with this table's fields.
bool loadTags(DATA4* d) {
  d->tags.clear();
  d->selected = nullptr;
  const auto& slots = d->index.header().tags;
  for (size_t i = 0; i < slots.size(); ++i) {
    auto t = std::make_unique<TAG4>();
    t->data = d;
    t->slot = static_cast<int>(i);
    t->name = slots[i].name;
    t->keyType = slots[i].keyType;
    t->keyLen = slots[i].keyLen;
    t->unique = slots[i].unique;
    t->key = Expression::parse(slots[i].expression, d->fields);
    if (!t->key) return false;
    if (!slots[i].filter.empty()) {
      t->filter = Expression::parse(slots[i].filter, d->fields);
      if (!t->filter || t->filter->type() != ValueType::Logical) return false;
    }
    d->tags.push_back(std::move(t));
  }
  return true;
}

bool indexSound(DATA4* d) {
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp)) return false;
  if (!d->index.readHeader()) return false;
  const IndexHeader& h = d->index.header();
  return h.version == kIndexVersion && !h.updating && h.stamp == stamp && h.recCount == count &&
         h.tags.size() == d->tags.size();
}

bool recoverJournal(DATA4* d);

// Under the exclusive lock: rebuilds the index when it is not sound.
int repairIndex(DATA4* d) {
  recoverJournal(d);
  if (!d->hasIndex) return 0;
  if (indexSound(d)) return 0;
  if (d->index.header().tags.size() != d->tags.size()) {
    // The header itself is unreadable: the tag descriptions of this handle
    // are written back with the rebuild.
    if (d->tags.empty()) return e4tag;
  }
  const bool olderLayout = d->index.header().version != kIndexVersion;
  int rc = rebuildIndex(d);
  if (rc >= 0 && !olderLayout)
    noteDamage(d, damage4recovered,
               fileNameOf(d->indexPath) + " was out of step with the table and was rebuilt from it");
  return rc;
}

uint32_t writeMemoBlock(DATA4* d, const std::string& text, int* rc) {
  *rc = 0;
  if (text.empty()) return 0;
  if (!d->memoFd.valid()) {
    *rc = e4memo;
    return 0;
  }
  unsigned char h[8];
  if (!readAt(d->memoFd.get(), h, 8, 0)) {
    *rc = e4memo;
    return 0;
  }
  const uint32_t bs = d->memoBlockSize;
  uint32_t next = getBe32(h);
  off_t size = fileSize(d->memoFd.get());
  uint32_t minBlock = (kMemoHeaderSize + bs - 1) / bs;
  if (next < minBlock) next = minBlock;
  // A block number beyond the end of the file would leave a hole; the end of
  // the file is the next free place in that case.
  if (size >= 0 && static_cast<uint64_t>(next) * bs > static_cast<uint64_t>(size))
    next = static_cast<uint32_t>((static_cast<uint64_t>(size) + bs - 1) / bs);
  uint64_t blocks = (uint64_t{8} + text.size() + bs - 1) / bs;
  if (uint64_t{next} + blocks > 0xFFFFFFF0ull || text.size() > 0x7FFFFFF0u) {
    *rc = e4memo;
    return 0;
  }
  // Header, text and the zeros that fill the last block, each written
  // from where it is: the text is not copied.
  unsigned char header[8];
  putBe32(header, 1);  // text
  putBe32(header + 4, static_cast<uint32_t>(text.size()));
  const off_t at = static_cast<off_t>(next) * bs;
  const std::string fill(static_cast<size_t>(blocks * bs - 8 - text.size()), '\0');
  if (!writeAtGathered(d->memoFd.get(),
                       {std::string_view(reinterpret_cast<const char*>(header), sizeof header), text, fill},
                       at)) {
    *rc = e4write;
    return 0;
  }
  captureWrite(d, true, at, header, sizeof header);
  captureWrite(d, true, at + 8, text.data(), text.size());
  captureWrite(d, true, at + 8 + static_cast<off_t>(text.size()), fill.data(), fill.size());
  unsigned char nh[4];
  putBe32(nh, static_cast<uint32_t>(next + blocks));
  if (!writeAt(d->memoFd.get(), nh, 4, 0)) {
    *rc = e4write;
    return 0;
  }
  captureWrite(d, true, 0, nh, 4);
  d->wroteMemo = true;
  return next;
}

// Writes the assigned memos of the current record and points its fields at
// them.
int writePendingMemos(DATA4* d) {
  for (size_t i = 0; i < d->fields.size(); ++i) {
    if (!d->pendingMemo[i]) continue;
    int rc = 0;
    uint32_t block = writeMemoBlock(d, *d->pendingMemo[i], &rc);
    if (rc < 0) return rc;
    setMemoBlock(d->rec, d->fields[i], block);
  }
  for (size_t i = 0; i < d->fields.size(); ++i) {
    if (!d->pendingMemo[i]) continue;
    d->memoCache[i] = std::move(d->pendingMemo[i]);
    d->pendingMemo[i].reset();
  }
  return 0;
}

bool writeTableCount(DATA4* d, uint32_t count) {
  unsigned char h[8];
  if (!readAt(d->dataFd.get(), h, 8, 0)) return false;
  putDate(h + 1);
  putLe32(h + 4, count);
  d->wroteData = true;
  if (!writeAt(d->dataFd.get(), h, 8, 0)) return false;
  captureWrite(d, false, 0, h, 8);
  return true;
}

// The journal: magic, record number, length, checksum, table stamp, then
// the record image.  The magic is cleared once the record is in place.
constexpr uint32_t kJournalMagic = 0x314C4A51;  // "QJL1"
constexpr size_t kJournalHeader = 24;

uint32_t imageChecksum(std::string_view image, uint32_t recNo) {
  uint32_t h = 2166136261u ^ recNo;
  for (unsigned char c : image) h = (h ^ c) * 16777619u;
  return h;
}

// A journal image left by a writer that died before finishing; false when
// there is none (or it is torn itself, so the record was not touched).
bool pendingJournal(DATA4* d, uint32_t* recNo, std::string* image) {
  if (!d->journalFd.valid()) return false;
  unsigned char h[kJournalHeader];
  if (!readAt(d->journalFd.get(), h, sizeof h, 0) || getLe32(h) != kJournalMagic) return false;
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp) || getLe64(h + 16) != stamp) return false;
  *recNo = getLe32(h + 4);
  const uint32_t len = getLe32(h + 8);
  if (*recNo < 1 || *recNo > count || len != d->recordLen) return false;
  image->resize(len);
  if (!readAt(d->journalFd.get(), image->data(), len, kJournalHeader)) return false;
  return imageChecksum(*image, *recNo) == getLe32(h + 12);
}

bool writeJournal(DATA4* d, uint32_t recNo, const std::string& image) {
  if (!d->journalFd.valid()) return true;  // no journal (read-only folder): plain write
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp)) return false;
  std::string buf(kJournalHeader, '\0');
  auto* h = reinterpret_cast<unsigned char*>(buf.data());
  putLe32(h, kJournalMagic);
  putLe32(h + 4, recNo);
  putLe32(h + 8, static_cast<uint32_t>(image.size()));
  putLe32(h + 12, imageChecksum(image, recNo));
  putLe64(h + 16, stamp);
  buf += image;
  return writeAt(d->journalFd.get(), buf.data(), buf.size(), 0);
}

void clearJournal(DATA4* d) {
  if (!d->journalFd.valid()) return;
  unsigned char zero[4] = {0, 0, 0, 0};
  writeAt(d->journalFd.get(), zero, 4, 0);
}

// Under the exclusive lock: puts a journal image left by a dead writer in
// place.
bool recoverJournal(DATA4* d) {
  uint32_t recNo = 0;
  std::string image;
  if (!pendingJournal(d, &recNo, &image)) return true;
  off_t at = static_cast<off_t>(d->headerLen) + static_cast<off_t>(recNo - 1) * d->recordLen;
  if (!writeAt(d->dataFd.get(), image.data(), image.size(), at)) return false;
  d->wroteData = true;
  clearJournal(d);
  noteDamage(d, damage4recovered,
             "record " + std::to_string(recNo) + " of " + fileNameOf(d->path) +
                 " was completed from the journal after an interrupted rewrite");
  return true;
}

// Index entries of one record, one per tag (empty when left out).
std::vector<std::string> entriesOf(DATA4* d, std::string_view rec, uint32_t recNo,
                                   const std::vector<std::optional<std::string>>* pending) {
  std::vector<std::string> out(d->tags.size());
  RecordBufferView view(d, rec, recNo, pending);
  for (size_t i = 0; i < d->tags.size(); ++i) {
    std::string e;
    if (tagEntry(d, d->tags[i].get(), view, recNo, &e)) out[i] = std::move(e);
  }
  return out;
}

bool insertEntry(DATA4* d, TAG4* t, const std::string& entry) {
  if (t->unique) {
    std::string found;
    std::string start = entry.substr(0, static_cast<size_t>(t->keyLen)) + std::string(4, '\0');
    Found f = d->index.seekGE(t->slot, start, false, &found);
    if (f == Found::Error) return false;
    if (f == Found::Yes && found.compare(0, static_cast<size_t>(t->keyLen), entry, 0,
                                         static_cast<size_t>(t->keyLen)) == 0)
      return true;  // the key is taken: the record stays out of this tag
  }
  return d->index.insert(t->slot, entry);
}


int setError(CODE4* code, int rc) {
  if (code && rc < 0) code->errorCode = rc;
  return rc;
}

void noteDamage(DATA4* d, int kind, const std::string& text) {
  d->damage |= kind;
  // A handle kept open for long may mend many things; the first ones tell
  // enough.
  constexpr size_t kMaxText = 2000;
  if (d->damageText.size() > kMaxText) return;
  if (!d->damageText.empty()) d->damageText += "; ";
  d->damageText += text;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t tableRecordCount(DATA4* d) {
  uint32_t count = 0;
  uint64_t stamp = 0;
  return readTableHeader(d, &count, &stamp) ? count : 0;
}

TableLock::TableLock(DATA4* data, LockKind kind) : data_(data) { ok_ = acquire(kind); }

TableLock::~TableLock() { release(); }

void TableLock::release() {
  if (held_) unlock(data_->dataFd.get(), kTableLockByte);
  held_ = false;
}

bool TableLock::acquire(LockKind kind) {
  release();
  // A group of journaled changes holds the exclusive lock for its whole.
  if (data_->exclusive || data_->journalGroup) return ok_ = true;
  held_ = waitLock(data_->dataFd.get(), kTableLockByte, kind);
  return ok_ = held_;
}

std::string_view RecordBufferView::fieldText(int index) {
  const FieldDesc& f = data_->fields[static_cast<size_t>(index)];
  if (rec_.size() < static_cast<size_t>(f.offset + f.len)) return {};
  return rec_.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.len));
}

std::string RecordBufferView::memoText(int index) {
  if (pending_ && (*pending_)[static_cast<size_t>(index)]) return *(*pending_)[static_cast<size_t>(index)];
  return readMemo(data_, fieldText(index));
}

bool readTableHeader(DATA4* d, uint32_t* count, uint64_t* stamp) {
  unsigned char h[kDbfHeaderSize];
  if (!readAt(d->dataFd.get(), h, sizeof h, 0)) return false;
  *count = getLe32(h + 4);
  *stamp = getLe64(h + kStampOffset);
  // A count beyond the records present (a damaged header) is cut back.
  const uint64_t claimed = uint64_t{d->headerLen} + uint64_t{*count} * d->recordLen;
  if (claimed <= static_cast<uint64_t>(d->dataSizeSeen)) return true;
  off_t size = fileSize(d->dataFd.get());
  if (size > d->dataSizeSeen) d->dataSizeSeen = size;
  if (size >= 0 && d->recordLen > 0) {
    uint64_t present = size > static_cast<off_t>(d->headerLen)
                           ? (static_cast<uint64_t>(size) - d->headerLen) / d->recordLen
                           : 0;
    if (*count > present) *count = static_cast<uint32_t>(present);
  }
  return true;
}

bool readRecordAt(DATA4* d, long recNo, std::string* out) {
  out->resize(d->recordLen);
  off_t at = static_cast<off_t>(d->headerLen) + static_cast<off_t>(recNo - 1) * d->recordLen;
  if (!readAt(d->dataFd.get(), out->data(), d->recordLen, at)) return false;
  // A writer that died while rewriting this record left its image in the
  // journal: that image is the record.  (None is left in a group of
  // changes: it began by putting any in place, and its own are cleared.)
  if (d->journalGroup) return true;
  uint32_t journalRec = 0;
  std::string image;
  if (pendingJournal(d, &journalRec, &image) && journalRec == static_cast<uint32_t>(recNo)) *out = std::move(image);
  return true;
}

bool readRecordsAt(DATA4* d, const uint32_t* recNos, size_t count, std::vector<std::string>* out) {
  out->resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::string& image = (*out)[i];
    image.resize(d->recordLen);
    const off_t at = static_cast<off_t>(d->headerLen) + static_cast<off_t>(recNos[i] - 1) * d->recordLen;
    if (!readAt(d->dataFd.get(), image.data(), d->recordLen, at)) return false;
  }
  uint32_t journalRec = 0;
  std::string image;
  if (!pendingJournal(d, &journalRec, &image)) return true;
  for (size_t i = 0; i < count; ++i)
    if (recNos[i] == journalRec) (*out)[i] = image;
  return true;
}

// The bytes of a memo's first read: its header and a short text.
constexpr size_t kMemoFirstRead = 512;

std::string readMemo(DATA4* d, std::string_view pointerField) {
  uint32_t block = memoBlockOf(pointerField);
  if (block == 0 || !d->memoFd.valid()) return {};
  const off_t at = static_cast<off_t>(block) * d->memoBlockSize;
  // Most texts fit in the first read with their header; a longer one is
  // measured against the file before it is read.
  char first[kMemoFirstRead];
  const ssize_t got = ::pread(d->memoFd.get(), first, sizeof first, at);
  if (got >= 8) {
    const uint32_t shortLen = getBe32(reinterpret_cast<const unsigned char*>(first) + 4);
    if (uint64_t{shortLen} + 8 <= static_cast<uint64_t>(got)) return std::string(first + 8, shortLen);
  }
  unsigned char h[8];
  if (!readAt(d->memoFd.get(), h, 8, at)) return {};
  uint32_t len = getBe32(h + 4);
  off_t size = fileSize(d->memoFd.get());
  if (size < 0 || at + 8 + static_cast<off_t>(len) > size) return {};  // damaged pointer
  std::string text(len, '\0');
  if (len && !readAt(d->memoFd.get(), text.data(), len, at + 8)) return {};
  return text;
}

std::string tagKeyOfText(TAG4* tag, std::string_view key, bool* tooLong) {
  *tooLong = false;
  if (tag->keyType == 'N') return encodeNumberKey(parseNumber(key));
  const size_t len = static_cast<size_t>(tag->keyLen);
  std::string k(key.substr(0, std::min(key.size(), len)));
  if (key.size() > len) {
    for (char c : key.substr(len)) {
      if (c != ' ') *tooLong = true;
    }
  }
  k.resize(len, ' ');
  return k;
}

std::string tagKeyOf(TAG4* tag, RecordView& view) {
  Value v = tag->key->evaluate(view);
  if (tag->keyType == 'N') return encodeNumberKey(v.type == ValueType::Num ? v.num : 0);
  std::string key = v.type == ValueType::Logical ? std::string(v.logical ? "T" : "F") : v.text;
  key.resize(static_cast<size_t>(tag->keyLen), ' ');
  return key;
}

bool tagEntry(DATA4*, TAG4* tag, RecordView& view, uint32_t recNo, std::string* entry) {
  if (tag->filter && !tag->filter->isTrue(view)) return false;
  *entry = entryOf(tagKeyOf(tag, view), recNo);
  return true;
}

int rebuildIndex(DATA4* d) {
  if (!d->hasIndex) return 0;
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp)) return e4read;
  IndexHeader& h = d->index.header();
  // Keep the descriptions this handle loaded (the header may be damaged).
  if (h.tags.size() != d->tags.size()) return e4tag;
  std::vector<std::string> flat(d->tags.size());
  const uint32_t chunk = std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(1, d->recordLen));
  std::string buf;
  for (uint32_t first = 1; first <= count; first += chunk) {
    uint32_t n = std::min(chunk, count - first + 1);
    buf.resize(static_cast<size_t>(n) * d->recordLen);
    off_t at = static_cast<off_t>(d->headerLen) + static_cast<off_t>(first - 1) * d->recordLen;
    if (!readAt(d->dataFd.get(), buf.data(), buf.size(), at)) return e4read;
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view rec(buf.data() + static_cast<size_t>(i) * d->recordLen, d->recordLen);
      RecordBufferView view(d, rec, first + i);
      for (size_t t = 0; t < d->tags.size(); ++t) {
        std::string e;
        if (tagEntry(d, d->tags[t].get(), view, first + i, &e)) flat[t] += e;
      }
    }
  }
  std::vector<std::string> sorted(d->tags.size());
  for (size_t t = 0; t < d->tags.size(); ++t) {
    const size_t e = static_cast<size_t>(d->tags[t]->keyLen) + 4;
    const size_t n = flat[t].size() / e;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const char* base = flat[t].data();
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::memcmp(base + a * e, base + b * e, e) < 0;
    });
    std::string& out = sorted[t];
    out.reserve(flat[t].size());
    const size_t k = static_cast<size_t>(d->tags[t]->keyLen);
    for (size_t i = 0; i < n; ++i) {
      const char* entry = base + order[i] * e;
      if (d->tags[t]->unique && !out.empty() &&
          std::memcmp(out.data() + out.size() - e, entry, k) == 0)
        continue;
      out.append(entry, e);
    }
    flat[t].clear();
    flat[t].shrink_to_fit();
  }
  h.stamp = stamp;
  h.recCount = count;
  for (size_t t = 0; t < d->tags.size(); ++t) {
    h.tags[t].keyLen = d->tags[t]->keyLen;
    h.tags[t].keyType = d->tags[t]->keyType;
  }
  return d->index.rebuild(sorted) ? 0 : e4write;
}

int rebuildDamagedIndex(DATA4* d) {
  noteDamage(d, damage4index,
             "a damaged page of " + fileNameOf(d->indexPath) + " was found; the index was rebuilt from the table");
  return rebuildIndex(d);
}

int prepareIndexRead(DATA4* d, TableLock& lock) {
  if (!d->hasIndex) return e4tag;
  // In a group of changes the index was found sound at its start and is
  // kept so by the group's own changes (its flag stays raised meanwhile).
  if (d->journalGroup) return 0;
  if (indexSound(d)) return 0;
  lock.acquire(LockKind::Exclusive);
  int rc = repairIndex(d);
  lock.acquire(LockKind::Shared);
  if (rc < 0) return rc;
  return indexSound(d) ? 0 : e4tag;
}

// Under the exclusive lock, before a change: appends held by the commit
// journal are made durable in the table first (so that no replay can put
// an older image over this change), a record image a dead writer left in
// the journal is put in place and a stale index is rebuilt.
int prepareChange(DATA4* d) {
  // The changes of a group were prepared for when it began; a change
  // outside the journal has no place in one.
  if (d->journalGroup) return d->capture != nullptr ? 0 : e4param;
  if (d->capture == nullptr) {
    if (int rc = checkpointLocked(d); rc < 0) return rc;
  }
  if (!recoverJournal(d)) return e4write;
  return d->hasIndex ? repairIndex(d) : 0;
}

int writeCurrentRecord(DATA4* d) {
  if (!d->changed || d->recNo <= 0) {
    d->changed = false;
    return 0;
  }
  TableLock lock(d, LockKind::Exclusive);
  if (!lock.ok()) return e4lock;
  return writeCurrentRecordLocked(d);
}

int writeCurrentRecordLocked(DATA4* d) {
  if (!d->changed || d->recNo <= 0) {
    d->changed = false;
    return 0;
  }
  if (int rc = prepareChange(d); rc < 0) return rc;
  int rc = writePendingMemos(d);
  if (rc < 0) return rc;
  const uint32_t recNo = static_cast<uint32_t>(d->recNo);
  std::vector<std::string> before, after;
  bool indexChanges = false;
  if (d->hasIndex && !d->tags.empty()) {
    std::string old;
    if (!readRecordAt(d, d->recNo, &old)) return e4read;
    before = entriesOf(d, old, recNo, nullptr);
    after = entriesOf(d, d->rec, recNo, nullptr);
    indexChanges = before != after;
  }
  if (indexChanges && !d->index.beginChange()) return e4write;
  off_t at = static_cast<off_t>(d->headerLen) + static_cast<off_t>(d->recNo - 1) * d->recordLen;
  if (!writeJournal(d, recNo, d->rec)) return e4write;
  if (!writeAt(d->dataFd.get(), d->rec.data(), d->recordLen, at)) return e4write;
  captureWrite(d, false, at, d->rec.data(), d->recordLen);
  clearJournal(d);
  d->wroteData = true;
  if (indexChanges) {
    bool applied = true;
    for (size_t t = 0; t < d->tags.size() && applied; ++t) {
      if (before[t] == after[t]) continue;
      if (!before[t].empty() && !d->index.remove(d->tags[t]->slot, before[t])) applied = false;
      else if (!after[t].empty() && !insertEntry(d, d->tags[t].get(), after[t])) applied = false;
    }
    if (!applied) {
      if (int rc = rebuildDamagedIndex(d); rc < 0) return rc;
    } else if (!d->index.endChange()) {
      return e4write;
    }
  }
  d->changed = false;
  d->posValid = false;
  ++d->recordWrites;
  return 0;
}

int appendCurrentRecord(DATA4* d) {
  TableLock lock(d, LockKind::Exclusive);
  if (!lock.ok()) return e4lock;
  return appendCurrentRecordLocked(d);
}

int appendCurrentRecordLocked(DATA4* d) {
  if (int rc = prepareChange(d); rc < 0) return rc;
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp)) return e4read;
  if (count >= 0x7FFFFFFEu) return e4write;
  const uint32_t recNo = count + 1;
  int rc = writePendingMemos(d);
  if (rc < 0) return rc;
  const bool indexed = d->hasIndex && !d->tags.empty();
  if (indexed && !d->index.beginChange()) return e4write;
  std::string out = d->rec;
  out.push_back(static_cast<char>(kEofMark));
  off_t at = static_cast<off_t>(d->headerLen) + static_cast<off_t>(count) * d->recordLen;
  if (!writeAt(d->dataFd.get(), out.data(), out.size(), at)) return e4write;
  captureWrite(d, false, at, out.data(), out.size());
  d->wroteData = true;
  if (!writeTableCount(d, recNo)) return e4write;
  if (indexed) {
    std::vector<std::string> entries = entriesOf(d, d->rec, recNo, nullptr);
    bool applied = true;
    for (size_t t = 0; t < d->tags.size() && applied; ++t) {
      if (!entries[t].empty() && !insertEntry(d, d->tags[t].get(), entries[t])) applied = false;
    }
    if (!applied) {
      if (int rc = rebuildDamagedIndex(d); rc < 0) return rc;
    } else {
      d->index.header().recCount = recNo;
      if (!d->index.endChange()) return e4write;
    }
  }
  d->recNo = recNo;
  d->eof = false;
  d->appending = false;
  d->changed = false;
  d->posValid = false;
  ++d->recordWrites;
  return 0;
}

int syncAllLocked(DATA4* d) {
  if (int rc = checkpointLocked(d); rc < 0) return rc;
  bool ok = true;
  if (d->memoFd.valid()) ok = syncData(d->memoFd.get()) && ok;
  ok = syncData(d->dataFd.get()) && ok;
  d->wroteMemo = d->wroteData = false;
  if (!d->hasIndex) return ok ? 0 : e4write;
  // Every handle's writes are on disk now (the files were synced whole):
  // the index may say so unless a change is under way.
  if (ok && d->index.readHeader() && !d->index.header().updating) ok = d->index.markSynced();
  else ok = d->index.sync() && ok;
  return ok ? 0 : e4write;
}

int finishTable(DATA4* d) {
  const bool indexToMark = d->hasIndex && d->index.changedSinceMark();
  if (!indexToMark && !d->journaled) return 0;
  TableLock lock(d, LockKind::Exclusive);
  if (!lock.ok()) return e4lock;
  return indexToMark ? syncAllLocked(d) : checkpointLocked(d);
}

int flushTable(DATA4* d) {
  int rc = writeCurrentRecord(d);
  if (rc < 0) return rc;
  return syncWritten(d);
}

int syncWritten(DATA4* d) {
  bool ok = true;
  if (d->wroteMemo && d->memoFd.valid()) {
    ok = syncData(d->memoFd.get()) && ok;
    PassCrashPoint("table-memo");
  }
  if (d->wroteData) {
    ok = syncData(d->dataFd.get()) && ok;
    PassCrashPoint("table-data");
  }
  d->wroteMemo = d->wroteData = false;
  // An index changed since its synced point carries the lowered flag on
  // disk, made durable before its first changed page: were its pages lost,
  // the next open alone rebuilds it from the table, which is durable now.
  // It is synced and marked once, when the handle closes.
  if (d->hasIndex && !d->index.changedSinceMark() && d->index.wroteSinceSync())
    ok = d->index.sync() && ok;
  return ok ? 0 : e4write;
}

int openIndex(DATA4* d) {
  if (!d->index.open(d->indexPath)) return e4open;
  TableLock lock(d, LockKind::Exclusive);
  if (!lock.ok()) return e4lock;
  const std::string name = fileNameOf(d->indexPath);
  // A header that fails its checks is replaced from the copy of the tag
  // descriptions; with both damaged the index cannot be used, and the
  // open fails rather than answer without it.
  const bool headerDamaged = !d->index.readHeader();
  if (headerDamaged && !d->index.readTagCopy()) return e4tag;
  if (!loadTags(d)) return e4tag;
  d->hasIndex = true;
  // Alone with a table whose last changes never reached a synced point:
  // its users died (or the machine stopped), so the index cannot be
  // trusted and is built again from the table.
  const bool alone = d->exclusive || !othersHoldLock(d->dataFd.get(), kOpenLockByte);
  const bool unsynced = !d->index.header().synced;
  int rc = 0;
  if (headerDamaged) {
    noteDamage(d, damage4index, "the header of " + name + " was damaged; the index was rebuilt from the table");
    rc = rebuildIndex(d);
  } else if (alone && (unsynced || d->journalReplayed)) {
    noteDamage(d, damage4recovered,
               fileNameOf(d->path) + " was not closed cleanly; its index was rebuilt from the table");
    rc = rebuildIndex(d);
  } else {
    rc = repairIndex(d);
  }
  if (rc >= 0 && alone && !d->index.header().synced) rc = syncAllLocked(d);
  if (rc >= 0 && !d->index.tagCopyMatches()) {
    noteDamage(d, damage4index, "the copy of the tag descriptions in " + name + " was damaged and was written again");
    rc = d->index.writeTagCopy() && d->index.sync() ? 0 : e4write;
  }
  if (rc < 0) {
    d->hasIndex = false;
    d->tags.clear();
  }
  return rc;
}

namespace {

// A table file shorter than its header's record count lost records (cut
// off by a full disk, a copy or a damaged file system): what is there
// stays readable, and the handle reports the loss.
void checkTableSize(DATA4* d, uint32_t headerCount) {
  const off_t size = fileSize(d->dataFd.get());
  if (size < 0) return;
  const uint64_t body = static_cast<uint64_t>(size) > d->headerLen ? static_cast<uint64_t>(size) - d->headerLen : 0;
  const uint64_t present = body / d->recordLen;
  if (present >= headerCount) return;
  std::string text = fileNameOf(d->path) + " is cut short: its header counts " + std::to_string(headerCount) +
                     " records, the file holds " + std::to_string(present);
  if (const uint64_t partial = body % d->recordLen; partial != 0)
    text += " and " + std::to_string(partial) + " bytes of a partial record";
  noteDamage(d, damage4table, text + "; " + std::to_string(headerCount - present) + " records are lost");
}

// An index file too short to hold its header page (cut to nothing by a
// full disk, a copy or a damaged file system) keeps no tag descriptions to
// rebuild it from: it counts as missing, so the table opens without its
// index and the store builds the tags again as for a deleted index file.
bool indexCutShort(DATA4* d) {
  struct stat info {};
  if (::stat(d->indexPath.c_str(), &info) != 0 || info.st_size >= static_cast<off_t>(kPageSize)) return false;
  noteDamage(d, damage4index,
             fileNameOf(d->indexPath) + " holds " + std::to_string(info.st_size) +
                 " bytes, too few for its header; it is taken as missing and built again from the table");
  return true;
}

bool openFiles(DATA4* d, int attempts) {
  d->dataFd = UniqueFd(::open(d->path.c_str(), O_RDWR | O_CLOEXEC));
  if (!d->dataFd.valid()) return false;
  return lockWithAttempts(d->dataFd.get(), kOpenLockByte,
                          d->exclusive ? LockKind::Exclusive : LockKind::Shared, attempts);
}

}  // namespace

DATA4* openTable(CODE4* code, const std::string& requested) {
  auto d = std::make_unique<DATA4>();
  d->code = code;
  d->path = resolvePath(requested);
  if (d->path.empty()) {
    setError(code, e4open);
    return nullptr;
  }
  d->exclusive = code->accessMode == 1;
  const int attempts = std::max(1, code->lockAttempts);
  std::string memoGuess = resolvePath(siblingPath(d->path, ".FPT"));
  if (memoGuess.empty()) memoGuess = siblingPath(d->path, ".FPT");
  if (fileExists(packMarkerPath(d->path)) || fileExists(tempPath(d->path))) {
    // A pack was interrupted: finish or discard it, which needs the table
    // to ourselves.
    const bool mustFinish = fileExists(packMarkerPath(d->path));
    UniqueFd probe(::open(d->path.c_str(), O_RDWR | O_CLOEXEC));
    if (probe.valid() && lockWithAttempts(probe.get(), kOpenLockByte, LockKind::Exclusive, attempts)) {
      recoverPack(d->path, memoGuess);
    } else if (mustFinish) {
      setError(code, e4lock);
      return nullptr;
    }
  }
  if (!openFiles(d.get(), attempts)) {
    setError(code, d->dataFd.valid() ? e4lock : e4open);
    return nullptr;
  }
  unsigned char h[kDbfHeaderSize];
  if (!readAt(d->dataFd.get(), h, sizeof h, 0)) {
    setError(code, e4open);
    return nullptr;
  }
  d->version = h[0];
  d->headerLen = getLe16(h + 8);
  d->recordLen = getLe16(h + 10);
  const bool knownVersion = d->version == 0x03 || d->version == 0xF5 || d->version == 0x30 ||
                            d->version == 0x31;
  if (!knownVersion || d->headerLen < kDbfHeaderSize + 33 || d->recordLen < 2) {
    setError(code, e4open);
    return nullptr;
  }
  std::string hdr(d->headerLen, '\0');
  if (!readAt(d->dataFd.get(), hdr.data(), hdr.size(), 0) ||
      !parseFields(d.get(), reinterpret_cast<const unsigned char*>(hdr.data()), hdr.size())) {
    setError(code, e4open);
    return nullptr;
  }
  initRecordState(d.get());
  if (hasMemoFields(d->fields)) {
    d->memoPath = resolvePath(siblingPath(d->path, ".FPT"));
    if (!d->memoPath.empty()) d->memoFd = UniqueFd(::open(d->memoPath.c_str(), O_RDWR | O_CLOEXEC));
    if (d->memoFd.valid()) {
      unsigned char mh[8];
      if (!readAt(d->memoFd.get(), mh, 8, 0)) {
        setError(code, e4memo);
        return nullptr;
      }
      uint32_t bs = static_cast<uint32_t>(mh[6] << 8 | mh[7]);
      d->memoBlockSize = bs == 0 ? 1 : bs;
    }
  }
  d->journalPath = resolvePath(siblingPath(d->path, ".QJL"));
  if (d->journalPath.empty()) d->journalPath = siblingPath(d->path, ".QJL");
  d->journalFd = UniqueFd(::open(d->journalPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  {
    TableLock lock(d.get(), LockKind::Exclusive);
    recoverJournal(d.get());
    // Alone with the table: appends its users committed through the commit
    // journal may not have reached the table before they stopped.
    if (d->journalFd.valid() && (d->exclusive || !othersHoldLock(d->dataFd.get(), kOpenLockByte))) {
      if (int rc = replayCommitJournal(d.get()); rc < 0) {
        setError(code, rc);
        return nullptr;
      }
      if (!readAt(d->dataFd.get(), h, sizeof h, 0)) {
        setError(code, e4open);
        return nullptr;
      }
    }
  }
  checkTableSize(d.get(), getLe32(h + 4));
  d->indexPath = resolvePath(siblingPath(d->path, ".QIX"));
  if (!d->indexPath.empty() && indexCutShort(d.get())) d->indexPath.clear();
  if (!d->indexPath.empty()) {
    if (int rc = openIndex(d.get()); rc < 0) {
      setError(code, rc);
      return nullptr;
    }
  }
  DATA4* raw = d.get();
  code->tables.push_back(std::move(d));
  return raw;
}

void closeTableFiles(DATA4* d) {
  d->index = IndexFile();
  d->journalFd.reset();
  d->memoFd.reset();
  d->dataFd.reset();  // releases every lock of this handle
}


}  // namespace qp::platform::qelsrvdb
