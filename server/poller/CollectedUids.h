// The messages of one remote mailbox that were stored here but may still be
// at the provider: a provider removes what a session deleted only when it
// answers that session's QUIT, so a session cut short (the server killed,
// the line lost) leaves there messages that are already in the store.
//
// Each is remembered by its unique id (UIDL) with the identifier of the
// last record its copies made.  The entry is made durable in the same flush
// of the file system as the copies' files, before the copies' records are
// written: after a crash an entry whose record is in the store
// names a message that was stored (the next session deletes it on the
// provider without storing it again), one whose record is missing names a
// message whose store did not finish (it is retrieved again).  An entry is
// forgotten once a QUIT was answered after its DELE, or once the provider
// no longer lists it.
//
// The memory is a small file per remote mailbox (login and host) in the
// "PolledUids" folder under the data path, beside the store it speaks of:
// it goes with the store when the store is moved or restored, and a store
// made anew starts without it.  Lines "uid record-id": added one by one,
// the file replaced whole when entries are forgotten.
#pragma once

#include <map>
#include <set>
#include <string>

namespace qp {

class TStoreBatch;

class TCollectedUids {
 public:
  // The memory of login at host; read at once (an unreadable file raises
  // the file's error).
  TCollectedUids(const std::string& dataPath, const std::string& login, const std::string& host);

  bool Empty() const { return entries_.empty(); }
  // Whether uid is remembered; its record identifier in recordId (0: the
  // message made no record, its rules took it elsewhere).
  bool Remembered(const std::string& uid, int& recordId) const;
  // Remembers uid; raises the file's error.  Its line is added to the
  // file, not flushed: the batch that stores the message's copies makes it
  // durable with its files, before it writes their records.
  void Remember(const std::string& uid, int recordId, TStoreBatch& batch);
  // Forgets the uids given (Forget), or every uid not given (KeepOnly).
  // Raises the file's error.  Not flushed: a forgetting that a crash
  // undoes only costs a look at the store in the next poll.
  void Forget(const std::set<std::string>& uids);
  void KeepOnly(const std::set<std::string>& uids);
  // Whether the record the entry names is in the store (deleted or not: a
  // copy the mailbox's owner has taken was stored all the same).
  static bool RecordStored(const std::string& dataPath, int recordId);

 private:
  void Save() const;

  std::string file_;
  std::map<std::string, int> entries_;
};

}  // namespace qp
