// The engine's C-style interface: handles, navigation, fields, locks and
// filtered walks, on top of the table files of TableStore.cpp.
#include "platform/qelsrvdb/qelsrvdb.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "platform/AsciiText.h"
#include "platform/qelsrvdb/EngineTypes.h"
#include "platform/qelsrvdb/FileIo.h"
#include "platform/qelsrvdb/TagChoice.h"

using namespace qp::platform::qelsrvdb;

namespace {

// Drops the memo text read for the record and the memo text assigned to it, and clears the changed
// and appending marks. Every path that replaces the current record calls it, so the memos of one
// record are never shown or written for another.
void resetRecordCaches(DATA4* d) {
  for (auto& m : d->memoCache) m.reset();
  for (auto& m : d->pendingMemo) m.reset();
  d->changed = false;
  d->appending = false;
}

// Leaves the handle on no record: record number 0 and a record buffer of recordLen blanks, so
// field reads at end of file see blanks. Nothing is written here; callers that may hold a changed
// record call leaveRecord first.
void setEof(DATA4* d) {
  resetRecordCaches(d);
  d->recNo = 0;
  d->eof = true;
  d->rec.assign(d->recordLen, ' ');
  d->posValid = false;
}

// Passes rc to setError with the table's engine handle (null when d is null) and returns its
// result, so the error is also kept for code4errorCode.
int fail(DATA4* d, int rc) { return setError(d ? d->code : nullptr, rc); }

// Reads record n into the current record (caller holds the shared lock).
int loadRecord(DATA4* d, long n) {
  // The record is read into a local first, so a failed read leaves the current record and its
  // caches as they were.
  std::string r;
  if (!readRecordAt(d, n, &r)) return fail(d, e4read);
  resetRecordCaches(d);
  d->rec = std::move(r);
  d->recNo = n;
  d->eof = false;
  // The index position is unknown after a plain load; currentEntry then builds it from the
  // record's key.
  d->posValid = false;
  return r4success;
}

// Keeps the index entry that was found, so that the next step in tag order starts from exactly
// this entry instead of one computed again from the record.
int landOnEntry(DATA4* d, const std::string& entry) {
  int rc = loadRecord(d, static_cast<long>(entryRecNo(entry)));
  if (rc != r4success) return rc;
  d->posEntry = entry;
  d->posValid = true;
  return r4success;
}

// Before the current record is left: a pending new record is dropped, a
// changed one written.
int leaveRecord(DATA4* d) {
  // A pending new record is dropped without being written: the handle ends on no record, as at end
  // of file.
  if (d->appending) {
    resetRecordCaches(d);
    d->recNo = 0;
    d->eof = true;
    d->rec.assign(d->recordLen, ' ');
    return r4success;
  }
  // Non-negative results of writeCurrentRecord pass through unchanged; negative ones are also
  // recorded on the engine handle.
  int rc = writeCurrentRecord(d);
  return rc < 0 ? fail(d, rc) : rc;
}

// A header that cannot be read counts as 0 records. recordsSeen only grows: it is the largest
// count any header read has shown.
uint32_t recordCount(DATA4* d) {
  uint32_t count = 0;
  uint64_t stamp = 0;
  if (!readTableHeader(d, &count, &stamp)) return 0;
  d->recordsSeen = std::max(d->recordsSeen, static_cast<long>(count));
  return count;
}

// Whether record recNo is in the table; one within the count seen before
// needs no new look at the header.
bool recordPresent(DATA4* d, long recNo) {
  // Example: with recordsSeen 10, record 7 is present without a header read; record 12 makes
  // recordCount read the header again.
  if (recNo < 1) return false;
  return recNo <= d->recordsSeen || recNo <= static_cast<long>(recordCount(d));
}

// The index position of the current record under tag t (its key whether or
// not the tag's filter admits it).
std::string currentEntry(DATA4* d, TAG4* t) {
  // The remembered entry is reused only when it has this tag's entry length (keyLen + 4 bytes) and
  // names the current record; otherwise the entry is built from the key of the record buffer.
  if (d->posValid && d->posEntry.size() == static_cast<size_t>(t->keyLen) + 4 &&
      entryRecNo(d->posEntry) == static_cast<uint32_t>(d->recNo))
    return d->posEntry;
  RecordBufferView view(d, d->rec, d->recNo);
  return entryOf(tagKeyOf(t, view), static_cast<uint32_t>(d->recNo));
}

// Runs an index lookup under the shared lock and, when it finds an entry,
// makes that record current.  A damaged index is rebuilt from the table
// once and the lookup repeated.
int indexLookup(DATA4* d, const std::function<Found(std::string*)>& lookup, Found* found,
                std::string* entry) {
  // The first attempt runs the lookup. An error (or an entry naming no record) rebuilds the index
  // under the exclusive lock and runs it a second time; a second error gives e4tag. The lock is
  // taken afresh on each pass and released when the pass ends.
  for (int attempt = 0;; ++attempt) {
    TableLock lock(d, LockKind::Shared);
    int rc = prepareIndexRead(d, lock);
    if (rc < 0) return fail(d, rc);
    *found = lookup(entry);
    if (*found == Found::Yes) {
      // An entry naming no record of the table means a damaged index.
      const uint32_t recNo = entryRecNo(*entry);
      // Record number 0 or one beyond the table's count is treated as an index error.
      if (recordPresent(d, recNo)) return landOnEntry(d, *entry);
      *found = Found::Error;
    }
    // End is success without moving; the caller reads *found to tell it apart.
    if (*found == Found::End) return r4success;
    if (attempt > 0) return fail(d, e4tag);
    // The same lock is raised to exclusive before the rebuild, so no other handle reads the index
    // meanwhile.
    lock.acquire(LockKind::Exclusive);
    rc = rebuildDamagedIndex(d);
    if (rc < 0) return fail(d, rc);
  }
}

// One step in the selected order.
int stepOnce(DATA4* d, bool forward) {
  // Record-number order. Example: on record 5 of 5, a forward step gives next 6, which is past the
  // count: end of file. Going back from record 1 gives next 0: r4bof, and record 1 stays current.
  if (!d->selected) {
    const long count = static_cast<long>(recordCount(d));
    long next = d->recNo + (forward ? 1 : -1);
    if (next > count) {
      setEof(d);
      return r4eof;
    }
    if (next < 1) return count > 0 ? r4bof : r4eof;
    TableLock lock(d, LockKind::Shared);
    return loadRecord(d, next);
  }
  TAG4* t = d->selected;
  // Forward steps seek from the current entry with seekGE, backward steps with seekLT, both on the
  // selected tag's slot.
  const std::string from = currentEntry(d, t);
  std::string e;
  Found f = Found::End;
  int rc = indexLookup(
      d,
      [&](std::string* out) {
        return forward ? d->index.seekGE(t->slot, from, true, out)
                       : d->index.seekLT(t->slot, from, false, out);
      },
      &f, &e);
  if (rc != r4success) return rc;
  // Running off the end goes to end of file; running off the beginning returns r4bof and stays on
  // the current record.
  if (f == Found::End) {
    if (forward) {
      setEof(d);
      return r4eof;
    }
    return r4bof;
  }
  return r4success;
}

// Top is record 1 and bottom is the last record in record order; with a tag selected, they are the
// first and last entries of the tag.
int goEnd(DATA4* d, bool top) {
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  if (!d->selected) {
    const long count = static_cast<long>(recordCount(d));
    // On an empty table both ends are end of file.
    if (count == 0) {
      setEof(d);
      return r4eof;
    }
    TableLock lock(d, LockKind::Shared);
    return loadRecord(d, top ? 1 : count);
  }
  TAG4* t = d->selected;
  std::string e;
  Found f = Found::End;
  rc = indexLookup(
      d, [&](std::string* out) { return top ? d->index.first(t->slot, out) : d->index.last(t->slot, out); },
      &f, &e);
  if (rc != r4success) return rc;
  if (f == Found::End) {
    setEof(d);
    return r4eof;
  }
  return r4success;
}

// Every record tested counts in visited, including when the walk has no query. The view includes
// pendingMemo, so memo text assigned but not yet written is what the query sees.
bool recordMatches(RELATE4* r) {
  ++r->visited;
  if (!r->query) return true;
  DATA4* d = r->data;
  RecordBufferView view(d, d->rec, d->recNo, &d->pendingMemo);
  return r->query->isTrue(view);
}

// Moves on from the current position until a record matches the query.
int relateSettle(RELATE4* r, int rc, bool forward) {
  while (rc == r4success && !recordMatches(r)) rc = stepOnce(r->data, forward);
  // Only r4eof ends the walk. r4bof and errors leave r->eof as it was, and the caller decides.
  if (rc == r4eof) r->eof = true;
  return rc;
}

// A walk served by a tag: from candidate position `from` on (in the
// direction given) to the first candidate that matches the query.
// Candidates read ahead at a time in a forward walk: one lock and one
// look at the journal for them all, the memory of a few dozen kilobytes.
constexpr size_t kReadAhead = 64;

// Candidate i of a forward walk made current from the images read ahead,
// reading the next ones when i is not among them.
int loadAhead(RELATE4* r, size_t i) {
  DATA4* d = r->data;
  // The block read ahead is reused while i lies inside it and this handle has written no record
  // since (recordWrites unchanged). Example: aheadFrom 64 with 64 images holds i 64 to 127; i 128
  // reads a new block from 128.
  const bool held = i >= r->aheadFrom && i - r->aheadFrom < r->ahead.size() &&
                    r->aheadWrites == d->recordWrites;
  if (!held) {
    // Near the end of the list the block is shorter. Example: 130 candidates and i 128 read only
    // 2. The caller keeps i below candidates.size().
    const size_t count = std::min(kReadAhead, r->candidates.size() - i);
    TableLock lock(d, LockKind::Shared);
    r->ahead.clear();
    // All images of the block are read under one shared lock.
    if (!readRecordsAt(d, r->candidates.data() + i, count, &r->ahead)) {
      // A failed read leaves an empty block, so the next call reads again instead of using partial
      // images.
      r->ahead.clear();
      return fail(d, e4read);
    }
    r->aheadFrom = i;
    r->aheadWrites = d->recordWrites;
  }
  // The same state loadRecord sets, taken from the image instead of a fresh read.
  resetRecordCaches(d);
  d->rec = r->ahead[i - r->aheadFrom];
  d->recNo = static_cast<long>(r->candidates[i]);
  d->eof = false;
  d->posValid = false;
  return r4success;
}

int candidateSettle(RELATE4* r, size_t from, bool forward) {
  DATA4* d = r->data;
  const size_t n = r->candidates.size();
  // A backward walk decrements an unsigned index; the break on i == 0 below stops it before it
  // would wrap.
  for (size_t i = from; i < n; forward ? ++i : --i) {
    int rc = r4success;
    if (forward) {
      rc = loadAhead(r, i);
    } else {
      // Backward steps read one candidate at a time, without the read-ahead block.
      TableLock lock(d, LockKind::Shared);
      rc = loadRecord(d, static_cast<long>(r->candidates[i]));
    }
    // A read error ends the walk at end of file.
    if (rc < 0) {
      r->eof = true;
      return rc;
    }
    if (recordMatches(r)) {
      r->at = i;
      r->eof = false;
      return r4success;
    }
    if (!forward && i == 0) break;
  }
  // Running out backwards returns r4bof and leaves r->at and r->eof unchanged.
  if (!forward && n > 0) return r4bof;
  setEof(d);
  r->eof = true;
  // r->at = n marks the walk as past its last candidate. candidateStep then answers a forward step
  // with r4eof and starts a backward step from the last candidate.
  r->at = n;
  return r4eof;
}

// Starts a walk: served by a tag when one can serve the query.
int relateStart(RELATE4* r) {
  DATA4* d = r->data;
  r->visited = 0;
  r->byCandidates = false;
  r->candidates.clear();
  r->ahead.clear();
  r->tagUsed.clear();
  r->eof = false;
  // Tags are tried only when the relation allows them and has a query. A changed current record is
  // written before the index is read for candidates.
  if (r->useTags && r->query) {
    int rc = leaveRecord(d);
    if (rc < 0) return rc;
    rc = chooseCandidates(d, *r->query, &r->candidates, &r->tagUsed);
    // A negative result is an error. 0 means no tag can serve, and the walk falls through to visit
    // every record from d4top.
    if (rc < 0) return fail(d, rc);
    if (rc == 1) {
      r->byCandidates = true;
      return candidateSettle(r, 0, true);
    }
  }
  return relateSettle(r, d4top(d), true);
}

// One step of a walk served by a tag.
int candidateStep(RELATE4* r, bool forward) {
  DATA4* d = r->data;
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  const size_t n = r->candidates.size();
  // Forward: at >= n means the walk is already past its candidates; otherwise the search goes on
  // from the next one.
  if (forward) return r->at >= n ? r4eof : candidateSettle(r, r->at + 1, true);
  if (n == 0) return r4eof;
  // At end of file, or past the last candidate, a backward step begins at the last candidate.
  if (d->eof || r->at >= n) return candidateSettle(r, n - 1, false);
  // No candidate comes before the first one, so the step stops there.
  if (r->at == 0) return r4bof;
  return candidateSettle(r, r->at - 1, false);
}

void markChanged(DATA4* d) {
  // A pending new record is not marked, since d4append writes it. At end of file (recNo 0) nothing
  // is marked either.
  if (!d->appending && d->recNo > 0) d->changed = true;
}

bool assignable(FIELD4* f) {
  // Fields can be assigned on an existing current record or a pending new one, not at end of file.
  return f && f->data && (f->data->appending || f->data->recNo > 0);
}

char* fieldBytes(FIELD4* f) {
  // The pointer is into the record buffer and is valid until rec is reassigned.
  const FieldDesc& fd = f->data->fields[static_cast<size_t>(f->index)];
  return f->data->rec.data() + fd.offset;
}

const FieldDesc& descOf(FIELD4* f) { return f->data->fields[static_cast<size_t>(f->index)]; }

// Trims blanks at both ends, then pads on the left. Example: width 5 and text " 12 " gives "
// 12"; text "123456" gives "*****".
void assignRightJustified(FIELD4* f, const char* text, size_t n) {
  const FieldDesc& fd = descOf(f);
  const size_t len = static_cast<size_t>(fd.len);
  char* p = fieldBytes(f);
  while (n > 0 && *text == ' ') ++text, --n;
  while (n > 0 && text[n - 1] == ' ') --n;
  if (n > len) {
    std::memset(p, '*', len);
    return;
  }
  std::memset(p, ' ', len - n);
  std::memcpy(p + (len - n), text, n);
}

// The memo text of the current record, assigned or as read (then kept
// until the record is left or the text is dropped with f4memoFree).
const std::string& memoValue(FIELD4* f) {
  DATA4* d = f->data;
  const size_t i = static_cast<size_t>(f->index);
  // Assigned text takes precedence over the stored memo. The stored text is read once, from the
  // field's bytes in the record, and cached until the record is left or f4memoFree is called.
  if (d->pendingMemo[i]) return *d->pendingMemo[i];
  if (!d->memoCache[i]) {
    const FieldDesc& fd = d->fields[i];
    d->memoCache[i] = readMemo(d, std::string_view(d->rec).substr(static_cast<size_t>(fd.offset),
                                                               static_cast<size_t>(fd.len)));
  }
  return *d->memoCache[i];
}

bool isMemo(FIELD4* f) {
  char t = descOf(f).type;
  // 'M', 'G' and 'B' fields are all handled as memo fields.
  return t == 'M' || t == 'G' || t == 'B';
}

}  // namespace

// ---- engine handle ------------------------------------------------------------

CODE4* code4initP() { return new (std::nothrow) CODE4(); }

int code4initUndoP(CODE4* code) {
  // Relations are freed first, so the d4close calls below have none to detach. d4close always
  // removes its table from the list, even when it fails, so the loop ends.
  if (!code) return e4param;
  code->relations.clear();
  while (!code->tables.empty()) d4close(code->tables.front().get());
  delete code;
  return r4success;
}

int code4lockAttempts(CODE4* code, int attempts) {
  if (!code) return e4param;
  int old = code->lockAttempts;
  // Values below 1 become 1; the old setting is returned.
  code->lockAttempts = std::max(1, attempts);
  return old;
}

int code4lockAttemptsSingle(CODE4* code, int attempts) {
  if (!code) return e4param;
  int old = code->lockAttemptsSingle;
  code->lockAttemptsSingle = std::max(1, attempts);
  return old;
}

// Only the handle is checked; the flag is not stored.
int code4errOff(CODE4* code, int) { return code ? r4success : e4param; }

int code4memStartBlock(CODE4* code, int) { return code ? r4success : e4param; }

int code4accessMode(CODE4* code, int mode) {
  if (!code) return e4param;
  int old = code->accessMode;
  // Any mode other than 1 is stored as 0.
  code->accessMode = mode == 1 ? 1 : 0;
  return old;
}

int code4errorCode(CODE4* code) { return code ? code->errorCode : e4param; }

void code4errorClear(CODE4* code) {
  if (code) code->errorCode = 0;
}

// ---- tables ---------------------------------------------------------------------

void d4stampFiles(const char* path, qp::platform::TChangeStamp& stamp) {
  // A table path that does not resolve adds the path as given and no siblings. For each sibling
  // file, the resolved name is added when it is found, and the built name when it is not.
  const std::string table = path != nullptr ? resolvePath(path) : std::string();
  stamp.Add(table.empty() ? std::string(path != nullptr ? path : "") : table);
  if (table.empty()) return;
  for (const char* ext : {".FPT", ".QIX", ".QJL"}) {
    const std::string sibling = siblingPath(table, ext);
    const std::string found = resolvePath(sibling);
    stamp.Add(found.empty() ? sibling : found);
  }
}

DATA4* d4open(CODE4* code, const char* path) {
  if (!code || !path || !*path) return nullptr;
  DATA4* d = openTable(code, path);
  // A new handle starts on the first record, or at end of file on an empty table; the positioning
  // result is not returned.
  if (d) goEnd(d, true);
  return d;
}

int d4damage(DATA4* d) { return d ? d->damage : 0; }

const char* d4damageText(DATA4* d) { return d ? d->damageText.c_str() : ""; }

int d4close(DATA4* d) {
  if (!d) return e4param;
  // The steps run in order: end any journal group, write a changed record (a pending append is
  // dropped), then finish the table. A failure skips the later steps, but the files are still
  // closed and the handle freed.
  int rc = endJournalGroup(d);
  if (rc >= 0 && !d->appending) rc = writeCurrentRecord(d);
  if (rc >= 0) rc = finishTable(d);
  CODE4* code = d->code;
  for (auto& r : code->relations) {
    // Relations on this table keep a null table, so later calls on them return e4param.
    if (r->data == d) r->data = nullptr;
  }
  closeTableFiles(d);
  // Freeing the unique_ptr destroys the DATA4; d must not be used after this.
  code->tables.remove_if([d](const std::unique_ptr<DATA4>& p) { return p.get() == d; });
  return rc < 0 ? setError(code, rc) : r4success;
}

TAG4* d4tag(DATA4* d, const char* name) {
  if (!d || !name) return nullptr;
  for (auto& t : d->tags) {
    // Names are compared ignoring ASCII case. A miss records e4tag on the engine handle and
    // returns null.
    if (qp::AsciiIEquals(t->name, name)) return t.get();
  }
  setError(d->code, e4tag);
  return nullptr;
}

int d4tagSelect(DATA4* d, TAG4* tag) {
  if (!d) return e4param;
  // A tag of another table is refused. The remembered position belongs to the old order, so it is
  // dropped.
  if (tag && tag->data != d) return fail(d, e4param);
  d->selected = tag;
  d->posValid = false;
  return r4success;
}

TAG4* d4tagSelected(DATA4* d) { return d ? d->selected : nullptr; }

const char* t4alias(TAG4* tag) { return tag ? tag->name.c_str() : ""; }

int d4top(DATA4* d) { return d ? goEnd(d, true) : e4param; }

int d4bottom(DATA4* d) { return d ? goEnd(d, false) : e4param; }

int d4skip(DATA4* d, long count) {
  if (!d) return e4param;
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  // A zero count still writes a changed record and reports whether the handle is at end of file.
  if (count == 0) return d->eof ? r4eof : r4success;
  // From end of file, a backward skip first goes to the bottom, which counts as one step. Example:
  // d4skip(-3) lands on the bottom, then steps back 2 more.
  if (d->eof) {
    if (count > 0) return r4eof;
    rc = goEnd(d, false);
    if (rc != r4success) return rc;
    ++count;
  }
  const bool forward = count > 0;
  // The first step that is not r4success (r4eof, r4bof or an error) ends the skip, and its result
  // is returned.
  for (long n = forward ? count : -count; n > 0; --n) {
    rc = stepOnce(d, forward);
    if (rc != r4success) return rc;
  }
  return r4success;
}

int d4goEof(DATA4* d) {
  if (!d) return e4param;
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  setEof(d);
  return r4success;
}

int d4go(DATA4* d, long recNo) {
  if (!d) return e4param;
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  // A record number outside the table is not an error: the handle goes to end of file and returns
  // r4entry.
  if (!recordPresent(d, recNo)) {
    setEof(d);
    return r4entry;
  }
  TableLock lock(d, LockKind::Shared);
  return loadRecord(d, recNo);
}

// A null handle counts as end of file.
int d4eof(DATA4* d) { return !d || d->eof ? 1 : 0; }

long d4recNo(DATA4* d) { return d && !d->eof ? d->recNo : 0; }

long d4recCountDo(DATA4* d) { return d ? static_cast<long>(recordCount(d)) : 0; }

long d4recCount(DATA4* d) { return d4recCountDo(d); }

namespace {

int seekKey(DATA4* d, const std::string& key, bool isNumber, double number) {
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  TAG4* t = d->selected;
  if (!t) return fail(d, e4tag);
  bool tooLong = false;
  std::string k = isNumber ? encodeNumberKey(number) : tagKeyOfText(t, key, &tooLong);
  // A number sought on a non-numeric tag is turned into rounded decimal text. Example: 42.7
  // becomes "43".
  if (isNumber && t->keyType != 'N') {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", number);
    k = tagKeyOfText(t, buf, &tooLong);
  }
  // Record number 0 is below any real record, so seekGE lands on the first entry of the key in the
  // tag.
  const std::string target = entryOf(k, 0);
  std::string e;
  Found f = Found::End;
  rc = indexLookup(d, [&](std::string* out) { return d->index.seekGE(t->slot, target, false, out); }, &f, &e);
  if (rc != r4success) return rc;
  if (f == Found::End) {
    setEof(d);
    return r4eof;
  }
  // An exact match needs the entry's key bytes to equal k. A key cut to fit the tag can never
  // match exactly, so it gives r4after.
  return !tooLong && e.compare(0, k.size(), k) == 0 ? r4success : r4after;
}

}  // namespace

int d4seek(DATA4* d, const char* key) {
  if (!d) return e4param;
  return seekKey(d, key ? key : "", false, 0);
}

int d4seekDouble(DATA4* d, double key) {
  if (!d) return e4param;
  return seekKey(d, std::string(), true, key);
}

int d4seekNext(DATA4* d, const char* key) {
  if (!d) return e4param;
  TAG4* t = d->selected;
  if (!t) return fail(d, e4tag);
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  bool tooLong = false;
  std::string k = tagKeyOfText(t, key ? key : "", &tooLong);
  // Without a current record, with a key that is too long, or with a current record that has
  // another key, this is a plain seek.
  if (d->eof || d->recNo <= 0 || tooLong) return seekKey(d, key ? key : "", false, 0);
  std::string from = currentEntry(d, t);
  if (from.compare(0, k.size(), k) != 0) return seekKey(d, key ? key : "", false, 0);
  std::string e;
  Found f = Found::End;
  // The search goes from the current entry to the next entry of the tag; the key comparison below
  // tells whether it still has the key.
  rc = indexLookup(d, [&](std::string* out) { return d->index.seekGE(t->slot, from, true, out); }, &f, &e);
  if (rc != r4success) return rc;
  if (f == Found::End) {
    setEof(d);
    return r4eof;
  }
  return e.compare(0, k.size(), k) == 0 ? r4success : r4after;
}

int d4lock(DATA4* d, long recNo) {
  // Record numbers below 1 are invalid. A lock this handle already holds succeeds at once, without
  // another try or a re-read.
  if (!d || recNo < 1) return d ? fail(d, e4param) : e4param;
  if (d->locks.count(recNo)) return r4success;
  // Each record has its own lock byte in the table file; recordLockByte gives its position.
  if (!lockWithAttempts(d->dataFd.get(), recordLockByte(recNo), LockKind::Exclusive,
                        d->code->lockAttemptsSingle))
    return r4locked;
  d->locks.insert(recNo);
  // The current record is read again under the lock, so that a value read
  // before locking (a counter) cannot be stale when it is updated.
  if (recNo == d->recNo && !d->eof && !d->changed && !d->appending) {
    TableLock lock(d, LockKind::Shared);
    // loadRecord clears the index position, so it is saved and restored, and a step in tag order
    // after the lock continues from the same entry.
    std::string keepPos = d->posEntry;
    bool keepValid = d->posValid;
    int rc = loadRecord(d, recNo);
    d->posEntry = keepPos;
    d->posValid = keepValid;
    if (rc != r4success) return rc;
  }
  return r4success;
}

int d4unlock(DATA4* d) {
  if (!d) return e4param;
  // A pending new record is neither written nor dropped here.
  int rc = d->appending ? r4success : writeCurrentRecord(d);
  // Every lock is released even when writing the record failed; the write error is still returned.
  for (long r : d->locks) unlock(d->dataFd.get(), recordLockByte(r));
  d->locks.clear();
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4flush(DATA4* d) {
  if (!d) return e4param;
  // A pending new record is not part of the table yet; what was written
  // before it (earlier appends with their memos and index entries) is.
  int rc = d->appending ? syncWritten(d) : flushTable(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4appendStart(DATA4* d, int useMemoEntries) {
  if (!d) return e4param;
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  // A nonzero useMemoEntries keeps the current record's fields, and its cached memo text, as
  // starting values. At end of file there is nothing to keep, so the record starts blank.
  if (useMemoEntries == 0 || d->recNo <= 0) {
    d->rec.assign(d->recordLen, ' ');
    for (auto& m : d->memoCache) m.reset();
  }
  for (auto& m : d->pendingMemo) m.reset();
  // The first byte is the deletion mark, so a new record always starts undeleted.
  d->rec[0] = ' ';
  d->appending = true;
  d->changed = false;
  d->recNo = 0;
  d->eof = false;
  d->posValid = false;
  return r4success;
}

void d4blank(DATA4* d) {
  if (!d) return;
  // The deletion mark in byte 0 is kept; every field byte and memo becomes blank.
  std::memset(d->rec.data() + 1, ' ', d->recordLen - 1);
  for (auto& m : d->pendingMemo) m.reset();
  for (auto& m : d->memoCache) m.reset();
  markChanged(d);
}

int d4append(DATA4* d) {
  if (!d) return e4param;
  // Refused at end of file when no append is pending.
  if (!d->appending && d->recNo <= 0) return fail(d, e4param);
  int rc = appendCurrentRecord(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

namespace {

// The side files of a journal entry; false when one is malformed.
bool sideFiles(const SIDEFILE4* files, int count, std::vector<SideFile>* kept) {
  for (int i = 0; i < count; ++i) {
    // A null path, or a nonzero size with null data, is malformed. A zero size with null data
    // stands for empty content. The views point into the caller's buffers and are used only during
    // the call.
    if (!files[i].path || (files[i].size > 0 && !files[i].data)) return false;
    kept->push_back({files[i].path, std::string_view(files[i].data ? files[i].data : "", files[i].size)});
  }
  return true;
}

}  // namespace

int d4appendJournaled(DATA4* d, const SIDEFILE4* files, int count) {
  // Bad arguments return e4param directly, without recording it on the engine handle.
  if (!d || count < 0 || (count > 0 && !files)) return e4param;
  if (!d->appending && d->recNo <= 0) return fail(d, e4param);
  std::vector<SideFile> kept;
  if (!sideFiles(files, count, &kept)) return fail(d, e4param);
  int rc = appendJournaled(d, kept);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4journalFiles(DATA4* d, const SIDEFILE4* files, int count) {
  if (!d || count < 0 || (count > 0 && !files)) return e4param;
  std::vector<SideFile> kept;
  if (!sideFiles(files, count, &kept)) return fail(d, e4param);
  int rc = journalFiles(d, kept);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4writeJournaled(DATA4* d) {
  if (!d) return e4param;
  // A pending new record cannot be written this way; it goes through d4appendJournaled.
  if (d->appending) return fail(d, e4param);
  int rc = writeJournaled(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4journalSync(DATA4* d) {
  if (!d) return e4param;
  int rc = syncJournal(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4journalGroupBegin(DATA4* d) {
  if (!d) return e4param;
  int rc = beginJournalGroup(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4journalGroupEnd(DATA4* d) {
  if (!d) return e4param;
  int rc = endJournalGroup(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

void d4delete(DATA4* d) {
  if (!d || (!d->appending && d->recNo <= 0)) return;
  // The record is marked changed only when the mark actually changes.
  if (d->rec[0] != '*') {
    d->rec[0] = '*';
    markChanged(d);
  }
}

void d4recall(DATA4* d) {
  if (!d || (!d->appending && d->recNo <= 0)) return;
  if (d->rec[0] != ' ') {
    d->rec[0] = ' ';
    markChanged(d);
  }
}

// A blank record at end of file never counts as deleted.
int d4deleted(DATA4* d) { return d && !d->eof && d->rec[0] == '*' ? 1 : 0; }

namespace {

// Packs (dropDeleted) or only compresses the memo file, then goes to the top.
int rewriteAndGoTop(DATA4* d, bool dropDeleted) {
  if (!d) return e4param;
  int rc = rewriteTable(d, dropDeleted);
  if (rc < 0) return fail(d, rc);
  // The result of going to the top is not returned; the rewrite's result is.
  goEnd(d, true);
  return r4success;
}

}  // namespace

int d4pack(DATA4* d) { return rewriteAndGoTop(d, true); }

int d4memoCompress(DATA4* d) { return rewriteAndGoTop(d, false); }

int d4reindex(DATA4* d) {
  if (!d) return e4param;
  int rc = leaveRecord(d);
  if (rc < 0) return rc;
  // A table without an index has nothing to rebuild, so this succeeds.
  if (!d->hasIndex) return r4success;
  // The rebuild and its sync both happen under the exclusive lock.
  TableLock lock(d, LockKind::Exclusive);
  rc = rebuildIndex(d);
  if (rc < 0) return fail(d, rc);
  rc = syncAllLocked(d);
  return rc < 0 ? fail(d, rc) : r4success;
}

int d4numFields(DATA4* d) { return d ? static_cast<int>(d->fields.size()) : 0; }

FIELD4* d4fieldJ(DATA4* d, int j) {
  // j counts from 1. Out-of-range values return null without recording an error, unlike d4field.
  if (!d || j < 1 || j > static_cast<int>(d->fields.size())) return nullptr;
  return d->fieldHandles[static_cast<size_t>(j - 1)].get();
}

FIELD4* d4field(DATA4* d, const char* name) {
  if (!d || !name) return nullptr;
  for (size_t i = 0; i < d->fields.size(); ++i) {
    if (qp::AsciiIEquals(d->fields[i].name, name)) return d->fieldHandles[i].get();
  }
  setError(d->code, e4field);
  return nullptr;
}

// ---- fields -----------------------------------------------------------------------

const char* f4name(FIELD4* f) { return f ? descOf(f).name.c_str() : ""; }

int f4type(FIELD4* f) { return f ? descOf(f).type : 0; }

int f4len(FIELD4* f) { return f ? descOf(f).len : 0; }

int f4decimals(FIELD4* f) { return f ? descOf(f).dec : 0; }

const char* f4str(FIELD4* f) {
  if (!f) return "";
  if (isMemo(f)) return f4memoStr(f);
  // The copy goes to the field's own buffer, so the pointer lasts until the next f4str on the same
  // field.
  f->buffer.assign(fieldBytes(f), static_cast<size_t>(descOf(f).len));
  return f->buffer.c_str();
}

double f4double(FIELD4* f) {
  if (!f) return 0;
  return parseNumber(std::string_view(fieldBytes(f), static_cast<size_t>(descOf(f).len)));
}

long f4long(FIELD4* f) {
  double v = f4double(f);
  // The negated range test also rejects NaN. Values outside about ±9.2e18 return 0 instead of
  // overflowing the cast.
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<long>(v);
}

long f4int(FIELD4* f) { return f4long(f); }

int f4true(FIELD4* f) {
  if (!f) return 0;
  char c = fieldBytes(f)[0];
  // 'T', 't', 'Y' and 'y' are true; anything else, a blank included, is false.
  return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

void f4assignN(FIELD4* f, const char* text, unsigned length) {
  if (!assignable(f)) return;
  // Null text is an empty assignment.
  if (!text) length = 0;
  if (isMemo(f)) {
    f4memoAssignN(f, text, length);
    return;
  }
  const FieldDesc& fd = descOf(f);
  // Numeric fields are right-justified. Other fields are copied from the left, cut at the width
  // and blank padded. Example: width 5 and "ab" gives "ab   ".
  if (fd.type == 'N' || fd.type == 'F') {
    assignRightJustified(f, text ? text : "", length);
  } else {
    const size_t len = static_cast<size_t>(fd.len);
    const size_t n = std::min<size_t>(len, length);
    char* p = fieldBytes(f);
    if (n) std::memcpy(p, text, n);
    std::memset(p + n, ' ', len - n);
  }
  markChanged(f->data);
}

void f4assign(FIELD4* f, const char* text) {
  f4assignN(f, text, text ? static_cast<unsigned>(std::strlen(text)) : 0u);
}

void f4assignDouble(FIELD4* f, double value) {
  if (!assignable(f) || isMemo(f)) return;
  const FieldDesc& fd = descOf(f);
  char buf[400];
  // The number is formatted with the field's decimals. Example: 2 decimals and 3.14159 give
  // "3.14". A NaN or infinity gives n = -1.
  int n = std::isfinite(value) ? std::snprintf(buf, sizeof buf, "%.*f", fd.dec, value) : -1;
  if (fd.type != 'N' && fd.type != 'F') {
    // For a non-numeric field the text is assigned as characters, and a non-finite value becomes
    // empty text.
    f4assignN(f, buf, n > 0 ? static_cast<unsigned>(n) : 0u);
    return;
  }
  // A non-finite value fills a numeric field with '*', as a number too wide does.
  if (n < 0) std::memset(fieldBytes(f), '*', static_cast<size_t>(fd.len));
  else assignRightJustified(f, buf, static_cast<size_t>(n));
  markChanged(f->data);
}

void f4assignLong(FIELD4* f, long value) { f4assignDouble(f, static_cast<double>(value)); }

void f4assignInt(FIELD4* f, int value) { f4assignDouble(f, value); }

unsigned f4memoLen(FIELD4* f) {
  if (!f) return 0;
  // For a non-memo field this is the field width.
  if (!isMemo(f)) return static_cast<unsigned>(descOf(f).len);
  return static_cast<unsigned>(memoValue(f).size());
}

const char* f4memoStr(FIELD4* f) {
  if (!f) return "";
  if (!isMemo(f)) return f4str(f);
  // The text itself, not a copy of it: a memo may be megabytes long.
  return memoValue(f).c_str();
}

void f4memoFree(FIELD4* f) {
  if (!f || !isMemo(f)) return;
  // Only the text read is dropped; an assigned text in pendingMemo stays.
  f->data->memoCache[static_cast<size_t>(f->index)].reset();
}

const char* f4memoPtr(FIELD4* f) { return f4memoStr(f); }

int f4memoAssignN(FIELD4* f, const char* text, unsigned length) {
  if (!f) return e4param;
  if (!assignable(f)) return fail(f->data, e4param);
  if (!isMemo(f)) {
    f4assignN(f, text, length);
    return r4success;
  }
  DATA4* d = f->data;
  // The length bytes are taken as given, NULs included; null text assigns an empty memo.
  d->pendingMemo[static_cast<size_t>(f->index)] = std::string(text ? text : "", text ? length : 0u);
  markChanged(d);
  return r4success;
}

int f4memoAssign(FIELD4* f, const char* text) {
  return f4memoAssignN(f, text, text ? static_cast<unsigned>(std::strlen(text)) : 0u);
}

// ---- filtered queries -------------------------------------------------------------

RELATE4* relate4init(DATA4* d) {
  if (!d) return nullptr;
  auto r = std::make_unique<RELATE4>();
  r->code = d->code;
  r->data = d;
  RELATE4* raw = r.get();
  // The engine handle owns the relation. relate4free or code4initUndoP frees it.
  d->code->relations.push_back(std::move(r));
  return raw;
}

int relate4querySet(RELATE4* r, const char* expression) {
  if (!r || !r->data) return e4param;
  // Any walk in progress ends; relate4top must start a new one.
  r->query.reset();
  r->badQuery = false;
  r->eof = true;
  r->byCandidates = false;
  r->candidates.clear();
  r->tagUsed.clear();
  if (!expression || !*expression) return r4success;
  auto e = Expression::parse(expression, r->data->fields);
  // An expression that does not parse or is not logical is kept as badQuery, so relate4top and
  // relate4skip report e4expr until a valid one is set.
  if (!e || e->type() != ValueType::Logical) {
    r->badQuery = true;
    return setError(r->code, e4expr);
  }
  r->query = std::move(e);
  return r4success;
}

int relate4top(RELATE4* r) {
  if (!r || !r->data) return e4param;
  if (r->badQuery) return setError(r->code, e4expr);
  int rc = relateStart(r);
  // An error leaves the walk ended.
  if (rc < 0) r->eof = true;
  return rc;
}

int relate4skip(RELATE4* r, long count) {
  if (!r || !r->data) return e4param;
  if (r->badQuery) return setError(r->code, e4expr);
  if (count == 0) return r->eof ? r4eof : r4success;
  const bool forward = count > 0;
  // Going forward after the end does nothing; going backward from the end is allowed.
  if (r->eof && forward) return r4eof;
  int rc = r4success;
  for (long n = forward ? count : -count; n > 0; --n) {
    // A walk started from a tag's candidates keeps stepping through them.
    if (r->byCandidates) {
      rc = candidateStep(r, forward);
      if (rc != r4success) return rc;
      continue;
    }
    DATA4* d = r->data;
    rc = leaveRecord(d);
    if (rc < 0) return rc;
    // A backward step from end of file starts at the bottom in the selected order, then settles
    // backward from there.
    if (d->eof) {
      rc = goEnd(d, false);
    } else {
      rc = stepOnce(d, forward);
    }
    // relateSettle sets eof again if the settle reaches r4eof; an r4bof result leaves the walk
    // open.
    r->eof = false;
    rc = relateSettle(r, rc, forward);
    if (rc != r4success) {
      if (rc < 0) r->eof = true;
      return rc;
    }
  }
  return rc;
}

int relate4optimize(RELATE4* r, int useTags) {
  if (!r) return e4param;
  const int old = r->useTags ? 1 : 0;
  // The setting takes effect from the next relate4top.
  r->useTags = useTags != 0;
  return old;
}

const char* relate4tagUsed(RELATE4* r) { return r ? r->tagUsed.c_str() : ""; }

long relate4visited(RELATE4* r) { return r ? r->visited : 0; }

int relate4eof(RELATE4* r) { return !r || !r->data || r->eof || r->data->eof ? 1 : 0; }

DATA4* relate4dataP(RELATE4* r) { return r ? r->data : nullptr; }

int relate4free(RELATE4* r, int closeFiles) {
  if (!r) return e4param;
  CODE4* code = r->code;
  DATA4* d = r->data;
  // The relation is freed here; its table pointer is taken first for closeFiles.
  code->relations.remove_if([r](const std::unique_ptr<RELATE4>& p) { return p.get() == r; });
  if (closeFiles && d) return d4close(d);
  return r4success;
}

// ---- creating tables ----------------------------------------------------------------

DATA4* d4create(CODE4* code, const char* path, const FIELD4INFO* fields, const TAG4INFO* tags) {
  if (!code || !path || !*path || !fields) return nullptr;
  DATA4* d = createTable(code, path, fields, tags);
  // Like d4open: the new table starts on its first record, or at end of file.
  if (d) goEnd(d, true);
  return d;
}

int d4tagAdd(DATA4* d, const TAG4INFO* tags) {
  if (!d || !tags) return e4param;
  int rc = addTags(d, tags);
  return rc < 0 ? fail(d, rc) : r4success;
}

// ---- expression helpers ---------------------------------------------------------------

std::string qelQuoteLiteral(std::string_view value) {
  // Example: "it's" contains a single quote, so it becomes "\"it's\"". A value with all three of
  // ', " and ] keeps single quotes with each ' doubled: a'b"c] becomes 'a''b"c]'.
  if (value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
  if (value.find('"') == std::string_view::npos) return "\"" + std::string(value) + "\"";
  if (value.find(']') == std::string_view::npos) return "[" + std::string(value) + "]";
  std::string out = "'";
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

int expr4check(DATA4* d, const char* expression) {
  if (!d || !expression) return e4param;
  // Any value type passes here; relate4querySet also requires a logical value.
  return Expression::parse(expression, d->fields) ? r4success : e4expr;
}
