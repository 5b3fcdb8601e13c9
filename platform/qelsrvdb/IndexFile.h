// The index file of a table: every tag of the table as a B+tree in one
// file of 4096-byte pages, shared on disk by all handles and processes.
//
// Page 0 is the header: a magic, a flag raised while a change is under
// way, a flag telling that everything was synced to disk after the last
// change (lowered, and synced, before the first change after it), the
// stamp of the table generation and the record count the index was last
// brought up to date with, the page count, a change counter, the tag
// descriptions (name, key and filter expressions, key type and length,
// unique flag, root page) and a checksum of the whole page.  Page 1 holds
// a copy of the tag descriptions, written when they are set or the index
// is rebuilt: a damaged header is found by its checksum, and the copy lets
// the index be rebuilt from the table all the same.  The other pages are
// tree nodes.  Files of the first layout (version 1: no checksum, no copy)
// are read and rebuilt in the current one at their first use.  An
// index entry is the key (fixed length per tag; numeric keys are doubles
// encoded so that bytes compare in numeric order) followed by the record
// number big-endian, so entries are unique and sort by key then record.
//
// Every node page carries a checksum, so a page damaged on disk makes
// the lookup fail and the table rebuild the index.
//
// Nothing is cached between calls: every operation reads the pages it
// needs, so a change made by another process is seen at once; only while
// a caller holds the exclusive lock for a run of changes (keepPages) are
// the pages read or written kept in memory, and let go at its end.  Callers
// hold the table's lock (shared to read, exclusive to change) around every
// call.  Deleted entries leave pages as they are (no merging); a rebuild
// (at pack, or when the index is found stale or damaged) writes compact
// pages again.  Any malformed page makes a call fail rather than crash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/qelsrvdb/FileIo.h"

namespace qp::platform::qelsrvdb {

constexpr size_t kPageSize = 4096;
constexpr int kMaxTags = 8;
constexpr size_t kMaxTagExpr = 223;
constexpr int kMaxKeyLen = 240;
constexpr uint32_t kIndexVersion = 2;
constexpr uint32_t kFirstNodePage = 2;

struct TagSlot {
  std::string name;
  std::string expression;
  std::string filter;
  bool unique = false;
  char keyType = 'C';  // 'C' text, 'N' number
  int keyLen = 0;
  uint32_t root = 0;
};

struct IndexHeader {
  uint32_t version = kIndexVersion;  // an older layout is rebuilt before use
  bool updating = false;
  bool synced = true;  // everything written was on disk when no change was under way
  uint64_t stamp = 0;
  uint32_t recCount = 0;
  uint32_t pageCount = kFirstNodePage;
  uint64_t changes = 0;
  std::vector<TagSlot> tags;
};

enum class Found { Yes, End, Error };

class IndexFile {
 public:
  IndexFile();
  ~IndexFile();
  IndexFile(IndexFile&&) noexcept;
  IndexFile& operator=(IndexFile&&) noexcept;
  // Opens an existing index file; false when it cannot be opened.
  bool open(const std::string& path);
  // Creates a new file (fails when it exists) holding header with empty
  // trees for its tags.
  bool create(const std::string& path, IndexHeader header);
  bool isOpen() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // Reads page 0 into header(); false when it is not a valid header
  // (damaged: wrong magic or version, checksum or values out of range).
  bool readHeader();
  // Reads the copy of the tag descriptions into header() in place of a
  // damaged header (the rest reads as stale, so the trees are rebuilt);
  // false when the copy is damaged too.
  bool readTagCopy();
  // True when the copy page holds header()'s tag descriptions intact.
  bool tagCopyMatches();
  bool writeTagCopy();
  IndexHeader& header() { return header_; }
  bool writeHeader();
  // Marks a change under way (written before the change's first page).
  bool beginChange();
  // Writes the header with the change flag down and the counter advanced.
  bool endChange();
  // Records in the header that table, memo and index are all on disk
  // (the caller has synced the table and memo files).
  bool markSynced();
  // True when this handle changed the index since it last marked it synced.
  bool changedSinceMark() const { return changedSinceMark_; }

  // Entry operations on the tag of the given slot.
  bool insert(int slot, std::string_view entry);
  bool remove(int slot, std::string_view entry);
  // First entry >= target (> when strict).
  Found seekGE(int slot, std::string_view target, bool strict, std::string* out);
  // Last entry < target (<= when orEqual).
  Found seekLT(int slot, std::string_view target, bool orEqual, std::string* out);
  Found first(int slot, std::string* out);
  // Hands take the entries >= from (> when strict) in order until take
  // returns false (Found::Yes) or the tag ends (Found::End); Found::Error
  // on a damaged page.
  Found scan(int slot, std::string_view from, bool strict,
             const std::function<bool(std::string_view)>& take);
  Found last(int slot, std::string* out);

  // Replaces every tree with the given entries (sorted, one flat buffer of
  // fixed-size entries per slot) and writes a fresh header.
  bool rebuild(const std::vector<std::string>& sortedEntries);

  // Keeps the node pages read or written in memory until it is called
  // with false (the caller holding the exclusive lock all along); the
  // changes of such a run raise the change flag at their first and lower
  // it at the end of the run.  False when the header cannot be written.
  bool keepPages(bool keep);

  // Makes what was written durable.
  bool sync();
  bool wroteSinceSync() const { return wrote_; }
  int fd() const { return fd_.get(); }

  struct Page;  // one node page in memory

 private:
  bool readPage(uint32_t no, int slot, Page& page);
  bool writePage(uint32_t no, const Page& page);
  uint32_t allocPage();
  size_t entrySize(int slot) const;
  bool insertInto(int slot, uint32_t pageNo, std::string_view entry, int depth, bool* split,
                  std::string* sepOut, uint32_t* newPageOut);
  uint32_t descendToLeaf(int slot, std::string_view target, bool strictSeparator, bool* ok);
  bool writeEmptyRoots();

  UniqueFd fd_;
  std::string path_;
  IndexHeader header_;
  bool wrote_ = false;
  bool changedSinceMark_ = false;
  bool keepPages_ = false;
  std::unordered_map<uint32_t, std::unique_ptr<Page>> kept_;
};

// Key encoding helpers.
std::string encodeNumberKey(double value);
std::string entryOf(std::string_view key, uint32_t recNo);
uint32_t entryRecNo(std::string_view entry);

}  // namespace qp::platform::qelsrvdb
