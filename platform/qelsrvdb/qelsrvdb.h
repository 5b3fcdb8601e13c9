// qelsrvdb: the xBase table engine of the post office.
//
// Tables are standard FoxPro 2.x files: a .DBF table (version byte 0xF5)
// and, when the table has memo fields, a .FPT memo file beside it with
// explicit memo lengths, so memos of any length and any bytes survive and
// ordinary xBase readers open the files.  A journal file (.QJL) beside
// them makes in-place record rewrites safe against a killed writer, and
// holds the commit journal through which appends can be made durable with
// one sync (d4appendJournaled).
// Index tags live in one index file
// per table (.QIX, same base name), a B+tree file of our own shared on disk
// by every handle and process; it is kept in step with every append, field
// change, deletion mark and pack, and is rebuilt from the table at open when
// it is found stale or damaged.
//
// The interface is C style: opaque handles and global functions in the
// code4 (engine handle), d4 (table), f4 (field) and relate4 (filtered
// query) families.  A CODE4 and the tables opened on it are used by one
// thread at a time; any number of handles in any number of threads and
// processes may open the same table at once.  Record locks are
// open-file-description locks, so they hold between the handles of one
// process as well as between processes.
//
// Results: 0 (r4success) is success everywhere.  Positive r4 values are
// conditions the caller tests for (r4after, r4eof, r4locked ...); negative
// e4 values are errors.  No call shows a message, throws or aborts on bad
// input; a call on a null handle returns an error (or null / 0).
#pragma once

#include <string>
#include <string_view>

#include "platform/ChangeStamp.h"

struct CODE4;    // engine handle: settings and the tables opened with them
struct DATA4;    // an open table with its current record
struct FIELD4;   // a field of an open table
struct TAG4;     // an index tag of an open table
struct RELATE4;  // a filtered walk over one table

// ---- results ---------------------------------------------------------------
constexpr int r4success = 0;  // done; for d4seek: an exact match
constexpr int r4after = 2;    // d4seek: no exact match, now on the next key
constexpr int r4eof = 3;      // at the end of the table or query
constexpr int r4bof = 4;      // d4skip backwards: stopped on the first record
constexpr int r4entry = 5;    // d4go: no such record
constexpr int r4locked = 50;  // another user holds the lock
constexpr int r4noOpen = 70;  // d4open: the table could not be opened
constexpr int r4noTag = 80;   // no tag of that name

constexpr int e4open = -60;    // file missing, unreadable or not a table
constexpr int e4create = -61;  // a file could not be created
constexpr int e4read = -62;    // read error or damaged file
constexpr int e4write = -63;   // write or flush error
constexpr int e4field = -70;   // bad field name, type or width
constexpr int e4expr = -80;    // malformed expression or wrong types in it
constexpr int e4tag = -81;     // bad tag description or damaged index
constexpr int e4param = -90;   // invalid argument (null handle, bad number)
constexpr int e4lock = -91;    // the call needs exclusive access
constexpr int e4memo = -92;    // damaged memo

// ---- engine handle ---------------------------------------------------------

// Default number of tries of a lock (code4lockAttempts) and the pause
// between two tries.
constexpr int LOCK4DEFAULT_ATTEMPTS = 16;
constexpr int LOCK4RETRY_MILLISECONDS = 25;

// A new engine handle with default settings; null when out of memory.
CODE4* code4initP();
// Closes every table and relation opened on the handle and frees it.
int code4initUndoP(CODE4* code);

// Number of tries, LOCK4RETRY_MILLISECONDS apart: code4lockAttemptsSingle
// of a record lock (d4lock), code4lockAttempts of opening a table beside
// (or, exclusively, without) its other users.  Values below 1 count as 1;
// each returns the previous setting.
int code4lockAttempts(CODE4* code, int attempts);
int code4lockAttemptsSingle(CODE4* code, int attempts);
// The engine never shows messages; kept for callers that switch them off.
int code4errOff(CODE4* code, int off);
// A memory tuning hint; accepted and ignored.
int code4memStartBlock(CODE4* code, int blocks);
// 0: tables open shared (default); 1: tables open exclusively (no other
// handle may have the table open; needed by d4pack and d4memoCompress).
int code4accessMode(CODE4* code, int mode);
// The last error result (negative) of a call on this handle or its tables,
// 0 when none; code4errorClear resets it.
int code4errorCode(CODE4* code);
void code4errorClear(CODE4* code);

// ---- tables ----------------------------------------------------------------

// Opens a table.  The file name (and the names of its memo and index files)
// is matched without regard to letter case.  Null on failure (missing file,
// not a table, exclusive use refused, an index file that cannot be used:
// e4tag when its header and the copy of its tag descriptions are both
// damaged); code4errorCode tells why.  A stale or damaged index whose tag
// descriptions survive is rebuilt from the table, and the table opens.
// An index file too short for its header opens as a missing one does: the
// table without tags (damage4index), for d4tagAdd to build them again.
DATA4* d4open(CODE4* code, const char* path);

// Adds to stamp every file that holds the data of the table at path (the
// table, its memo, index and journal files, found as d4open finds them),
// so that the stamp changes whenever any handle in any process changes
// the table.
void d4stampFiles(const char* path, qp::platform::TChangeStamp& stamp);

// What the handle found wrong with its files and mended, from d4open on:
// a combination of the damage4 values (0: nothing), and a description
// ("" when nothing) naming the files, for the log.
constexpr int damage4table = 1;      // the table file is cut short: records are lost
constexpr int damage4index = 2;      // the index was damaged; rebuilt from the table
constexpr int damage4recovered = 4;  // an interrupted change was completed or its index rebuilt
int d4damage(DATA4* data);
const char* d4damageText(DATA4* data);
// Writes a changed current record and closes the table (releasing its locks).
int d4close(DATA4* data);

// Index tags, by name without regard to letter case.
TAG4* d4tag(DATA4* data, const char* name);
// Selects the order of d4top/d4skip/d4seek and of relations; null selects
// record-number order.  Negative on failure.
int d4tagSelect(DATA4* data, TAG4* tag);
TAG4* d4tagSelected(DATA4* data);
const char* t4alias(TAG4* tag);

// Navigation in the selected order.  Each writes a changed current record
// first.  Results: r4success, r4eof, or a negative error.
int d4top(DATA4* data);
int d4bottom(DATA4* data);
int d4skip(DATA4* data, long count);
int d4goEof(DATA4* data);
// Goes to record number recNo (from 1): r4success or r4entry.
int d4go(DATA4* data, long recNo);
// Non-zero at the end of the table (after the last record or on an empty
// table).
int d4eof(DATA4* data);
// Current record number; 0 at end of file.
long d4recNo(DATA4* data);
// Number of records, deleted ones included.
long d4recCountDo(DATA4* data);
long d4recCount(DATA4* data);

// Seeks key on the selected tag.  A character key compares against the
// tag's key value exactly (the shorter padded with blanks, so a key that is
// only the beginning of a longer key value is not a match); a numeric tag
// takes the key as decimal text.  r4success: exact match, now on the first
// record with that key; r4after: no exact match, now on the next key in
// order; r4eof: nothing after; negative: no tag selected or an error.
int d4seek(DATA4* data, const char* key);
int d4seekDouble(DATA4* data, double key);
// As d4seek, but when the current record already has that key it moves to
// the next record with the same key (r4after / r4eof when there is none).
int d4seekNext(DATA4* data, const char* key);

// Record locks.  d4lock tries code4lockAttemptsSingle times: r4success when
// this handle now holds the lock (also when it held it already), r4locked
// when another handle or process holds it.  When recNo is the current
// record (and it has no unwritten changes) it is read again once locked, so
// a value read before locking is fresh when it is updated.  d4unlock
// writes a changed current record and releases every record lock of the
// table handle.
int d4lock(DATA4* data, long recNo);
int d4unlock(DATA4* data);

// Writes a changed current record and makes everything this handle wrote
// (table, memo and index) durable on disk before it returns.
int d4flush(DATA4* data);

// New records: d4appendStart prepares a blank record (useMemoEntries 0:
// memos empty; otherwise the current record's fields are kept as the
// starting values); fields are then assigned; d4append writes it at the end
// of the table and it becomes the current record.
int d4appendStart(DATA4* data, int useMemoEntries);
void d4blank(DATA4* data);
int d4append(DATA4* data);

// Appends through the table's commit journal: d4appendJournaled writes the
// new record as d4append does and one journal entry holding it, its memos
// and the files given (each a path relative to the table's folder, with
// the bytes the file holds; the caller has written it); d4journalSync makes
// every entry the handle wrote durable with one sync of the journal.  The
// table, memo and given files are brought up to date on disk later (when
// another handle changes or syncs the table, the journal grows long or the
// handle closes), or from the journal by the next handle to open the table
// alone.
struct SIDEFILE4 {
  const char* path;
  const char* data;
  size_t size;
};
int d4appendJournaled(DATA4* data, const SIDEFILE4* files, int count);
// The same for a change of the current record: its new image and memo
// blocks go into one entry instead of being written in place alone.
int d4writeJournaled(DATA4* data);
// An entry of the files alone, the table unchanged: a file that must be
// durable with the entries that follow it and put back with them.
int d4journalFiles(DATA4* data, const SIDEFILE4* files, int count);
int d4journalSync(DATA4* data);
// A group of journaled changes: from d4journalGroupBegin to
// d4journalGroupEnd the handle holds the exclusive lock, and every
// d4appendJournaled and d4writeJournaled it makes goes into one entry,
// written at the end (the group's work of lock, checks and entry is done
// once for all of them); d4journalSync then makes the group durable.  A
// group whose change failed ends with the whole table made durable
// instead.  Closing the handle ends its group.
int d4journalGroupBegin(DATA4* data);
int d4journalGroupEnd(DATA4* data);

// Deletion mark of the current record (written with the record).
void d4delete(DATA4* data);
void d4recall(DATA4* data);
int d4deleted(DATA4* data);

// d4pack removes the records marked deleted, compresses the memo file and
// rebuilds the index; d4memoCompress only compresses the memo file.  Both
// need the table opened exclusively (code4accessMode 1), else e4lock.  A
// process killed during either leaves the table as before or as after.
int d4pack(DATA4* data);
int d4memoCompress(DATA4* data);
// Rebuilds every tag of the table from its records.
int d4reindex(DATA4* data);

// Fields of the table.
int d4numFields(DATA4* data);
FIELD4* d4fieldJ(DATA4* data, int j);  // j from 1
// A field by name without regard to letter case; null when missing.
FIELD4* d4field(DATA4* data, const char* name);

// ---- fields ----------------------------------------------------------------

const char* f4name(FIELD4* field);
// Type letter: 'C', 'N', 'M' (memo), 'D', 'L', 'F' as stored.
int f4type(FIELD4* field);
int f4len(FIELD4* field);
int f4decimals(FIELD4* field);

// The field's stored text as in the record (character fields blank padded,
// numeric fields right-justified), NUL terminated; valid until the next
// call on the field.  For a memo field, its memo text (as f4memoStr).
const char* f4str(FIELD4* field);
long f4int(FIELD4* field);
long f4long(FIELD4* field);
double f4double(FIELD4* field);
int f4true(FIELD4* field);

// Assignments to the current record (written when the record is left,
// flushed, unlocked or the table closed).  Character fields are blank
// padded and cut at the field width; numeric fields right-justified (a
// number too wide fills the field with '*').
void f4assign(FIELD4* field, const char* text);
void f4assignN(FIELD4* field, const char* text, unsigned length);
void f4assignInt(FIELD4* field, int value);
void f4assignLong(FIELD4* field, long value);
void f4assignDouble(FIELD4* field, double value);

// Memo text of the current record: any bytes of any length (the text is
// NUL terminated after f4memoLen bytes; valid until the next call on the
// field, and until the record is left or written).  An empty memo reads as
// "".  The text read is kept with the record; f4memoFree drops it (it is
// read again when asked for), an assigned text stays.
unsigned f4memoLen(FIELD4* field);
const char* f4memoStr(FIELD4* field);
const char* f4memoPtr(FIELD4* field);
void f4memoFree(FIELD4* field);
int f4memoAssign(FIELD4* field, const char* text);
int f4memoAssignN(FIELD4* field, const char* text, unsigned length);

// ---- filtered queries --------------------------------------------------------

// A walk over the table's records in its selected tag order (record order
// without a tag) that stops only on records for which the query expression
// is true.  The table's current record follows the walk.
//
// An index tag serves the walk when one can: when the query is an
// equality, or an .AND. chain holding one, whose one side is a tag's key
// expression and whose other a literal (UPPER() and LOWER() on either side
// are allowed for, so UPPER(F)='X' is served by a tag on LOWER(F)), the
// walk visits only the records of that key; a tag with a FOR filter serves
// only queries that imply the filter (each of its .AND. terms is one of the
// query's, or follows from one: F=1 implies F<>0), and such a tag serves a
// query that implies it even without an equality, by its whole walk.
// Unique tags never serve.  With a tag selected, only that tag may serve.
// The candidate records are taken from the index when the walk starts
// (relate4top) and each is tested against the whole query when reached,
// so the walk stops on exactly the records a visit of every record would,
// in the same order; a record that comes to match after relate4top is
// left to the next walk.  Going forward, such a walk reads the next few
// dozen candidates together under one shared lock, so a record is tested
// as it was when its group was read (a change this handle writes makes the
// group be read again); a record lock reads its record afresh.
RELATE4* relate4init(DATA4* data);
// 1 (the default): walks are served by tags when one can; 0: every walk
// visits every record.  Returns the previous setting.
int relate4optimize(RELATE4* relation, int useTags);
// The name of the tag that served the walk since the last relate4top, ""
// when it visited every record.
const char* relate4tagUsed(RELATE4* relation);
// The number of records the walk read and tested since relate4top.
long relate4visited(RELATE4* relation);
// Sets the filter (null or "" for none).  A malformed expression returns
// e4expr, and relate4top then returns e4expr too.
int relate4querySet(RELATE4* relation, const char* expression);
int relate4top(RELATE4* relation);  // r4success, r4eof or an error
int relate4skip(RELATE4* relation, long count);
int relate4eof(RELATE4* relation);
DATA4* relate4dataP(RELATE4* relation);
// Frees the relation; closeFiles non-zero also closes its table.
int relate4free(RELATE4* relation, int closeFiles);

// ---- creating tables (for the store installer and tests) -------------------

// A field description; an array of them ends with name == nullptr.
// Types: 'C' (len 1-254), 'N' (len 1-20, dec < len), 'M' (len ignored),
// 'D' (8), 'L' (1).  Names: up to 10 characters, stored upper-case.
struct FIELD4INFO {
  const char* name;
  char type;
  int len;
  int dec;
};

// A tag description; an array of them ends with name == nullptr.
// expression: the key, a dBASE expression of character or numeric value
// (e.g. "UPPER(MUSERID)", "ID", "STR(ID,10)+INOUT"); filter: a logical
// expression or null/"" for every record (e.g. "INOUT='Out' .AND.
// STATUS=1"); unique non-zero keeps only the first record of each key in
// the tag (later records with the same key are stored but not in the tag).
// Names: up to 10 characters.
struct TAG4INFO {
  const char* name;
  const char* expression;
  const char* filter;
  int unique;
};

// Creates the table path (.DBF) with its memo file when it has memo fields
// and its index file when tags are given; the table is opened on the handle
// and returned (null on failure, e.g. the file exists).
DATA4* d4create(CODE4* code, const char* path, const FIELD4INFO* fields,
                const TAG4INFO* tags);
// Adds tags to a table opened exclusively and builds them.
int d4tagAdd(DATA4* data, const TAG4INFO* tags);

// ---- expression helpers -------------------------------------------------------

// A character literal for a query expression holding value exactly: the
// value between single quotes, double quotes or brackets, whichever it does
// not contain; a value holding all three is written in single quotes with
// each quote doubled.
std::string qelQuoteLiteral(std::string_view value);

// Checks an expression against a table's fields: 0 when it parses and its
// types agree, e4expr otherwise.
int expr4check(DATA4* data, const char* expression);
