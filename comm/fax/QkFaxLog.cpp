// The fax history log (see QkFaxLog.h).
#include "comm/fax/QkFaxLog.h"

#include "comm/core/ErrorRoutines.h"
#include "comm/core/HistoryFile.h"
#include "comm/fax/QkFax.h"

namespace qp::comm {
namespace {

constexpr const char* kCrLf = "\r\n";

// What the send side writes: one line per file at the start, the remote
// station and the hang-up code at the end.
std::string TransmitEntry(const TQkCustomSendFax& fax, std::int32_t code) {
  const std::string dt = DateTimeText();
  const std::string hangup = std::to_string(static_cast<std::uint16_t>(fax.HangupCode()));
  std::string text;
  switch (code) {
    case lfaxTransmitStart:
      for (const std::string& file : fax.FaxFileList())
        text += "Transmit " + file + " to " + fax.PhoneNumber() + " started at " + dt + kCrLf;
      break;
    case lfaxTransmitOk:
      text = "Transmit to " + fax.RemoteID().substr(0, 20) + " finished OK at " + dt + " " +
             hangup + kCrLf + kCrLf;
      break;
    case lfaxTransmitFail:
      text = "Transmit failed at " + dt + kCrLf + "  (" + ErrorCodeText(fax.LastError()) + ") " +
             hangup + kCrLf + kCrLf;
      break;
    default:
      break;
  }
  return text;
}

// What the receive side writes: the file and the caller at the start, how
// it ended at the end.
std::string ReceiveEntry(const TQkCustomReceiveFax& fax, std::int32_t code) {
  const std::string dt = DateTimeText();
  switch (code) {
    case lfaxReceiveStart:
      return "Receive " + fax.GetFaxFile() + " from " + fax.RemoteID().substr(0, 20) +
             " started at " + dt + kCrLf;
    case lfaxReceiveOk:
      return "Receive finished OK at " + dt + kCrLf + kCrLf;
    case lfaxReceiveSkip:
      return "Receive skipped at " + dt + kCrLf + kCrLf;
    case lfaxReceiveFail:
      return "Receive failed at " + dt + kCrLf + "  (" + ErrorCodeText(fax.LastError()) + ")" +
             kCrLf + kCrLf;
    default:
      return {};
  }
}

}  // namespace

TQkFaxLog::~TQkFaxLog() {
  if (fax_ != nullptr) fax_->SetFaxLog(nullptr);
}

void TQkFaxLog::SetFax(TQkCustomAbstractFax* fax) {
  if (fax != nullptr) {
    fax->SetFaxLog(this);
  } else if (fax_ != nullptr) {
    fax_->SetFaxLog(nullptr);
  }
}

std::string TQkFaxLog::EntryText(std::int32_t code) const {
  if (const auto* send = dynamic_cast<const TQkCustomSendFax*>(fax_)) return TransmitEntry(*send, code);
  if (const auto* receive = dynamic_cast<const TQkCustomReceiveFax*>(fax_))
    return ReceiveEntry(*receive, code);
  return {};
}

void TQkFaxLog::UpdateLog(std::int32_t code) {
  if (faxHistoryName_.empty()) return;
  AppendToHistory(faxHistoryName_, EntryText(code));
}

}  // namespace qp::comm
