// TPopListingCache: the last listing of each mailbox, kept by the POP3
// server between sessions, so that a login does not walk the messages
// table and look at every message file again while nothing has changed.
//
// A listing is kept with the settled stamp taken before it was built
// (MailboxListingStamp) and given out only while a stamp taken at the
// login equals it.  Mail that arrives, a deletion committed by another
// session and any change made by another process change the stamp, and
// the next login lists the mailbox anew from the store.
//
// It also keeps the octet count of each message file (what RETR sends of
// it), which takes a read of the whole file: keyed by the record's id and
// given out only while the file's size, modification time and inode are
// those it was counted under, so a new listing reads only the files that
// are new or changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ChangeStamp.h"
#include "server/pop3/PopSession.h"

namespace qp {

class TPopListingCache {
 public:
  using Listing = std::vector<TSMTPMsg>;

  // At most this many listed messages are kept over all mailboxes, each
  // listing counting one more for itself; the least recently used
  // listings make room for a new one.
  static constexpr std::size_t kMaxKeptMessages = 200000;

  // The listing of address kept under a stamp equal to now; null when
  // there is none.
  std::shared_ptr<const Listing> Find(const std::string& address, const platform::TChangeStamp& now);
  // Keeps listing for address when stamp is settled (see ChangeStamp.h);
  // a listing taken under an unsettled stamp is not kept.
  void Keep(const std::string& address, const platform::TChangeStamp& stamp, Listing listing);
  // Drops the listing of address: its mailbox was changed by this server,
  // and no login may be given the listing from before.
  void Forget(const std::string& address);

  // What identifies one state of a message file.
  struct FileState {
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileState&) const = default;
  };
  // At most this many octet counts are kept; beyond it, any make room.
  static constexpr std::size_t kMaxKeptOctets = 400000;
  // The octet count of record id's file kept under state; empty when none.
  std::optional<std::int64_t> Octets(std::uint64_t id, const FileState& state);
  void KeepOctets(std::uint64_t id, const FileState& state, std::int64_t octets);

 private:
  struct Kept {
    platform::TChangeStamp stamp;
    std::shared_ptr<const Listing> listing;
    std::uint64_t used = 0;
  };

  static std::size_t Cost(const Listing& listing) { return listing.size() + 1; }
  void MakeRoom(std::size_t cost);
  // Removes one kept listing; lock_ held.
  void Drop(std::unordered_map<std::string, Kept>::iterator kept);

  std::mutex lock_;
  std::unordered_map<std::string, Kept> kept_;
  std::size_t keptMessages_ = 0;
  std::uint64_t uses_ = 0;

  struct Counted {
    FileState state;
    std::int64_t octets = 0;
  };
  std::mutex octetsLock_;
  std::unordered_map<std::uint64_t, Counted> octets_;
};

}  // namespace qp
