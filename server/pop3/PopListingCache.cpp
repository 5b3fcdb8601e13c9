// The POP3 server's listings kept between sessions, checked against the
// store's stamp at every login.
#include "server/pop3/PopListingCache.h"

namespace qp {

std::shared_ptr<const TPopListingCache::Listing> TPopListingCache::Find(
    const std::string& address, const platform::TChangeStamp& now) {
  std::lock_guard guard(lock_);
  auto found = kept_.find(address);
  // A listing is given only while its stamp and now have the same files; a stale entry stays until
  // Keep or MakeRoom replaces it.
  if (found == kept_.end() || !found->second.stamp.SameFiles(now)) return nullptr;
  // Each hit takes the next use number, so the smallest number in MakeRoom marks the least
  // recently found or kept listing.
  found->second.used = ++uses_;
  return found->second.listing;
}

void TPopListingCache::Keep(const std::string& address, const platform::TChangeStamp& stamp,
                            Listing listing) {
  // A listing whose own cost passes the limit is never kept; 200000 messages cost 200001. The
  // shared copy is built before the lock is taken.
  if (!stamp.Settled() || Cost(listing) > kMaxKeptMessages) return;
  auto shared = std::make_shared<const Listing>(std::move(listing));
  std::lock_guard guard(lock_);
  // The old listing goes first so its cost does not count against the room for its replacement.
  if (auto old = kept_.find(address); old != kept_.end()) Drop(old);
  MakeRoom(Cost(*shared));
  keptMessages_ += Cost(*shared);
  kept_[address] = Kept{stamp, std::move(shared), ++uses_};
}

void TPopListingCache::Forget(const std::string& address) {
  std::lock_guard guard(lock_);
  if (auto old = kept_.find(address); old != kept_.end()) Drop(old);
}

void TPopListingCache::Drop(std::unordered_map<std::string, Kept>::iterator kept) {
  keptMessages_ -= Cost(*kept->second.listing);
  kept_.erase(kept);
}

void TPopListingCache::MakeRoom(std::size_t cost) {
  // A linear scan finds the smallest use number each round; with 199990 kept and a cost of 21,
  // listings go until at most 199979 remain.
  while (!kept_.empty() && keptMessages_ + cost > kMaxKeptMessages) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    Drop(oldest);
  }
}

std::optional<std::int64_t> TPopListingCache::Octets(std::uint64_t id, const FileState& state) {
  std::lock_guard guard(octetsLock_);
  auto found = octets_.find(id);
  // A count is given only when size, modification time and inode all match the state it was
  // counted under.
  if (found == octets_.end() || !(found->second.state == state)) return std::nullopt;
  return found->second.octets;
}

void TPopListingCache::KeepOctets(std::uint64_t id, const FileState& state, std::int64_t octets) {
  std::lock_guard guard(octetsLock_);
  auto found = octets_.find(id);
  // Only a new id at the limit evicts, and it takes whichever entry begins the unordered map, not
  // the oldest.
  if (found == octets_.end() && octets_.size() >= kMaxKeptOctets) octets_.erase(octets_.begin());
  octets_[id] = Counted{state, octets};
}

}  // namespace qp
