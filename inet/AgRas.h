// TagRas: the dial-up networking component.  It lists the phone-book
// entries, dials an entry (or takes over a link of it that is up already),
// and hangs up what it dialled, over the dial-up link layer
// (platform/DialUp.h).  The applet uses it for the list of entries and to
// tell whether dial-up networking is set up; the socket component can dial
// one before connecting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/DialUp.h"

namespace qp {

// A dial-up failure: the layer's text for the code, else "RAS error no N".
class ERASError : public Exception {
 public:
  explicit ERASError(std::uint32_t Code);
  std::uint32_t Code() const { return code_; }

 private:
  std::uint32_t code_;
};

class TagRas {
 public:
  using StatusEvent = std::function<void(TagRas&, const std::string& Status)>;
  using NotifyEvent = std::function<void(TagRas&)>;

  // Loads the entry list.
  TagRas();
  TagRas(const TagRas&) = delete;
  TagRas& operator=(const TagRas&) = delete;

  const std::string& Service() const { return service_; }
  // Empty clears it.  Otherwise an error box and no change when dial-up
  // networking has no entries or a link is up; an error box "Invalid
  // service name" and Service cleared when the name is not an entry.
  void SetService(const std::string& Value);

  // Only a link of Service counts as already connected.
  bool ForceService = true;
  // Kept for the settings' sake: the daemon has no dialog to minimise.
  bool MinimizeAtConnect = false;
  // Handed to the daemon when not empty.
  std::string Password;
  bool RemovePassword = true;
  // The bound of a dial, in seconds.
  int TimeOut = 120;

  StatusEvent OnStatusChange;
  NotifyEvent OnDisconnected;

  const std::vector<std::string>& Entries() const { return entries_; }
  void LoadEntries();
  // LoadEntries, then whether there is at least one entry.
  bool HasEntries();

  // Takes over a link that is up, else dials Service (ERASError on
  // failure).
  void Connect();
  // Hangs up a link this component dialled (OnDisconnected fires); a link
  // taken over stays up.
  void Disconnect();
  bool Connected() const { return connected_; }
  bool DialledHere() const { return dialledHere_; }
  platform::HRASCONN Handle() const { return handle_; }

  // The text of a connection state (empty for a state without one).
  static std::string StateText(std::uint32_t State);

 private:
  bool findExisting();
  void status(std::uint32_t State);

  std::string service_;
  std::vector<std::string> entries_;
  platform::HRASCONN handle_ = 0;
  bool connected_ = false;
  bool dialledHere_ = false;
};

}  // namespace qp
