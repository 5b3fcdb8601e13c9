// Steps that the receive and the send state procedures take alike: which
// trigger calls they serve, the status notification on the status timer,
// arming the reply timer, and taking the modem's characters apart into
// response lines and Class 1 frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "comm/fax/FaxRecords.h"

namespace qp::comm {

// Whether a call of the state procedure is for this session: the message
// that announces data counts as a call without trigger (trigger is set to
// 0); other triggers than the session's own are not.
bool AcceptsTrigger(const AbstractFaxData& fax, std::uint32_t message, std::uintptr_t& trigger);
// Sends the status notification when the status timer fired or a status
// change asks for one, and re-arms the status timer; true when the call
// was the status timer's alone.
bool ReportStatus(FaxEngine& engine, std::uintptr_t trigger);
// Marks the session as ended by the user (status, last error).
void NoteUserAbort(FaxEngine& engine);
// Arms the reply timer trigger and its software copy.
void ArmReplyTimer(FaxEngine& engine, std::int32_t ticks);
bool Contains(const std::string& text, const std::string& what);

// Marks a prepare under way for its lifetime.
class PreparingScope {
 public:
  explicit PreparingScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~PreparingScope() { flag_ = false; }
  PreparingScope(const PreparingScope&) = delete;
  PreparingScope& operator=(const PreparingScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

enum class ModemInput { None, Line, Frame };
// Feeds one character of the modem into the response: Frame when it ended
// a Class 1 frame (DLE ETX, a doubled DLE being data), Line with the
// trimmed, non-empty line when it ended one (the response is emptied).
ModemInput FeedModemChar(ModemFaxData& modem, char c, std::string& line);

}  // namespace qp::comm
