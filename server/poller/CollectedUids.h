// The messages of one remote mailbox that were stored here but may still be
// at the provider: a provider removes what a session deleted only when it
// answers that session's QUIT, so a session cut short (the server killed,
// the line lost) leaves there messages that are already in the store.
//
// Each is remembered by its unique id (UIDL) with the size the provider
// listed for it and the identifier of the last record its copies made.
// The entry is made durable in the same flush of the file system as the
// copies' files, before the copies' records are written; once the records
// are written the entry is marked stored.  After a crash an entry whose
// record is in the store, or that is marked stored, names a message that
// was stored (the next session deletes it on the provider without storing
// it again, when the provider lists that id once and with that size); an
// unmarked one whose record is missing names a message whose store did not
// finish (it is retrieved again).  The mark keeps a stored message known
// once its record has gone (its owner took it, the sweeper removed it).
// An entry is forgotten once a QUIT was answered after its DELE, or once
// the provider no longer lists it.
//
// The memory is a small file per remote mailbox (login and host) in the
// "PolledUids" folder under the data path, beside the store it speaks of:
// it goes with the store when the store is moved or restored, and a store
// made anew starts without it.  Lines "uid size record-id", the unique id
// written with its blanks, controls and "%" as %XX, " stored" added by the
// mark; the file replaced whole when entries are forgotten.  A line "uid
// record-id" of an older memory has no size: it proves nothing.
//
// However long the file, a poll holds only the entries of the ids it asks
// for: the file is read and rewritten line by line.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/Exception.h"

namespace qp {

class TStoreBatch;

// The memory's file cannot be named, read or written.
class ECollectedUidsError : public Exception {
 public:
  using Exception::Exception;
};

class TCollectedUids {
 public:
  static constexpr long long kSizeUnknown = -1;

  struct TEntry {
    long long size = kSizeUnknown;  // as the provider's LIST gave it
    int recordId = 0;               // 0: the message made no record, its rules took it elsewhere
    bool stored = false;            // its records were written
  };

  using TWanted = std::function<bool(const std::string& uid)>;

  // The memory of login at host, nothing read yet.  Raises
  // ECollectedUidsError when its file cannot be named or read, or its
  // folder is no folder.
  TCollectedUids(const std::string& dataPath, const std::string& login, const std::string& host);

  // Reads the entries of the ids wanted, in place of those held; raises
  // ECollectedUidsError.
  void Load(const TWanted& wanted);

  bool Empty() const { return entries_.empty(); }
  // The entry of uid; nullptr when uid is not remembered.
  const TEntry* Find(const std::string& uid) const;
  // Remembers uid; raises ECollectedUidsError.  Its line is added to the
  // file, not flushed: the batch that stores the message's copies makes it
  // durable with its files, before it writes their records.
  void Remember(const std::string& uid, long long size, int recordId, TStoreBatch& batch);
  // Marks uid stored once the batch's records are written; raises
  // ECollectedUidsError.  Not flushed: the next flush of the file system
  // takes it, and until then the record itself stands for it.
  void MarkStored(const std::string& uid);
  // Forgets the uids given (Forget), or every uid not kept (KeepOnly), in
  // the file too, whether or not they were loaded.  Raises
  // ECollectedUidsError.  Not flushed: a forgetting that a crash undoes
  // only costs a look at the store in the next poll.
  void Forget(const std::set<std::string>& uids);
  void KeepOnly(const TWanted& kept);
  // Whether the record the entry names is in the store (deleted or not: a
  // copy the mailbox's owner has taken was stored all the same).
  static bool RecordStored(const std::string& dataPath, int recordId);

  const std::string& file() const { return file_; }

 private:
  void Append(const std::string& line);
  // Calls each(uid, entry) for every whole line of the file in its order.
  template <typename F>
  void ForEachLine(F each) const;

  std::string file_;
  std::map<std::string, TEntry> entries_;
};

}  // namespace qp
