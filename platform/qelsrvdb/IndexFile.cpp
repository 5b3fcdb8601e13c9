// B+tree index file (see IndexFile.h for the layout and the rules).
#include "platform/qelsrvdb/IndexFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/CrashPoint.h"
#include "platform/FullDisk.h"

namespace qp::platform::qelsrvdb {

namespace {

// Page 0 must begin with these eight bytes; readHeader rejects any other start.
constexpr char kMagic[8] = {'Q', 'E', 'L', 'I', 'D', 'X', '1', '\0'};
// Page 1, the copy of the tag descriptions, begins with its own magic, so the header page and the
// copy page can never be taken for each other.
constexpr char kCopyMagic[8] = {'Q', 'E', 'L', 'T', 'A', 'G', 'S', '\0'};
// readHeader accepts this version beside kIndexVersion, does not check a checksum for it, and
// takes page 1 as its first node page.
constexpr uint32_t kLegacyVersion = 1;  // no header checksum, no copy page
constexpr size_t kHeaderSumWord = 48;   // the header's checksum is in bytes 52-55
constexpr uint32_t kNodeMagic = 0x444F4E51;  // "QNOD"
// Node header: magic at 0-3, type at 4, slot at 5, count at 6-7, next at 8-11, prev at 12-15, left
// child at 16-19, checksum at 20-23; items start at byte 24.
constexpr size_t kNodeHeader = 24;
constexpr size_t kSlotOffset = 64;
// Slot i starts at 64 + 480 * i and holds the name at 0, unique at 16, key type at 20, key length
// at 24, root at 28, expression at 32 and filter at 256; eight slots end at byte 3904, inside the
// page.
constexpr size_t kSlotSize = 480;
constexpr uint8_t kLeaf = 1;
constexpr uint8_t kInternal = 2;
// Bounds the walk down a tree and the insert recursion, so child pointers that loop in a damaged
// file end in failure instead of running forever.
constexpr int kMaxDepth = 40;

// Checksum of a page, kept in the upper half of the 64-bit word at
// sumWord (left out of the sum): bytes 20-23 of a node page, 52-55 of the
// header and of its copy.  A page damaged on disk is found when it is read.
uint32_t pageChecksum(const unsigned char* b, size_t sumWord = 16) {
  // Fletcher-style: two running sums over the page's 64-bit words.
  uint64_t sum = 1, sumOfSums = 0;
  for (size_t i = 0; i < kPageSize; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, b + i, 8);
    // Drops the half of this word that holds the stored checksum, so writing the checksum does not
    // change the sum it must match.
    if (i == sumWord) w &= 0x00000000FFFFFFFFull;
    sum += w;
    sumOfSums += sum;
  }
  // Both sums are folded into 32 bits; sumOfSums makes the result depend on the order of the words
  // as well as on their values.
  uint64_t h = sum * 0x9E3779B97F4A7C15ull ^ sumOfSums;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Must run after every other byte of the node page is set, because any later change breaks the
// stored sum.
void sealPage(unsigned char* b) { putLe32(b + 20, pageChecksum(b)); }

void sealHeaderPage(unsigned char* b) {
  putLe32(b + kHeaderSumWord + 4, pageChecksum(b, kHeaderSumWord));
}

// Used for the current header on page 0 and for the copy page, both sealed by sealHeaderPage.
bool headerPageSealed(const unsigned char* b) {
  return getLe32(b + kHeaderSumWord + 4) == pageChecksum(b, kHeaderSumWord);
}

// The header (or, with copy, the copy page of the tag descriptions) laid
// out in b.
void layOutHeader(const IndexHeader& h, bool copy, unsigned char* b) {
  // Zeroing keeps unused slots and padding fixed, which tagCopyMatches needs because it compares
  // whole pages byte for byte.
  std::memset(b, 0, kPageSize);
  std::memcpy(b, copy ? kCopyMagic : kMagic, 8);
  putLe32(b + 8, kIndexVersion);
  // The copy carries only tag descriptions; the live header's fields stay zero there.
  if (!copy) {
    putLe32(b + 12, h.updating ? 1 : 0);
    putLe64(b + 16, h.stamp);
    putLe32(b + 24, h.recCount);
    putLe32(b + 28, h.pageCount);
    putLe64(b + 32, h.changes);
    putLe32(b + 48, h.synced ? 1 : 0);
  }
  putLe32(b + 40, static_cast<uint32_t>(h.tags.size()));
  for (size_t i = 0; i < h.tags.size() && i < static_cast<size_t>(kMaxTags); ++i) {
    unsigned char* s = b + kSlotOffset + i * kSlotSize;
    const TagSlot& t = h.tags[i];
    // At most 15 name bytes go into the 16-byte field, so the zero fill leaves a terminator for
    // slotText.
    std::memcpy(s, t.name.data(), std::min<size_t>(t.name.size(), 15));
    putLe32(s + 16, t.unique ? 1 : 0);
    putLe32(s + 20, static_cast<uint32_t>(t.keyType));
    putLe32(s + 24, static_cast<uint32_t>(t.keyLen));
    // The copy stores root 0, so it stays the same as the trees change and only the descriptions
    // matter when it is compared.
    putLe32(s + 28, copy ? 0 : t.root);
    // Up to 223 expression bytes fit between offsets 32 and 255, and the filter from 256 ends by
    // byte 479, the last byte of the slot.
    std::memcpy(s + 32, t.expression.data(), std::min(t.expression.size(), kMaxTagExpr));
    std::memcpy(s + 256, t.filter.data(), std::min(t.filter.size(), kMaxTagExpr));
  }
  sealHeaderPage(b);
}

// Takes bytes up to the first zero byte or max bytes, whichever comes first, so a field filled to
// the end still yields max characters.
std::string slotText(const unsigned char* p, size_t max) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, max));
}

// The tag descriptions of a header or copy page; false when one is not
// plausible.  Roots are checked by the caller (the copy has none).
bool parseTagSlots(const unsigned char* b, std::vector<TagSlot>* tags) {
  uint32_t tagCount = getLe32(b + 40);
  // A count above kMaxTags is taken as damage, not clipped.
  if (tagCount > static_cast<uint32_t>(kMaxTags)) return false;
  for (uint32_t i = 0; i < tagCount; ++i) {
    const unsigned char* s = b + kSlotOffset + i * kSlotSize;
    TagSlot t;
    t.name = slotText(s, 15);
    t.unique = getLe32(s + 16) != 0;
    // Only the low byte of the stored word becomes the key type.
    t.keyType = static_cast<char>(getLe32(s + 20));
    t.keyLen = static_cast<int>(getLe32(s + 24));
    t.root = getLe32(s + 28);
    t.expression = slotText(s + 32, kMaxTagExpr);
    t.filter = slotText(s + 256, kMaxTagExpr);
    // For example a key length of 0 or 241, a key type of 'D', or an empty name or expression
    // fails the whole parse.
    if (t.keyLen < 1 || t.keyLen > kMaxKeyLen || (t.keyType != 'C' && t.keyType != 'N') ||
        t.name.empty() || t.expression.empty())
      return false;
    tags->push_back(std::move(t));
  }
  return true;
}

// Compares bytes as unsigned via memcmp; on an equal prefix the shorter sorts first, so "AB" <
// "ABC".
int compareEntries(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// A raw page image; the accessors read and write the node header fields little-endian at fixed
// offsets.
struct IndexFile::Page {
  unsigned char b[kPageSize];

  uint8_t type() const { return b[4]; }
  uint16_t count() const { return getLe16(b + 6); }
  void setCount(size_t n) { putLe16(b + 6, static_cast<uint16_t>(n)); }
  uint32_t next() const { return getLe32(b + 8); }
  void setNext(uint32_t v) { putLe32(b + 8, v); }
  uint32_t prev() const { return getLe32(b + 12); }
  void setPrev(uint32_t v) { putLe32(b + 12, v); }
  uint32_t left() const { return getLe32(b + 16); }
  void setLeft(uint32_t v) { putLe32(b + 16, v); }

  // Zeroing sets count, next, prev and left to 0; node pages start at kFirstNodePage, so 0 can
  // mean "none".
  void init(uint8_t type, int slot) {
    std::memset(b, 0, sizeof b);
    putLe32(b, kNodeMagic);
    b[4] = type;
    // The slot byte lets readPage reject a page that belongs to another tag.
    b[5] = static_cast<unsigned char>(slot);
  }
  // Item i: the entry (E bytes), in an internal node followed by the child.
  unsigned char* item(size_t i, size_t itemSize) { return b + kNodeHeader + i * itemSize; }
  const unsigned char* item(size_t i, size_t itemSize) const {
    return b + kNodeHeader + i * itemSize;
  }
  std::string_view entry(size_t i, size_t itemSize, size_t e) const {
    return {reinterpret_cast<const char*>(item(i, itemSize)), e};
  }
};

namespace {

// With key length 10 the entry is 14 bytes: a leaf holds 4072 / 14 = 290 items, and an internal
// node holds 4072 / 18 = 226.
size_t capacity(size_t itemSize) { return (kPageSize - kNodeHeader) / itemSize; }

// Number of items whose entry is < target (<= when orEqual).
size_t countBelow(const IndexFile::Page& p, size_t itemSize, size_t e, std::string_view target,
                  bool orEqual) {
  // Binary search for a lower bound: for entries A, B, B, C and target B it returns 1, or 3 when
  // orEqual is set.
  size_t lo = 0, hi = p.count();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = compareEntries(p.entry(mid, itemSize, e), target);
    if (c < 0 || (orEqual && c == 0)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
}  // namespace

// Flipping the bits makes big-endian bytes sort like the numbers: 1.0 (0x3FF0...) becomes
// 0xBFF0..., and -1.0 (0xBFF0...) becomes 0x400F..., which sorts below it.
std::string encodeNumberKey(double value) {
  if (value == 0) value = 0;  // one encoding for -0 and +0
  uint64_t bits = std::bit_cast<uint64_t>(value);
  if (bits >> 63) bits = ~bits;
  else bits |= uint64_t{1} << 63;
  std::string out(8, '\0');
  // Most significant byte first, so memcmp order follows the numeric order.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

// The record number goes after the key, big-endian: record 5 appends 00 00 00 05, so equal keys
// sort by record.
std::string entryOf(std::string_view key, uint32_t recNo) {
  std::string e(key);
  unsigned char r[4];
  putBe32(r, recNo);
  e.append(reinterpret_cast<char*>(r), 4);
  return e;
}

uint32_t entryRecNo(std::string_view entry) {
  // An entry shorter than 4 bytes yields record 0.
  if (entry.size() < 4) return 0;
  return getBe32(reinterpret_cast<const unsigned char*>(entry.data() + entry.size() - 4));
}

// Does not read the header; readHeader must follow before any tree call.
bool IndexFile::open(const std::string& path) {
  fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  path_ = path;
  return fd_.valid();
}

bool IndexFile::create(const std::string& path, IndexHeader header) {
  // O_EXCL makes this fail when the file already exists.
  fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd_.valid()) return false;
  path_ = path;
  header_ = std::move(header);
  // Page numbering restarts at the first node page, whatever the passed header held.
  header_.pageCount = kFirstNodePage;
  header_.updating = false;
  // The header goes last, so it names roots that are already written; the chain stops at the first
  // failure.
  return writeTagCopy() && writeEmptyRoots() && writeHeader();
}

// One empty leaf per tag, taking pages 2, 3, ... in slot order.
bool IndexFile::writeEmptyRoots() {
  for (size_t s = 0; s < header_.tags.size(); ++s) {
    Page p;
    p.init(kLeaf, static_cast<int>(s));
    uint32_t no = allocPage();
    if (!writePage(no, p)) return false;
    header_.tags[s].root = no;
  }
  return true;
}

bool IndexFile::readHeader() {
  unsigned char b[kPageSize];
  if (!readAt(fd_.get(), b, kPageSize, 0)) return false;
  if (std::memcmp(b, kMagic, 8) != 0) return false;
  const uint32_t version = getLe32(b + 8);
  if (version != kIndexVersion && version != kLegacyVersion) return false;
  if (version == kIndexVersion && !headerPageSealed(b)) return false;
  IndexHeader h;
  h.version = version;
  h.updating = getLe32(b + 12) != 0;
  h.stamp = getLe64(b + 16);
  h.recCount = getLe32(b + 24);
  h.pageCount = getLe32(b + 28);
  h.changes = getLe64(b + 32);
  h.synced = getLe32(b + 48) != 0;
  // Version 1 files have no copy page, so their nodes may start at page 1.
  const uint32_t firstNode = version == kIndexVersion ? kFirstNodePage : 1;
  if (h.pageCount < firstNode || !parseTagSlots(b, &h.tags)) return false;
  off_t size = fileSize(fd_.get());
  // The file must hold every counted page: a page count of 10 needs at least 40960 bytes.
  if (size < 0 || static_cast<uint64_t>(size) < uint64_t{h.pageCount} * kPageSize) return false;
  for (const TagSlot& t : h.tags) {
    // Each root must lie among the node pages.
    if (t.root < firstNode || t.root >= h.pageCount) return false;
  }
  // header_ is replaced only once every check passes; on false the previous header stays.
  header_ = std::move(h);
  return true;
}

bool IndexFile::readTagCopy() {
  unsigned char b[kPageSize];
  if (!readAt(fd_.get(), b, kPageSize, kPageSize)) return false;
  if (std::memcmp(b, kCopyMagic, 8) != 0 || getLe32(b + 8) != kIndexVersion || !headerPageSealed(b))
    return false;
  IndexHeader h;
  if (!parseTagSlots(b, &h.tags)) return false;
  // Nothing else of the header is known: it reads as stale and unsynced,
  // so the trees are built again before anyone uses them.
  h.updating = true;
  h.synced = false;
  // Only the header and copy pages are counted; no node page of the file is relied on.
  h.pageCount = kFirstNodePage;
  header_ = std::move(h);
  return true;
}

bool IndexFile::tagCopyMatches() {
  unsigned char b[kPageSize], want[kPageSize];
  if (!readAt(fd_.get(), b, kPageSize, kPageSize)) return false;
  // Both pages carry root 0, so only the tag descriptions can differ.
  layOutHeader(header_, true, want);
  return std::memcmp(b, want, kPageSize) == 0;
}

bool IndexFile::writeTagCopy() {
  unsigned char b[kPageSize];
  layOutHeader(header_, true, b);
  // wrote_ is set before the write, so even a failed write counts as unsynced.
  wrote_ = true;
  return writeAt(fd_.get(), b, kPageSize, kPageSize);
}

bool IndexFile::writeHeader() {
  unsigned char b[kPageSize];
  // Every write uses the current layout, so a version 1 header is rewritten in it.
  header_.version = kIndexVersion;
  layOutHeader(header_, false, b);
  wrote_ = true;
  return writeAt(fd_.get(), b, kPageSize, 0);
}

bool IndexFile::beginChange() {
  // In a run of changes the raised flag is on disk from its first change.
  if (keepPages_ && header_.updating && !header_.synced) return true;
  header_.updating = true;
  changedSinceMark_ = true;
  if (header_.synced) {
    // The first change after a synced point: the lowered flag reaches the
    // disk before anything it covers.
    header_.synced = false;
    // The sync makes the lowered synced flag durable before any page of this change is written.
    const bool lowered = writeHeader() && syncData(fd_.get());
    PassCrashPoint("index-flag");
    return lowered;
  }
  return writeHeader();
}

bool IndexFile::markSynced() {
  // The pages first: the raised flag must never reach the disk before them.
  if (!syncData(fd_.get())) return false;
  header_.synced = true;
  // The raised flag itself needs no flush of its own.  Should a machine
  // crash lose it, the index is only rebuilt once more at the next open;
  // and the next change lowers it durably before it touches a page.
  if (!writeHeader()) return false;
  wrote_ = false;
  changedSinceMark_ = false;
  return true;
}

// The counter advances on every change; inside a keepPages run it reaches disk with the header
// that keepPages(false) writes.
bool IndexFile::endChange() {
  ++header_.changes;
  if (keepPages_) return true;
  header_.updating = false;
  return writeHeader();
}

// Key length plus the 4-byte record number: key length 10 gives 14. The slot is not checked here;
// callers check it.
size_t IndexFile::entrySize(int slot) const {
  return static_cast<size_t>(header_.tags[static_cast<size_t>(slot)].keyLen) + 4;
}

// Page numbers only grow; only create, rebuild and readTagCopy set the count back.
uint32_t IndexFile::allocPage() { return header_.pageCount++; }

IndexFile::IndexFile() = default;
IndexFile::~IndexFile() = default;
IndexFile::IndexFile(IndexFile&&) noexcept = default;
IndexFile& IndexFile::operator=(IndexFile&&) noexcept = default;

bool IndexFile::keepPages(bool keep) {
  const bool ending = keepPages_ && !keep;
  keepPages_ = keep;
  // The cache is emptied at both start and end, so a run never starts with pages read before it.
  kept_.clear();
  // The changes of the run leave the flag down once, at its end.
  if (!ending || !header_.updating) return true;
  header_.updating = false;
  return writeHeader();
}

bool IndexFile::readPage(uint32_t no, int slot, Page& page) {
  // Rejects pages 0 and 1 (header and copy) and any page past the count.
  if (no < kFirstNodePage || no >= header_.pageCount) return false;
  const auto kept = keepPages_ ? kept_.find(no) : kept_.end();
  if (kept != kept_.end()) {
    page = *kept->second;
  } else {
    if (!readAt(fd_.get(), page.b, kPageSize, static_cast<off_t>(no) * static_cast<off_t>(kPageSize)))
      return false;
    // A page is checked against its checksum before it is cached, so only verified pages enter
    // kept_.
    if (getLe32(page.b + 20) != pageChecksum(page.b)) return false;
    if (keepPages_) kept_[no] = std::make_unique<Page>(page);
  }
  // Magic and slot are checked on both the cached and the read path.
  if (getLe32(page.b) != kNodeMagic || page.b[5] != slot) return false;
  size_t e = entrySize(slot);
  // The count must fit the page, so later item access stays inside the buffer.
  if (page.type() == kLeaf) return page.count() <= capacity(e);
  if (page.type() == kInternal) return page.count() <= capacity(e + 4);
  return false;
}

bool IndexFile::writePage(uint32_t no, const Page& page) {
  wrote_ = true;
  // Seals a copy, so the caller's page is left as it was.
  Page sealed = page;
  sealPage(sealed.b);
  // The cache takes the sealed image, so reads in the run see exactly what was written.
  if (keepPages_) {
    std::unique_ptr<Page>& kept = kept_[no];
    if (!kept) kept = std::make_unique<Page>();
    *kept = sealed;
  }
  return writeAt(fd_.get(), sealed.b, kPageSize, static_cast<off_t>(no) * static_cast<off_t>(kPageSize));
}

uint32_t IndexFile::descendToLeaf(int slot, std::string_view target, bool strictSeparator,
                                  bool* ok) {
  *ok = false;
  if (slot < 0 || static_cast<size_t>(slot) >= header_.tags.size()) return 0;
  const size_t e = entrySize(slot);
  uint32_t no = header_.tags[static_cast<size_t>(slot)].root;
  Page p;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (!readPage(no, slot, p)) return 0;
    if (p.type() == kLeaf) {
      *ok = true;
      return no;
    }
    // A target equal to a separator goes right unless strictSeparator is set; seekLT sets it so an
    // exact match goes left, where the smaller entries lie.
    size_t i = countBelow(p, e + 4, e, target, !strictSeparator);
    // Index 0 follows the left pointer; otherwise the child stored after entry i-1.
    no = i == 0 ? p.left() : getLe32(p.item(i - 1, e + 4) + e);
  }
  return 0;
}

bool IndexFile::insert(int slot, std::string_view entry) {
  if (slot < 0 || static_cast<size_t>(slot) >= header_.tags.size() || entry.size() != entrySize(slot))
    return false;
  bool split = false;
  std::string sep;
  uint32_t newPage = 0;
  TagSlot& tag = header_.tags[static_cast<size_t>(slot)];
  if (!insertInto(slot, tag.root, entry, 0, &split, &sep, &newPage)) return false;
  // The root split: a new root with the old root as its left child, one separator, and the new
  // page to its right.
  if (!split) return true;
  Page root;
  root.init(kInternal, slot);
  root.setLeft(tag.root);
  const size_t e = entrySize(slot);
  std::memcpy(root.item(0, e + 4), sep.data(), e);
  putLe32(root.item(0, e + 4) + e, newPage);
  root.setCount(1);
  uint32_t no = allocPage();
  if (!writePage(no, root)) return false;
  // Only header_ changes here; the new root reaches disk with the next header write.
  tag.root = no;
  return true;
}

bool IndexFile::insertInto(int slot, uint32_t pageNo, std::string_view entry, int depth,
                           bool* split, std::string* sepOut, uint32_t* newPageOut) {
  *split = false;
  if (depth > kMaxDepth) return false;
  const size_t e = entrySize(slot);
  Page p;
  if (!readPage(pageNo, slot, p)) return false;
  const bool leaf = p.type() == kLeaf;
  const size_t itemSize = leaf ? e : e + 4;
  std::string item;  // the item to place in this node
  size_t pos = 0;
  if (leaf) {
    pos = countBelow(p, itemSize, e, entry, false);
    // An entry already present counts as success and changes nothing.
    if (pos < p.count() && p.entry(pos, itemSize, e) == entry) return true;  // already there
    item.assign(entry);
  } else {
    // Equal to a separator goes right, matching descendToLeaf without strictSeparator.
    size_t i = countBelow(p, itemSize, e, entry, true);
    uint32_t child = i == 0 ? p.left() : getLe32(p.item(i - 1, itemSize) + e);
    bool childSplit = false;
    std::string sep;
    uint32_t newChild = 0;
    if (!insertInto(slot, child, entry, depth + 1, &childSplit, &sep, &newChild)) return false;
    if (!childSplit) return true;
    // Into the parent goes the separator followed by the 4-byte number of the new child page.
    item = sep;
    unsigned char c[4];
    putLe32(c, newChild);
    item.append(reinterpret_cast<char*>(c), 4);
    // The new item sits just after the separator that led to the child that split.
    pos = i;
  }
  const size_t count = p.count();
  const size_t cap = capacity(itemSize);
  if (count < cap) {
    std::memmove(p.item(pos + 1, itemSize), p.item(pos, itemSize), (count - pos) * itemSize);
    std::memcpy(p.item(pos, itemSize), item.data(), itemSize);
    p.setCount(count + 1);
    return writePage(pageNo, p);
  }
  // Full: lay out the count + 1 items and split them between two pages.
  std::string all(reinterpret_cast<const char*>(p.item(0, itemSize)), count * itemSize);
  all.insert(pos * itemSize, item);
  const size_t total = count + 1;
  Page right;
  right.init(leaf ? kLeaf : kInternal, slot);
  const uint32_t rightNo = allocPage();
  if (leaf) {
    // Appending at the very end keeps the left page full (ascending keys).
    size_t at = (pos == count && p.next() == 0) ? count : total / 2;
    right.setNext(p.next());
    right.setPrev(pageNo);
    std::memcpy(right.item(0, itemSize), all.data() + at * itemSize, (total - at) * itemSize);
    right.setCount(total - at);
    // The old right neighbour must point back to the new page, or backward scans would skip it.
    if (p.next() != 0) {
      Page after;
      if (!readPage(p.next(), slot, after)) return false;
      after.setPrev(rightNo);
      if (!writePage(p.next(), after)) return false;
    }
    // Clears the moved items, so stale bytes do not stay on the page.
    std::memset(p.item(0, itemSize), 0, kPageSize - kNodeHeader);
    std::memcpy(p.item(0, itemSize), all.data(), at * itemSize);
    p.setCount(at);
    p.setNext(rightNo);
    // The separator is the first entry of the right page.
    sepOut->assign(all.data() + at * itemSize, e);
  } else {
    // Internal split: the middle item moves up; its child becomes the right page's left pointer.
    // With 227 items, mid is 113, and each side keeps 113.
    size_t mid = total / 2;
    const char* midItem = all.data() + mid * itemSize;
    sepOut->assign(midItem, e);
    right.setLeft(getLe32(reinterpret_cast<const unsigned char*>(midItem + e)));
    std::memcpy(right.item(0, itemSize), midItem + itemSize, (total - mid - 1) * itemSize);
    right.setCount(total - mid - 1);
    std::memset(p.item(0, itemSize), 0, kPageSize - kNodeHeader);
    std::memcpy(p.item(0, itemSize), all.data(), mid * itemSize);
    p.setCount(mid);
  }
  // The right page is written first, so when the left page's new next pointer lands, the page it
  // names is already there.
  if (!writePage(rightNo, right) || !writePage(pageNo, p)) return false;
  *split = true;
  *newPageOut = rightNo;
  return true;
}

bool IndexFile::remove(int slot, std::string_view entry) {
  if (slot < 0 || static_cast<size_t>(slot) >= header_.tags.size() || entry.size() != entrySize(slot))
    return false;
  bool ok = false;
  uint32_t no = descendToLeaf(slot, entry, false, &ok);
  if (!ok) return false;
  const size_t e = entrySize(slot);
  Page p;
  if (!readPage(no, slot, p)) return false;
  size_t pos = countBelow(p, e, e, entry, false);
  // An entry that is not there counts as success.
  if (pos >= p.count() || p.entry(pos, e, e) != entry) return true;  // not there
  const size_t count = p.count();
  std::memmove(p.item(pos, e), p.item(pos + 1, e), (count - pos - 1) * e);
  // Zeroes the vacated last item so no stale entry stays past the count.
  std::memset(p.item(count - 1, e), 0, e);
  p.setCount(count - 1);
  return writePage(no, p);
}

Found IndexFile::seekGE(int slot, std::string_view target, bool strict, std::string* out) {
  // scan hands over the first entry that qualifies, and returning false stops it there.
  return scan(slot, target, strict, [&](std::string_view entry) {
    out->assign(entry);
    return false;
  });
}

Found IndexFile::scan(int slot, std::string_view from, bool strict,
                      const std::function<bool(std::string_view)>& take) {
  bool ok = false;
  // Descends to the first leaf that can hold from; entries equal to from may start there.
  uint32_t no = descendToLeaf(slot, from, false, &ok);
  if (!ok) return Found::Error;
  const size_t e = entrySize(slot);
  Page p;
  if (!readPage(no, slot, p)) return Found::Error;
  size_t pos = countBelow(p, e, e, from, strict);
  for (uint32_t hops = 0;; ++hops) {
    for (; pos < p.count(); ++pos) {
      if (!take(p.entry(pos, e, e))) return Found::Yes;
    }
    if (p.next() == 0) return Found::End;
    // More hops than pages means the next chain loops; that is reported as damage.
    if (hops > header_.pageCount || !readPage(p.next(), slot, p)) return Found::Error;
    pos = 0;
  }
}

Found IndexFile::seekLT(int slot, std::string_view target, bool orEqual, std::string* out) {
  bool ok = false;
  uint32_t no = descendToLeaf(slot, target, !orEqual, &ok);
  if (!ok) return Found::Error;
  const size_t e = entrySize(slot);
  Page p;
  if (!readPage(no, slot, p)) return Found::Error;
  size_t pos = countBelow(p, e, e, target, orEqual);
  // When nothing on this leaf qualifies, steps back through prev until a leaf with entries is
  // found or the chain ends.
  for (uint32_t hops = 0; pos == 0; ++hops) {
    if (p.prev() == 0) return Found::End;
    if (hops > header_.pageCount || !readPage(p.prev(), slot, p)) return Found::Error;
    pos = p.count();
  }
  out->assign(p.entry(pos - 1, e, e));
  return Found::Yes;
}

Found IndexFile::first(int slot, std::string* out) {
  if (slot < 0 || static_cast<size_t>(slot) >= header_.tags.size()) return Found::Error;
  // An all-zero entry sorts at or before any entry of that length, so this finds the tag's first
  // entry.
  return seekGE(slot, std::string(entrySize(slot), '\0'), false, out);
}

Found IndexFile::last(int slot, std::string* out) {
  if (slot < 0 || static_cast<size_t>(slot) >= header_.tags.size()) return Found::Error;
  // All 0xff bytes with orEqual take the last entry of the tag.
  return seekLT(slot, std::string(entrySize(slot), '\xff'), true, out);
}

bool IndexFile::rebuild(const std::vector<std::string>& sortedEntries) {
  // The pages are laid out anew.
  kept_.clear();
  header_.updating = true;
  header_.synced = false;
  changedSinceMark_ = true;
  // The lowered flags reach the disk before the old pages are cut away, so
  // a machine crash during the rebuild never leaves a header that vouches
  // for half-written pages.
  if (!writeHeader() || !syncData(fd_.get())) return false;
  // Truncation keeps only pages 0 and 1, the header and the copy.
  if (DiskFtruncate(fd_.get(), static_cast<off_t>(kFirstNodePage * kPageSize)) != 0) return false;
  header_.pageCount = kFirstNodePage;
  if (!writeTagCopy()) return false;
  for (size_t s = 0; s < header_.tags.size(); ++s) {
    const int slot = static_cast<int>(s);
    const size_t e = entrySize(slot);
    const std::string empty;
    // A slot without a buffer gets an empty tree.
    const std::string& flat = s < sortedEntries.size() ? sortedEntries[s] : empty;
    const size_t n = flat.size() / e;
    // Leaves, left to right, filled up.
    const size_t leafCap = capacity(e);
    // At least one leaf even with no entries; 600 entries with a capacity of 290 give 3 leaves.
    const size_t leaves = std::max<size_t>(1, (n + leafCap - 1) / leafCap);
    // The leaves take consecutive page numbers, so prev and next are simply the neighbouring
    // numbers.
    const uint32_t firstLeaf = header_.pageCount;
    std::vector<std::pair<std::string, uint32_t>> level;
    std::string buf;
    Page p;
    for (size_t l = 0; l < leaves; ++l) {
      p.init(kLeaf, slot);
      size_t from = l * leafCap, to = std::min(n, from + leafCap);
      std::memcpy(p.item(0, e), flat.data() + from * e, (to - from) * e);
      p.setCount(to - from);
      uint32_t no = firstLeaf + static_cast<uint32_t>(l);
      p.setPrev(l == 0 ? 0 : no - 1);
      p.setNext(l + 1 == leaves ? 0 : no + 1);
      // Each leaf passes up its first entry and page number; an empty leaf passes a zero key.
      level.emplace_back(to > from ? flat.substr(from * e, e) : std::string(e, '\0'), no);
      sealPage(p.b);
      buf.append(reinterpret_cast<char*>(p.b), kPageSize);
      // Leaves are written in batches of up to 256 pages.
      if (buf.size() >= 256 * kPageSize || l + 1 == leaves) {
        // The first page of the batch: for 3 leaves from page 2, no is 4 and firstNo is 4 + 1 - 3
        // = 2.
        uint32_t firstNo = no + 1 - static_cast<uint32_t>(buf.size() / kPageSize);
        if (!writeAt(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(firstNo) * static_cast<off_t>(kPageSize)))
          return false;
        buf.clear();
      }
    }
    // The count covers the leaves before allocPage hands out pages for the internal nodes.
    header_.pageCount += static_cast<uint32_t>(leaves);
    // Internal levels until one node remains.
    const size_t fan = capacity(e + 4) + 1;
    while (level.size() > 1) {
      std::vector<std::pair<std::string, uint32_t>> up;
      for (size_t i = 0; i < level.size(); i += fan) {
        size_t end = std::min(level.size(), i + fan);
        p.init(kInternal, slot);
        // The group's first child becomes the left pointer; each further child goes in with its
        // first key as separator.
        p.setLeft(level[i].second);
        for (size_t j = i + 1; j < end; ++j) {
          unsigned char* it = p.item(j - i - 1, e + 4);
          std::memcpy(it, level[j].first.data(), e);
          putLe32(it + e, level[j].second);
        }
        p.setCount(end - i - 1);
        uint32_t no = allocPage();
        if (!writePage(no, p)) return false;
        // Each new node passes up its first child's key.
        up.emplace_back(level[i].first, no);
      }
      level.swap(up);
    }
    // The single node left is the root.
    header_.tags[s].root = level.front().second;
  }
  // endChange lowers the flag and writes the header that names the new roots.
  return endChange();
}

bool IndexFile::sync() {
  // With no open file there is nothing to sync, and that counts as success.
  if (!fd_.valid()) return true;
  wrote_ = false;
  return syncData(fd_.get());
}

}  // namespace qp::platform::qelsrvdb
