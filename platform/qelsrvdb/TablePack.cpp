// Pack and memo compression.  The table and memo files are written anew
// beside the old ones (dropping deleted records, copying each live memo
// once), synced, and switched in with a marker file: a process killed
// before the marker leaves the old files, one killed after it has its
// switch completed at the next open.  The index is then rebuilt.
#include <fcntl.h>
#include <unistd.h>

#include "platform/FullDisk.h"
#include "platform/qelsrvdb/EngineTypes.h"
#include "platform/qelsrvdb/TableFormat.h"

namespace qp::platform::qelsrvdb {

int rewriteTable(DATA4* d, bool dropDeleted) {
  if (!d->exclusive) return e4lock;
  int rc = writeCurrentRecord(d);
  if (rc < 0) return rc;
  ++d->recordWrites;  // record numbers change
  if (int rc = checkpointLocked(d); rc < 0) return rc;
  if (!recoverJournal(d)) return e4write;
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp)) return e4read;
  const bool memo = d->memoFd.valid();
  const std::string newData = tempPath(d->path);
  const std::string newMemo = memo ? tempPath(d->memoPath) : std::string();
  ::unlink(newData.c_str());
  if (memo) ::unlink(newMemo.c_str());
  UniqueFd df(::open(newData.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!df.valid()) return e4create;
  // Lock the new table before anyone can see it under the real name.
  if (!tryLock(df.get(), kOpenLockByte, LockKind::Exclusive)) return e4lock;
  UniqueFd mf;
  if (memo) {
    mf = UniqueFd(::open(newMemo.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!mf.valid()) return e4create;
  }
  std::string hdr(d->headerLen, '\0');
  if (!readAt(d->dataFd.get(), hdr.data(), hdr.size(), 0)) return e4read;
  // Copy the records, their memos into the new memo file.
  uint64_t memoNext = kMemoHeaderSize / d->memoBlockSize + (kMemoHeaderSize % d->memoBlockSize ? 1 : 0);
  const uint32_t bs = d->memoBlockSize;
  std::string out;
  std::string memoOut;
  uint64_t memoOutStart = memoNext;
  uint32_t kept = 0;
  std::string rec;
  off_t writeAtPos = d->headerLen;
  for (uint32_t r = 1; r <= count; ++r) {
    if (!readRecordAt(d, r, &rec)) return e4read;
    if (dropDeleted && rec[0] == '*') continue;
    for (const FieldDesc& f : d->fields) {
      if (!isMemoType(f.type)) continue;
      std::string text = memo ? readMemo(d, std::string_view(rec).substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.len)))
                              : std::string();
      if (text.empty()) {
        setMemoBlock(rec, f, 0);
        continue;
      }
      uint64_t blocks = (8 + text.size() + bs - 1) / bs;
      std::string block(8, '\0');
      putBe32(reinterpret_cast<unsigned char*>(block.data()), 1);
      putBe32(reinterpret_cast<unsigned char*>(block.data()) + 4, static_cast<uint32_t>(text.size()));
      block += text;
      block.resize(static_cast<size_t>(blocks * bs), '\0');
      setMemoBlock(rec, f, static_cast<uint32_t>(memoNext));
      memoOut += block;
      memoNext += blocks;
      if (memoOut.size() >= (4u << 20)) {
        if (!writeAt(mf.get(), memoOut.data(), memoOut.size(), static_cast<off_t>(memoOutStart * bs)))
          return e4write;
        memoOut.clear();
        memoOutStart = memoNext;
      }
    }
    out += rec;
    ++kept;
    if (out.size() >= (4u << 20)) {
      if (!writeAt(df.get(), out.data(), out.size(), writeAtPos)) return e4write;
      writeAtPos += static_cast<off_t>(out.size());
      out.clear();
    }
  }
  out.push_back(static_cast<char>(kEofMark));
  if (!writeAt(df.get(), out.data(), out.size(), writeAtPos)) return e4write;
  auto* h = reinterpret_cast<unsigned char*>(hdr.data());
  putDate(h + 1);
  putLe32(h + 4, kept);
  const uint64_t newStampValue = newStamp();
  putLe64(h + kStampOffset, newStampValue);
  if (!writeAt(df.get(), hdr.data(), hdr.size(), 0) || !syncData(df.get())) return e4write;
  if (memo) {
    if (!memoOut.empty() &&
        !writeAt(mf.get(), memoOut.data(), memoOut.size(), static_cast<off_t>(memoOutStart * bs)))
      return e4write;
    std::string mh(kMemoHeaderSize, '\0');
    auto* m = reinterpret_cast<unsigned char*>(mh.data());
    putBe32(m, static_cast<uint32_t>(memoNext));
    m[6] = static_cast<unsigned char>(bs >> 8);
    m[7] = static_cast<unsigned char>(bs & 0xFF);
    if (!writeAt(mf.get(), mh.data(), mh.size(), 0) || !syncData(mf.get())) return e4write;
  }
  // Switch: the marker makes an interrupted switch finish at the next open.
  {
    UniqueFd marker(::open(packMarkerPath(d->path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!marker.valid() || !syncData(marker.get())) return e4write;
  }
  syncDirOf(d->path);
  if (memo && DiskRename(newMemo.c_str(), d->memoPath.c_str()) != 0) return e4write;
  if (DiskRename(newData.c_str(), d->path.c_str()) != 0) return e4write;
  syncDirOf(d->path);
  ::unlink(packMarkerPath(d->path).c_str());
  syncDirOf(d->path);
  d->dataFd = std::move(df);
  if (memo) d->memoFd = std::move(mf);
  d->dataSizeSeen = 0;  // a new, smaller file with fewer records
  d->recordsSeen = 0;
  d->wroteData = d->wroteMemo = false;
  for (auto& c : d->memoCache) c.reset();
  d->recNo = 0;
  d->eof = true;
  d->posValid = false;
  d->locks.clear();
  if (d->hasIndex) {
    rc = rebuildIndex(d);
    if (rc < 0) return rc;
    return syncAllLocked(d);
  }
  return 0;
}


}  // namespace qp::platform::qelsrvdb
