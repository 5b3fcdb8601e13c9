// The schedule server's dial-up link: raises the link before an Internet
// pass and takes it down after, over the link layer (platform/DialUp.h).
// A connection of the entry that is already up is used and never hung up
// by us; only a link this object dialled is hung up.
//
// The link layer counts as loaded while its daemon can be run; when it
// cannot, the dial fails with "Failed to load RAS - " and the system error
// number, as when the Remote Access library is missing.
#pragma once

#include <string>

#include "platform/DialUp.h"

namespace qp {

class TDialLink {
 public:
  // Raises the link when "Active" is 1; EScheduleServer on failure (the
  // "DUN Error: " lines are logged first).
  void DialISP(const std::string& entry, const std::string& user, const std::string& password,
               const std::string& domain);
  // Takes down a link that DialISP dialled; never raises.
  void HangUpISP() noexcept;
  // The handle of the live connection of entryName (ASCII letter case
  // ignored), 0 when none.
  static platform::HRASCONN FindDialConnection(const std::string& entryName);

  platform::HRASCONN Connection() const { return connection_; }
  bool DialedByUs() const { return dialedByUs_; }

 private:
  void dial(const std::string& entry, const std::string& user, const std::string& password,
            const std::string& domain);
  bool loaded_ = false;
  platform::HRASCONN connection_ = 0;
  bool dialedByUs_ = false;
};

// "Active" is 1: dial before a pass and hang up after it.
bool DialUpActive();

}  // namespace qp
