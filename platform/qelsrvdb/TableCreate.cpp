// Creating tables: the table file with its field descriptors, an empty
// memo file and an index file holding the described tags; and adding tags
// to an existing table.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "platform/AsciiText.h"
#include "platform/qelsrvdb/EngineTypes.h"
#include "platform/qelsrvdb/TableFormat.h"

namespace qp::platform::qelsrvdb {

namespace {

// Rejects a field that cannot be stored. The name must be valid and at most 10 characters long.
// The type is checked case-insensitively. Memo, date and logical lengths are not checked here
// because createTable sets them itself.
bool validField(const FIELD4INFO& f) {
  if (!validName(f.name, 10)) return false;
  switch (std::toupper(static_cast<unsigned char>(f.type))) {
    case 'C': return f.len >= 1 && f.len <= 254;
    case 'N':
    // The decimals must leave room for the point and at least one digit. For example, a field of
    // length 5 allows up to 3 decimals, and 4 is rejected.
    case 'F': return f.len >= 1 && f.len <= 20 && f.dec >= 0 && (f.dec == 0 || f.dec < f.len - 1);
    case 'M':
    case 'D':
    case 'L': return true;
    default: return false;
  }
}

// Checks tag descriptions against fields and fills their header slots.
int describeTags(const std::vector<FieldDesc>& fields, const TAG4INFO* tags,
                 std::vector<TagSlot>* slots) {
  // Tags are read until an entry with a null name. Each new tag is appended to the slots the
  // caller passes in, so names are checked against existing slots as well.
  for (const TAG4INFO* t = tags; t && t->name; ++t) {
    if (!validName(t->name, 10) || !t->expression) return e4tag;
    TagSlot s;
    s.name = AsciiUpper(t->name);
    for (const TagSlot& other : *slots) {
      if (other.name == s.name) return e4tag;
    }
    s.expression = t->expression;
    s.filter = t->filter ? t->filter : "";
    s.unique = t->unique != 0;
    if (s.expression.size() > kMaxTagExpr || s.filter.size() > kMaxTagExpr) return e4tag;
    auto key = Expression::parse(s.expression, fields);
    if (!key) return e4expr;
    // Numeric keys are always stored as 8-byte encoded numbers. Every other key is a character
    // key. A logical key is 1 byte ('T' or 'F'); any other key takes the width of its expression.
    if (key->type() == ValueType::Num) {
      s.keyType = 'N';
      s.keyLen = 8;
    } else {
      s.keyType = 'C';
      s.keyLen = key->type() == ValueType::Logical ? 1 : key->width();
    }
    if (s.keyLen < 1 || s.keyLen > kMaxKeyLen) return e4tag;
    if (!s.filter.empty()) {
      auto f = Expression::parse(s.filter, fields);
      if (!f || f->type() != ValueType::Logical) return e4expr;
    }
    slots->push_back(std::move(s));
  }
  // The tag count limit covers all slots, including any that were already in the vector, so
  // addTags cannot exceed it.
  if (slots->size() > static_cast<size_t>(kMaxTags)) return e4tag;
  return 0;
}

}  // namespace

DATA4* createTable(CODE4* code, const std::string& path, const FIELD4INFO* fields,
                   const TAG4INFO* tags) {
  std::vector<FieldDesc> descs;
  // Byte 0 of each record holds the deletion mark ('*' in the pack code), so fields start at 1.
  // After the loop, offset is the record length: for fields C10 and N5, offsets are 1 and 11, and
  // the length is 16.
  uint32_t offset = 1;
  for (const FIELD4INFO* f = fields; f && f->name; ++f) {
    if (!validField(*f)) {
      setError(code, e4field);
      return nullptr;
    }
    FieldDesc fd;
    fd.name = AsciiUpper(f->name);
    for (const FieldDesc& other : descs) {
      if (other.name == fd.name) {
        setError(code, e4field);
        return nullptr;
      }
    }
    fd.type = static_cast<char>(std::toupper(static_cast<unsigned char>(f->type)));
    // Memo fields hold a 10-digit block pointer. Only C, N and F fields take their length from the
    // caller.
    fd.len = fd.type == 'M' ? 10 : fd.type == 'D' ? 8 : fd.type == 'L' ? 1 : f->len;
    fd.dec = (fd.type == 'N' || fd.type == 'F') ? f->dec : 0;
    fd.offset = static_cast<int>(offset);
    offset += static_cast<uint32_t>(fd.len);
    descs.push_back(std::move(fd));
  }
  // Record length is written into the 16-bit header word at bytes 10-11.
  if (descs.empty() || descs.size() > 255 || offset > 65000) {
    setError(code, e4field);
    return nullptr;
  }
  std::vector<TagSlot> slots;
  if (int rc = describeTags(descs, tags, &slots); rc < 0) {
    setError(code, rc);
    return nullptr;
  }
  const bool memo = hasMemoFields(descs);
  const std::string memoPath = siblingPath(path, ".FPT");
  const std::string indexPath = siblingPath(path, ".QIX");
  // Creation fails if the table, or a memo or index file it would need, is already found. Existing
  // files are never overwritten.
  if (!resolvePath(path).empty() || (memo && !resolvePath(memoPath).empty()) ||
      (!slots.empty() && !resolvePath(indexPath).empty())) {
    setError(code, e4create);
    return nullptr;
  }
  // The same stamp goes into the table header and the index header. indexSound compares the two.
  const uint64_t stamp = newStamp();
  // Table file: header, field descriptors, terminator, end-of-file mark.
  const uint32_t headerLen = static_cast<uint32_t>(kDbfHeaderSize + 32 * descs.size() + 1);
  std::string hdr(headerLen + 1, '\0');
  auto* h = reinterpret_cast<unsigned char*>(hdr.data());
  // Both values are among the versions openTable accepts.
  h[0] = memo ? 0xF5 : 0x03;
  putDate(h + 1);
  putLe32(h + 4, 0);
  putLe16(h + 8, static_cast<uint16_t>(headerLen));
  putLe16(h + 10, static_cast<uint16_t>(offset));
  putLe64(h + kStampOffset, stamp);
  h[29] = 0x03;  // code page 1252
  for (size_t i = 0; i < descs.size(); ++i) {
    unsigned char* f = h + kDbfHeaderSize + 32 * i;
    std::memcpy(f, descs[i].name.data(), descs[i].name.size());
    f[11] = static_cast<unsigned char>(descs[i].type);
    putLe32(f + 12, static_cast<uint32_t>(descs[i].offset));
    f[16] = static_cast<unsigned char>(descs[i].len);
    f[17] = static_cast<unsigned char>(descs[i].dec);
  }
  h[headerLen - 1] = 0x0D;
  h[headerLen] = kEofMark;
  // Holds the files created so far. cleanup removes them after any later failure, so a failed
  // create leaves none behind.
  std::vector<std::string> made;
  auto cleanup = [&] {
    for (const std::string& p : made) ::unlink(p.c_str());
  };
  {
    // O_EXCL also fails if the file appeared after the existence check above.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      setError(code, e4create);
      return nullptr;
    }
    made.push_back(path);
    if (!writeAt(fd.get(), hdr.data(), hdr.size(), 0) || !syncData(fd.get())) {
      cleanup();
      setError(code, e4write);
      return nullptr;
    }
  }
  if (memo) {
    UniqueFd fd(::open(memoPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      cleanup();
      setError(code, e4create);
      return nullptr;
    }
    made.push_back(memoPath);
    std::string mh(kMemoHeaderSize, '\0');
    auto* m = reinterpret_cast<unsigned char*>(mh.data());
    // The first free block: a 512-byte header with 64-byte blocks fills blocks 0-7, so the next is
    // 8. Bytes 6-7 carry the block size big-endian, as openTable reads it.
    putBe32(m, kMemoHeaderSize / kMemoBlockSize);
    m[6] = static_cast<unsigned char>(kMemoBlockSize >> 8);
    m[7] = static_cast<unsigned char>(kMemoBlockSize & 0xFF);
    if (!writeAt(fd.get(), mh.data(), mh.size(), 0) || !syncData(fd.get())) {
      cleanup();
      setError(code, e4write);
      return nullptr;
    }
  }
  if (!slots.empty()) {
    IndexFile index;
    IndexHeader ih;
    ih.stamp = stamp;
    ih.recCount = 0;
    ih.tags = std::move(slots);
    // The table is empty, so the index starts with zero records and only the tag descriptions.
    if (!index.create(indexPath, std::move(ih))) {
      cleanup();
      setError(code, e4create);
      return nullptr;
    }
    made.push_back(indexPath);
    index.sync();
  }
  // Makes the new directory entries durable before the table is opened.
  syncDirOf(path);
  // The table is opened the normal way. If that fails, the files just created are removed.
  DATA4* d = openTable(code, path);
  if (!d) cleanup();
  return d;
}

int addTags(DATA4* d, const TAG4INFO* tags) {
  // Rebuilding the index requires the table to be held exclusively.
  if (!d->exclusive) return e4lock;
  // The current record is written first, so the rebuild sees it.
  int rc = writeCurrentRecord(d);
  if (rc < 0) return rc;
  // New slots are appended after the existing ones, so existing tags keep their slot numbers.
  std::vector<TagSlot> slots = d->hasIndex ? d->index.header().tags : std::vector<TagSlot>();
  if (rc = describeTags(d->fields, tags, &slots); rc < 0) return rc;
  if (!d->hasIndex) {
    d->indexPath = siblingPath(d->path, ".QIX");
    ::unlink(d->indexPath.c_str());  // an unreadable leftover
    IndexHeader ih;
    ih.tags = slots;
    if (!d->index.create(d->indexPath, std::move(ih))) return e4create;
    d->hasIndex = true;
  } else {
    d->index.header().tags = slots;
  }
  std::string selectedName = d->selected ? d->selected->name : std::string();
  // Keep the existing TAG4 objects (callers may hold them); add the new ones.
  std::vector<std::unique_ptr<TAG4>> old = std::move(d->tags);
  IndexHeader keep = d->index.header();
  if (!loadTags(d)) return e4tag;
  for (size_t i = 0; i < old.size() && i < d->tags.size(); ++i) d->tags[i] = std::move(old[i]);
  // loadTags cleared the selection. It is found again by name.
  d->selected = nullptr;
  for (auto& t : d->tags) {
    if (t->name == selectedName) d->selected = t.get();
  }
  d->index.header() = keep;
  // The new tags have no entries yet. The rebuild fills every tag from all records.
  rc = rebuildIndex(d);
  if (rc < 0) return rc;
  return syncAllLocked(d);
}

}  // namespace qp::platform::qelsrvdb
