// The fax receive engine: prepare, the state table, the response reader,
// page storage, and the step procedures of the states by phase.
#include "comm/fax/ReceiveEngine.h"

#include <cstring>

#include "base/LogWriter.h"
#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxCapabilities.h"
#include "comm/fax/FaxEngineSteps.h"
#include "comm/fax/FaxModem.h"
#include "comm/fax/FaxNames.h"
#include "comm/faxfile/BitOrder.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

namespace {

constexpr int kReadPerPass = 10000;
constexpr int kEngineUserSlot = 2;

// --- small helpers -------------------------------------------------------------

TQkBaseDispatcher& Port(ReceiveFaxRecord& r) { return *r.Fax->Port; }
bool IsClass1(const ReceiveFaxRecord& r) { return r.Fax->FaxClass == TFaxClass::fcClass1; }
bool IsClass20(const ReceiveFaxRecord& r) { return r.Fax->FaxClass == TFaxClass::fcClass2_0; }


void Put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Fail(ReceiveFaxRecord& r, std::int32_t code) {
  NotifyFaxError(r, code);
  r.State = rfAbort;
}

void Command(ReceiveFaxRecord& r, const std::string& text) {
  int rc = SendModemCommand(r, text);
  if (rc < 0)
    WriteLog(kLogFAX, "Fax receive: the command " + text + " failed (" + std::to_string(rc) + ")");
}

void ArmReply(ReceiveFaxRecord& r, std::int32_t ticks) { ArmReplyTimer(r, ticks); }

void StopReply(ReceiveFaxRecord& r) {
  if (r.Fax->ReplyTrigger > 0) Port(r).SetTimerTrigger(r.Fax->ReplyTrigger, 0, false);
}

void SendFirstStatus(ReceiveFaxRecord& r) {
  if (r.FirstStatusSent) return;
  NotifyFaxStatus(r, true, false);
  r.FirstStatusSent = true;
}

void SendLastStatus(ReceiveFaxRecord& r) {
  NotifyFaxStatus(r, false, true);
  r.FirstStatusSent = false;
}

// --- page storage --------------------------------------------------------------

int IoError(std::fstream& file) {
  int code = errno != 0 ? errno : 5;
  file.clear();
  return -code;
}

int WriteAt(std::fstream& file, std::int64_t offset, const void* data, std::size_t size) {
  std::int64_t back = file.tellp();
  file.seekp(offset);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!file) return ecDeviceWrite;
  file.seekp(back);
  return file ? 0 : IoError(file);
}

int UpdateMainHeader(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  Put32(&m.MainHeader[6], DosDateTimeNow());
  std::string id = r.Fax->RemoteStationId.substr(0, 20);
  m.MainHeader[10] = static_cast<std::uint8_t>(id.size());
  std::memset(&m.MainHeader[11], 0, 20);
  std::memcpy(&m.MainHeader[11], id.data(), id.size());
  m.MainHeader[32] = static_cast<std::uint8_t>(r.PageCount);
  m.MainHeader[33] = static_cast<std::uint8_t>(r.PageCount >> 8);
  return WriteAt(m.FaxFile, 0, m.MainHeader.data(), m.MainHeader.size());
}

int FlushDataBuffer(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  if (m.DataCount == 0) return 0;
  m.FaxFile.write(m.DataBuffer.data(), m.DataCount);
  m.DataCount = 0;
  if (!m.FaxFile) {
    m.FaxFile.clear();
    NotifyFaxError(r, ecDeviceWrite);
    return ecDeviceWrite;
  }
  return 0;
}

int StoreDataByte(ReceiveFaxRecord& r, std::uint8_t byte) {
  ModemFaxData& m = *r.Modem;
  if (r.Fax->FaxClass == TFaxClass::fcClass2) byte = ReverseBits(byte);
  m.DataBuffer[static_cast<std::size_t>(m.DataCount++)] = static_cast<char>(byte);
  if (m.DataCount >= static_cast<std::int32_t>(kFaxDataBufferSize)) return FlushDataBuffer(r);
  return 0;
}

void CloseFaxFile(ReceiveFaxRecord& r) {
  if (r.Modem->FaxFile.is_open()) r.Modem->FaxFile.close();
}

// Creates the file named by the component, with its main header.
bool OpenReceivedFile(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  r.Fax->CurrentPage = 1;
  r.PageCount = 0;
  r.PageOpen = false;
  m.MainHeader.fill(0);
  std::memcpy(m.MainHeader.data(), kQkfSignature, 6);
  Put32(&m.MainHeader[6], DosDateTimeNow());
  std::string id = r.Fax->RemoteStationId.substr(0, 20);
  id.resize(20, ' ');
  m.MainHeader[10] = 20;
  std::memcpy(&m.MainHeader[11], id.data(), 20);
  Put32(&m.MainHeader[34], kQkfHeaderSize);
  NotifyFaxName(r);
  if (r.Fax->FaxFileName.empty()) {
    r.Fax->LastError = kFaxNoFileName;
    return false;
  }
  CloseFaxFile(r);
  errno = 0;
  m.FaxFile.open(r.Fax->FaxFileName,
                 std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  if (!m.FaxFile.is_open()) {
    r.Fax->LastError = -(errno != 0 ? errno : 2);
    return false;
  }
  m.FaxFile.write(reinterpret_cast<const char*>(m.MainHeader.data()), kQkfHeaderSize);
  if (!m.FaxFile) {
    r.Fax->LastError = IoError(m.FaxFile);
    CloseFaxFile(r);
    return false;
  }
  return true;
}

int WritePageHeader(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  return WriteAt(m.FaxFile, r.PageHeaderOffset, m.PageHeader.data(), m.PageHeader.size());
}

// Starts a page at the end of the file: a header with length 0.
int StartPageHeader(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  m.FaxFile.seekp(0, std::ios::end);
  r.PageHeaderOffset = m.FaxFile.tellp();
  m.PageHeader.fill(0);
  m.PageHeader[4] = static_cast<std::uint8_t>((m.FineResolution ? kPageFine : 0) |
                                              (m.WidePage ? kPageWide : 0));
  m.FaxFile.write(reinterpret_cast<const char*>(m.PageHeader.data()), kQkfPageHeaderSize);
  if (!m.FaxFile) return IoError(m.FaxFile);
  r.PageOpen = true;
  return 0;
}

// Completes the open page: its data, its length, and the page count.
int FinishPage(ReceiveFaxRecord& r) {
  if (!r.PageOpen || !r.Modem->FaxFile.is_open()) return 0;
  int rc = FlushDataBuffer(r);
  if (rc < 0) return rc;
  r.PageOpen = false;
  ++r.PageCount;
  rc = UpdateMainHeader(r);
  if (rc < 0) return rc;
  Put32(r.Modem->PageHeader.data(), static_cast<std::uint32_t>(r.Fax->PageBytes));
  return WritePageHeader(r);
}

// Removes the open page (a page the modem reported bad) from the file.
int DropPage(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  if (!r.PageOpen) return 0;
  m.DataCount = 0;
  r.PageOpen = false;
  m.FaxFile.flush();
  m.FaxFile.seekp(r.PageHeaderOffset);
  std::error_code ec;
  std::filesystem::resize_file(r.Fax->FaxFileName, static_cast<std::uintmax_t>(r.PageHeaderOffset),
                               ec);
  if (ec) return -ec.value();
  if (r.Fax->CurrentPage > 0) --r.Fax->CurrentPage;
  return 0;
}

// Closes a completed file and tells the component.
void CompleteFile(ReceiveFaxRecord& r) {
  CloseFaxFile(r);
  NotifyFaxLog(r, lfaxReceiveOk);
  r.Fax->FaxFileName.clear();
}

void HangUpReceive(ReceiveFaxRecord& r) {
  DropDtr(r);
  PauseMs(1000);
  Port(r).PutString("+++");
  PauseMs(1000);
  if (!HangUpCommandWait(r, "ATH", 0)) WriteLog(kLogFAX, "Fax receive: the modem did not answer ATH");
}

// Reads page data; 1 at the page's end, 0 while it runs, <0 on a store error.
int ReadPageData(ReceiveFaxRecord& r) {
  r.Fax->LastError = 0;
  TQkBaseDispatcher& port = Port(r);
  char c = 0;
  for (int n = 0; n < kReadPerPass && port.CharReady() && port.GetChar(c) == 0; ++n) {
    if (r.DleState == kDle) {
      r.DleState = kDleStateClear;
      if (c == kEtx) {
        int rc = FlushDataBuffer(r);
        return rc < 0 ? rc : 1;
      }
    } else if (c == kDle) {
      r.DleState = kDle;  // kept across passes: the partner may come later
      continue;
    } else {
      r.DleState = static_cast<std::uint8_t>(c);
    }
    int rc = StoreDataByte(r, static_cast<std::uint8_t>(c));
    if (rc < 0) return rc;
    ++r.Fax->PageBytes;
  }
  if (!port.CharReady() && r.Fax->ReplyTrigger > 0)
    port.SetTimerTrigger(r.Fax->ReplyTrigger, r.Modem->ReplyTimeout, true);
  return 0;
}

// --- the state table -------------------------------------------------------------

using Phase = StatePhase;

// Every receive state: the part of the call it belongs to and how the pass
// loop treats it.
constexpr StateRow<ReceiveState> kReceiveStates[] = {
    {rfStartWait, Phase::Session, kRepeatsAtOnce},
    {rfClass1Selected, Phase::Class1Call, kAwaitsLine},
    {rfClass2Selected, Phase::Class2Call, kAwaitsLine},
    {rfClass20Flow, Phase::Class2Call, kAwaitsLine},
    {rfClass20Report, Phase::Class2Call, kAwaitsLine},
    {rfSetupDone, Phase::Class2Call, kAwaitsLine},
    {rfWaitCall, Phase::Session, kAwaitsLine},
    {rfAnswer, Phase::Session, kRepeatsAtOnce},
    {rfAwaitV21, Phase::Class1Call, kAwaitsLine},
    {rfSendDis, Phase::Class1Call, kAwaitsLine},
    {rfReceiveDcs, Phase::Class1Call, kAwaitsLine},
    {rfRetry, Phase::Class1Call, 0},
    {rfReverse, Phase::Class1Call, 0},
    {rfAwaitTcf, Phase::Class1Training, kAwaitsLine},
    {rfTrainingCheck, Phase::Class1Training, kReadsCharacters},
    {rfSendFtt, Phase::Class1Training, kAwaitsLine},
    {rfTrainingGood, Phase::Class1Training, kAwaitsLine},
    {rfSendCfr, Phase::Class1Training, kAwaitsLine},
    {rfAwaitPageCarrier, Phase::Class1Training, kAwaitsLine},
    {rfClass2Answered, Phase::Class2Call, kAwaitsLine},
    {rfClass2Setup, Phase::Class2Call, kAwaitsLine},
    {rfClass2AwaitPage, Phase::Class2Call, kAwaitsLine},
    {rfPageStart, Phase::Page, kRepeatsAtOnce},
    {rfPageData, Phase::Page, kReadsCharacters},
    {rfAfterPage, Phase::Class1PostPage, kAwaitsLine},
    {rfPostPageFrame, Phase::Class1PostPage, kAwaitsLine},
    {rfPageEnd, Phase::Class1PostPage, kRepeatsAtOnce},
    {rfConfirmPage, Phase::Class1PostPage, kAwaitsLine},
    {rfAwaitDcn, Phase::Class1PostPage, kAwaitsLine},
    {rfHungUp, Phase::Class1PostPage, kAwaitsLine},
    {rfClass2AfterPage, Phase::Class2PostPage, kAwaitsLine},
    {rfClass2AwaitHangup, Phase::Class2PostPage, kAwaitsLine | kHangupIsAnswer},
    {rfCallDone, Phase::Session, kRepeatsAtOnce},
    {rfAbort, Phase::Session, kRepeatsAtOnce},
    {rfFinished, Phase::Session, 0},
};
constexpr auto kReceiveStateRows = IndexStates(kReceiveStates);

const StateRow<ReceiveState>& RowOf(ReceiveState s) { return kReceiveStateRows[s]; }
bool Has(ReceiveState s, std::uint8_t traits) { return (RowOf(s).Traits & traits) != 0; }

// --- the response reader -------------------------------------------------------

// Takes a Class 1 frame the modem delivered; false when the reading ends
// (the session failed or goes back to training).
bool TakeFrame(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  if (ProcessHdlcFrame(r) == ecCancelRequested) {
    if (r.State != rfAwaitDcn) {
      Fail(r, ecCancelRequested);
      return false;
    }
    r.Fax->LastError = 0;
  }
  if (!m.Retrain) return true;
  m.Retrain = false;
  PauseMs(kTurnaroundPauseMs);
  StartHdlcReceive(r);
  r.State = rfReceiveDcs;
  return false;
}

void SendCapabilities(ReceiveFaxRecord& r) {
  ModemFaxData& m = *r.Modem;
  Command(r, m.Class2[c2Capabilities] + "=1," + BpsCodeChar(m.DesiredBps) + ",0,2,0," + m.EcmWanted +
                 ",0,0");
}

// An ERROR to the capabilities for a rate above 9,600 sends them again one
// rate lower (the state stays), so that a modem slower than the rate
// wanted still answers calls at its own best; true when they were sent.
bool CapabilitiesSentLower(ReceiveFaxRecord& r) {
  const bool capabilitiesAnswer = IsClass20(r) ? r.State == rfClass20Flow : r.State == rfSetupDone;
  if (!capabilitiesAnswer || !LowerDesiredRate(*r.Modem)) return false;
  SendCapabilities(r);
  return true;
}

// Reads the modem; true with a complete line in line.  The reader itself
// may move the state (errors, frames).
bool ReadResponse(ReceiveFaxRecord& r, std::string& line) {
  if (!ReadModemLine(r, line, [&r] { return TakeFrame(r); })) return false;
  ModemFaxData& m = *r.Modem;
  if (ResponseIsError(line)) {
    if (CapabilitiesSentLower(r)) return false;
    Fail(r, ecFaxBadModemResult);
  } else if (!Has(r.State, kHangupIsAnswer) && ResponseIsHangup(m, line)) {
    m.HangupCode = HangupCodeOf(line);
    Fail(r, ecFaxSessionError);
  }
  return true;
}

void Reset(ReceiveFaxRecord& r) { ResetReplyTimer(r); }

// --- the states ------------------------------------------------------------------

void StartWaiting(ReceiveFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  m.DataCount = 0;
  r.DleState = kDleStateClear;
  m.Response.clear();
  r.FileState = ReceiveFileState::NewFile;
  f.CurrentPage = 0;
  m.RingsCounted = 0;
  f.PageBytes = 0;
  f.RemoteStationId.clear();
  f.PhoneNumber.clear();
  f.FaxFileName.clear();
  r.EndOfMessage = false;
  if (r.ConstantStatus) SendFirstStatus(r);
  if (f.Options & kFaxSoftwareFlow) Port(r).SWFlowOff();
  Port(r).SetModemLines(true, true);
  Command(r, IsClass1(r) ? "AT+FCLASS=1" : m.Class2[c2SelectClass]);
  r.State = IsClass1(r) ? rfClass1Selected : rfClass2Selected;
}

void SoftwareFlowOn(ReceiveFaxRecord& r) {
  if (r.Fax->Options & kFaxSoftwareFlow) Port(r).SetSWFlow(6144, 2048, kSWFlowReceive);
}

void SoftwareFlowOff(ReceiveFaxRecord& r) {
  if (r.Fax->Options & kFaxSoftwareFlow) Port(r).SWFlowOff();
}

// Accept notification and, for a new document, the file (CFR sent, or
// the Class 2 caller's identity).
bool AcceptAndOpen(ReceiveFaxRecord& r) {
  if (!NotifyFaxAccept(r)) {
    if (!IsClass1(r)) SendBeforeHangUp(r, "AT+FKS\r");
    NotifyFaxError(r, kFaxFileRejected);
    HangUpReceive(r);
    NotifyFaxLog(r, lfaxReceiveSkip);
    r.State = rfAbort;
    return false;
  }
  if (r.FileState != ReceiveFileState::NewFile) return true;
  if (!OpenReceivedFile(r)) {
    Fail(r, r.Fax->LastError);
    return false;
  }
  NotifyFaxLog(r, lfaxReceiveStart);
  r.FileState = ReceiveFileState::PageHeaders;
  r.Fax->CurrentPage = 0;
  return true;
}

void PageStart(ReceiveFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  ++f.CurrentPage;
  if (r.FileState == ReceiveFileState::NewFile || !r.Modem->FaxFile.is_open()) {
    // A new document of the same call: the finished one is complete.
    if (r.Modem->FaxFile.is_open()) CompleteFile(r);
    if (!OpenReceivedFile(r)) {
      Fail(r, f.LastError);
      return;
    }
    NotifyFaxLog(r, lfaxReceiveStart);
    r.FileState = ReceiveFileState::PageHeaders;
  }
  int rc = StartPageHeader(r);
  if (rc < 0) {
    Fail(r, rc);
    return;
  }
  r.Modem->DataCount = 0;
  r.DleState = kDleStateClear;
  ArmReply(r, r.Modem->ReplyTimeout);
  f.PageBytes = 0;
  if (!IsClass1(r)) Port(r).PutChar(kDc2);
  SetFaxStatus(r, fpsGetPage);
  r.State = rfPageData;
}

void PageData(ReceiveFaxRecord& r) {
  int rc = ReadPageData(r);
  if (rc == 0) return;
  if (rc < 0) {
    r.State = rfAbort;
    return;
  }
  r.DleState = kDleStateClear;
  SetFaxStatus(r, fpsGetPage);
  Reset(r);
  SoftwareFlowOff(r);
  r.State = IsClass1(r) ? rfAfterPage : rfClass2AfterPage;
}

// Counts the training check's bytes as they come (the dispatcher hands them
// over between calls); at its DLE ETX below 10 % of non-zero bytes is good.
void TrainingCheck(ReceiveFaxRecord& r, bool triggered) {
  TQkBaseDispatcher& port = Port(r);
  ModemFaxData& m = *r.Modem;
  char c = 0;
  while (!triggered && port.CharReady() && port.GetChar(c) == 0) {
    if (r.DleState == kDle) {
      r.DleState = kDleStateClear;
      if (c == kEtx) {
        // No bytes at all is no training (and no division by zero).
        bool good = r.Fax->PageBytes > 0 && m.NonZeroCount * 100 / r.Fax->PageBytes < 10;
        if (good) {
          Reset(r);
          r.State = rfTrainingGood;
        } else {
          StartHdlcTransmit(r);
          r.State = rfSendFtt;
        }
        return;
      }
    } else if (c == kDle) {
      r.DleState = kDle;
      continue;
    }
    ++r.Fax->PageBytes;
    if (c != 0) ++m.NonZeroCount;
  }
  if (TickTimerExpired(m.ReplyTimer)) r.State = rfAbort;
}

// Ends the session: the record is left as the next session expects it,
// and the finish is posted by the pass once it no longer touches the
// record (the component may start the next session at once).
void EndSession(ReceiveFaxRecord& r) {
  r.Modem->ModemInitialised = false;
  r.State = rfFinished;
  r.FinishDue = true;
}

void CallDone(ReceiveFaxRecord& r) {
  SwitchBaud(r, false);
  if (r.OneFax) {
    if ((r.FirstStatusSent && !r.ConstantStatus) || r.UserAbort) SendLastStatus(r);
    EndSession(r);
    return;
  }
  if (!r.ConstantStatus) SendLastStatus(r);
  r.State = rfStartWait;
}

void Abort(ReceiveFaxRecord& r) {
  if (r.Modem->FaxFile.is_open()) {
    int rc = FinishPage(r);
    if (rc < 0)
      WriteLog(kLogFAX, "Fax receive: the last page of " + r.Fax->FaxFileName +
                            " could not be completed (" + std::to_string(rc) + ")");
    CloseFaxFile(r);
    NotifyFaxLog(r, lfaxReceiveFail);
  }
  r.PageOpen = false;
  HangUpReceive(r);
  if ((r.FirstStatusSent && !r.ConstantStatus) || r.UserAbort) SendLastStatus(r);
  if ((r.Fax->Options & kFaxExitOnError) || r.UserAbort) {
    EndSession(r);
    return;
  }
  r.State = rfStartWait;
}

// A Class 2 report of the session while the call is set up or a page is
// awaited.
bool Class2SessionLine(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (!Contains(line, m.Class2[c2SessionReportTag])) return false;
  ArmReply(r, m.ReplyTimeout);
  DecodeClass2Session(m, ResponseValue(line));
  SetFaxStatus(r, fpsSessionParams);
  return true;
}

void FetCode(ReceiveFaxRecord& r, const std::string& value) {
  // 0 MPS and 3 its procedure interrupt: another page; 1 EOM and 4: a new
  // document; 2 EOP and 5: the end.
  char code = value.empty() ? '0' : value[0];
  switch (code) {
    case '1':
    case '4': r.FileState = ReceiveFileState::NewFile; break;
    case '2':
    case '5': r.FileState = ReceiveFileState::EndOfDocument; break;
    default: r.FileState = ReceiveFileState::PageHeaders; break;
  }
}

// --- the steps of the states -------------------------------------------------------

// The modem is set up: the engine waits for a call.
void WaitForCalls(ReceiveFaxRecord& r) {
  StopReply(r);
  SetFaxStatus(r, fpsWaiting);
  r.State = rfWaitCall;
}

// RING lines until the call is answered; a data call or a voice answer
// ends the wait.
void WaitCall(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (Contains(line, "RING")) {
    if (++m.RingsCounted < m.AnswerRings) return Reset(r);
    r.FileState = ReceiveFileState::NewFile;
    SendFirstStatus(r);
    ArmReply(r, m.ReplyTimeout);
    r.State = rfAnswer;
  } else if (Contains(line, "NO C")) {
    SetFaxStatus(r, fpsNoConnect);
  } else if (ResponseIsConnect(line)) {
    Fail(r, ecFaxDataCall);
  } else if (Contains(line, "VOICE")) {
    Fail(r, ecFaxVoiceCall);
  } else {
    Reset(r);
  }
}

// Waiting, answering and the end of the call.
void RunSessionStep(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  switch (r.State) {
    case rfStartWait:
      StartWaiting(r);
      ArmReply(r, m.ReplyTimeout);
      return;
    case rfWaitCall: return WaitCall(r, line);
    case rfAnswer:
      SendFirstStatus(r);
      m.RetryCount = 0;  // the identification retries count per call
      Command(r, "ATA");
      ArmReply(r, m.ConnectTimeout);
      SetFaxStatus(r, fpsAnswer);
      r.State = IsClass1(r) ? rfAwaitV21 : rfClass2Answered;
      return;
    case rfCallDone: return CallDone(r);
    case rfAbort: return Abort(r);
    default: return;
  }
}

// The page data, alike for every class.
void RunPageStep(ReceiveFaxRecord& r, bool triggered) {
  switch (r.State) {
    case rfPageStart: return PageStart(r);
    case rfPageData:
      // A page whose data stops for the reply time-out has lost its call.
      if (triggered && !Port(r).CharReady()) return Fail(r, ecTimeout);
      return PageData(r);
    default: return;
  }
}

// --- Class 1 ---------------------------------------------------------------------

void SendDis(ReceiveFaxRecord& r, const std::string& line) {
  if (ResponseIsConnect(line)) {
    SendDisOrDcsFrame(r, true);
    Reset(r);
  } else if (ResponseIsOk(line)) {
    PauseMs(kTurnaroundPauseMs);
    PauseMs(kTurnaroundPauseMs);
    StartHdlcReceive(r);
    ArmReply(r, kFirstFrameTicks);
    r.State = rfReceiveDcs;
  } else {
    Reset(r);
  }
}

void ReceiveDcs(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (ResponseIsOk(line) && m.FinalFrame) {
    m.FinalFrame = false;
    SoftwareFlowOn(r);
    SendModulationCommand(r, "AT+FRM=" + m.ModulationCode);
    r.State = rfAwaitTcf;
  } else if (ResponseIsOk(line)) {
    StartHdlcReceive(r);
  } else {
    Reset(r);
  }
}

// The class, the own identity and capabilities, and the caller's DCS.
void RunClass1CallStep(ReceiveFaxRecord& r, const std::string& line) {
  switch (r.State) {
    case rfClass1Selected:
      if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
      SwitchBaud(r, true);
      return WaitForCalls(r);
    case rfAwaitV21:
      if (ResponseIsConnect(line)) {
        SendCsiFrame(r);
        Reset(r);
        r.State = rfSendDis;
      } else {
        Reset(r);
      }
      return;
    case rfSendDis: return SendDis(r, line);
    case rfReceiveDcs: return ReceiveDcs(r, line);
    case rfRetry:
      if (++r.Modem->RetryCount > 3) return Fail(r, ecTimeout);
      Port(r).PutString("AT\r\r");
      ResetReplyTimer(r);
      r.State = rfReverse;
      return;
    case rfReverse:
      StartHdlcTransmit(r);
      r.State = rfAwaitV21;
      return;
    default: return;
  }
}

void SendFtt(ReceiveFaxRecord& r, const std::string& line) {
  if (ResponseIsConnect(line)) {
    SendShortFrame(r, kFcfFtt, true);
    if (r.Modem->ModulationCode == "24") return Fail(r, ecFaxTrainError);
    Reset(r);
  } else if (ResponseIsOk(line)) {
    StartHdlcReceive(r);
    r.State = rfReceiveDcs;
  } else {
    Reset(r);
  }
}

void SendCfr(ReceiveFaxRecord& r, const std::string& line) {
  if (ResponseIsConnect(line)) {
    SoftwareFlowOn(r);
    SendShortFrame(r, kFcfCfr, true);
    Reset(r);
  } else if (ResponseIsOk(line)) {
    SendModulationCommand(r, "AT+FRM=" + PageModulation(*r.Modem));
    if (AcceptAndOpen(r)) r.State = rfAwaitPageCarrier;
  } else {
    Reset(r);
  }
}

// The training check and its answer, up to the page carrier.
void RunClass1TrainingStep(ReceiveFaxRecord& r, const std::string& line, bool triggered) {
  switch (r.State) {
    case rfAwaitTcf:
      if (!ResponseIsConnect(line)) return Reset(r);
      r.Fax->PageBytes = 0;
      r.Modem->NonZeroCount = 0;
      r.DleState = kDleStateClear;
      ArmReply(r, r.Modem->ReplyTimeout);
      r.State = rfTrainingCheck;
      return;
    case rfTrainingCheck: return TrainingCheck(r, triggered);
    case rfSendFtt: return SendFtt(r, line);
    case rfTrainingGood:
      if (!ResponseIsNoCarrier(line)) return Reset(r);
      SoftwareFlowOff(r);
      PauseMs(20);
      StartHdlcTransmit(r);
      r.State = rfSendCfr;
      return;
    case rfSendCfr: return SendCfr(r, line);
    case rfAwaitPageCarrier:
      if (!ResponseIsConnect(line)) return Reset(r);
      SetFaxStatus(r, fpsSessionParams);
      r.State = rfPageStart;
      return;
    default: return;
  }
}

// The caller's MPS, EOM or EOP.
void PostPageFrame(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (ResponseIsOk(line) && m.FinalFrame) {
    m.FinalFrame = false;
    std::uint8_t code = m.LastFcf & 0xFE;
    m.MorePages = code == (kFcfMps & 0xFE) || code == (kFcfEom & 0xFE);
    r.EndOfMessage = code == (kFcfEom & 0xFE);
    SetFaxStatus(r, fpsGetPageResult);
    r.State = rfPageEnd;
  } else if (ResponseIsOk(line)) {
    StartHdlcReceive(r);
  } else {
    Reset(r);
  }
}

// MCF for the page, then the next page, a new document or the wait for
// DCN.
void ConfirmPage(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (ResponseIsConnect(line)) {
    bool more = r.EndOfMessage && m.MorePages;
    SendShortFrame(r, kFcfMcf, !more);
    Reset(r);
    if (more) r.State = rfAwaitV21;
  } else if (!ResponseIsOk(line)) {
    Reset(r);
  } else if (m.MorePages && r.EndOfMessage) {
    PauseMs(kTurnaroundPauseMs);
    StartHdlcTransmit(r);
    r.State = rfAwaitV21;
  } else if (m.MorePages) {
    // The next page comes at the same settings: wait for its carrier.
    SendModulationCommand(r, "AT+FRM=" + PageModulation(m));
    r.FileState = ReceiveFileState::PageHeaders;
    r.State = rfAwaitPageCarrier;
  } else {
    PauseMs(kTurnaroundPauseMs);
    StartHdlcReceive(r);
    CompleteFile(r);
    SetFaxStatus(r, fpsGetHangup);
    r.State = rfAwaitDcn;
  }
}

void AwaitDcn(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (ResponseIsOk(line) && m.FinalFrame) {
    m.FinalFrame = false;
    Command(r, "ATH");
    r.State = rfHungUp;
  } else if (ResponseIsOk(line)) {
    StartHdlcReceive(r);
  } else {
    Reset(r);
  }
}

// After the page: the caller's post-page frame, MCF, DCN and the hang-up.
void RunClass1PostPageStep(ReceiveFaxRecord& r, const std::string& line) {
  switch (r.State) {
    case rfAfterPage:
      if (!ResponseIsNoCarrier(line)) return Reset(r);
      StartHdlcReceive(r);
      r.State = rfPostPageFrame;
      return;
    case rfPostPageFrame: return PostPageFrame(r, line);
    case rfPageEnd:
      if (FinishPage(r) < 0) {
        r.State = rfAbort;
        return;
      }
      StartHdlcTransmit(r);
      SetFaxStatus(r, fpsCheckMorePages);
      r.State = rfConfirmPage;
      return;
    case rfConfirmPage: return ConfirmPage(r, line);
    case rfAwaitDcn: return AwaitDcn(r, line);
    case rfHungUp:
      if (!ResponseIsOk(line)) return Reset(r);
      SetFaxStatus(r, fpsGotHangup);
      r.State = rfCallDone;
      return;
    default: return;
  }
}

// --- Class 2 and 2.0 -------------------------------------------------------------

// The caller's identity and the session's parameters, until the modem's
// OK asks for the page.
void Class2Setup(ReceiveFaxRecord& r, const std::string& line) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  if (Contains(line, m.Class2[c2TransmitterIdTag])) {
    ArmReply(r, m.ReplyTimeout);
    f.RemoteStationId = CleanStationId(ResponseValue(line)).substr(0, 20);
    if (AcceptAndOpen(r)) SetFaxStatus(r, fpsGotRemoteId);
  } else if (Class2SessionLine(r, line)) {
  } else if (ResponseIsOk(line)) {
    Command(r, "AT+FDR");
    ArmReply(r, m.ReplyTimeout);
    r.State = rfClass2AwaitPage;
  } else {
    Reset(r);
  }
}

// A set-up command's answer: OK sends the next command and moves on, any
// other line fails the set-up.
void SetupStep(ReceiveFaxRecord& r, const std::string& line, const std::string& command,
               ReceiveState next) {
  if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
  Command(r, command);
  r.State = next;
}

// The class, the modem's set-up, the answer and the session.
void RunClass2CallStep(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  switch (r.State) {
    case rfClass2Selected:
      if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
      SwitchBaud(r, true);
      SendCapabilities(r);
      r.State = IsClass20(r) ? rfClass20Flow : rfSetupDone;
      return;
    case rfClass20Flow: return SetupStep(r, line, "AT+FLO=2", rfClass20Report);
    case rfClass20Report: return SetupStep(r, line, "AT+FNR=1,1,1,0", rfSetupDone);
    case rfSetupDone:
      if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
      return WaitForCalls(r);
    case rfClass2Answered:
      if (!Contains(line, m.Class2[c2ConnectTag])) return Reset(r);
      ArmReply(r, m.ReplyTimeout);
      SetFaxStatus(r, fpsIncoming);
      r.State = rfClass2Setup;
      return;
    case rfClass2Setup: return Class2Setup(r, line);
    case rfClass2AwaitPage:
      if (Class2SessionLine(r, line)) return;
      if (!ResponseIsConnect(line)) return Reset(r);
      SoftwareFlowOn(r);
      r.State = rfPageStart;
      return;
    default: return;
  }
}

// The modem's page status and post-page report, then the next page or the
// end of the document.
void Class2AfterPage(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (Contains(line, m.Class2[c2PageStatusTag])) {
    SetFaxStatus(r, fpsGetPageResult);
    std::string value = ResponseValue(line);
    char status = value.empty() ? '0' : value[0];
    int rc = (status == '1' || status == '3' || status == '5') ? FinishPage(r) : DropPage(r);
    if (rc < 0) return Fail(r, rc);
    Reset(r);
  } else if (Contains(line, "+FET")) {
    SetFaxStatus(r, fpsCheckMorePages);
    FetCode(r, ResponseValue(line));
    Reset(r);
  } else if (!ResponseIsOk(line)) {
    Reset(r);
  } else {
    Command(r, "AT+FDR");
    if (r.FileState != ReceiveFileState::EndOfDocument) {
      r.State = rfClass2AwaitPage;
      return;
    }
    CompleteFile(r);
    SetFaxStatus(r, fpsGetHangup);
    r.State = rfClass2AwaitHangup;
  }
}

void Class2AwaitHangup(ReceiveFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (ResponseIsHangup(m, line)) {
    m.HangupCode = HangupCodeOf(line);
    SetFaxStatus(r, fpsGotHangup);
    m.Response.clear();
  } else if (Contains(line, "+FET")) {
    SetFaxStatus(r, fpsGetHangup);
    m.Response.clear();
  } else if (ResponseIsOk(line)) {
    r.State = rfCallDone;
  } else {
    Reset(r);
  }
}

// After the page: its status, and the next page or the hang-up.
void RunClass2PostPageStep(ReceiveFaxRecord& r, const std::string& line) {
  switch (r.State) {
    case rfClass2AfterPage: return Class2AfterPage(r, line);
    case rfClass2AwaitHangup: return Class2AwaitHangup(r, line);
    default: return;
  }
}

// One state's step: the state's phase has the step procedure.  The line is
// empty for the states that read none.
void RunState(ReceiveFaxRecord& r, const std::string& line, bool triggered) {
  switch (RowOf(r.State).Phase) {
    case Phase::Session: return RunSessionStep(r, line);
    case Phase::Page: return RunPageStep(r, triggered);
    case Phase::Class1Call: return RunClass1CallStep(r, line);
    case Phase::Class1Training: return RunClass1TrainingStep(r, line, triggered);
    case Phase::Class1PostPage: return RunClass1PostPageStep(r, line);
    case Phase::Class2Call: return RunClass2CallStep(r, line);
    case Phase::Class2PostPage: return RunClass2PostPageStep(r, line);
  }
}

// What the reply timer's expiry means in a response state.
void ReplyTimedOut(ReceiveFaxRecord& r) {
  switch (r.State) {
    case rfAwaitV21:
      if (r.Modem->RetryCount == 0) Fail(r, ecTimeout);
      else r.State = rfRetry;
      return;
    case rfReceiveDcs: r.State = rfRetry; return;
    case rfRetry: r.State = rfReverse; return;
    case rfAwaitDcn: r.State = rfCallDone; return;
    default: Fail(r, ecTimeout); return;
  }
}

// The passes of one call of the state procedure.
void RunReceivePasses(ReceiveFaxRecord& r, std::uint32_t message, std::uintptr_t trigger) {
  AbstractFaxData& f = *r.Fax;
  if (!EntersSession(f, r.State == rfFinished, message, trigger)) return;
  for (;;) {
    if (TakeAbortOrStatus(r, rfAbort, message, trigger)) return;
    std::string line;
    bool triggered = trigger != 0;
    const ReceiveState before = r.State;
    if (Has(r.State, kAwaitsLine)) {
      if (!triggered) {
        bool complete = ReadResponse(r, line);
        if (r.State != before) {
          trigger = 0;
          continue;  // the reader moved the state: run the new one
        }
        if (!complete) return;
      } else {
        ReplyTimedOut(r);
        trigger = 0;
        continue;
      }
    }
    RunState(r, line, triggered);
    trigger = 0;
    if (r.State == rfFinished) return;
    if (Has(before, kRepeatsAtOnce) || Has(r.State, kRepeatsAtOnce)) continue;
    // Characters that wait are read now: the dispatcher announces only
    // characters that arrive after this call.
    if (Has(r.State, kAwaitsLine | kReadsCharacters) && f.Port->CharReady()) continue;
    return;
  }
}

}  // namespace

int InitReceiveFax(std::unique_ptr<ReceiveFaxRecord>& handle, const std::string& stationId,
                   TQkBaseDispatcher* port, platform::HWND window) {
  handle = std::make_unique<ReceiveFaxRecord>();
  InitAbstractFaxData(*handle->Fax, stationId, port, window);
  handle->Fax->CurrentPage = 1;
  handle->Modem->DataCount = 0;
  handle->DleState = kDleStateClear;
  handle->State = handle->InitialState = rfStartWait;
  return 0;
}

void DoneReceiveFax(std::unique_ptr<ReceiveFaxRecord>& handle) { handle.reset(); }

void PrepareFaxReceive(ReceiveFaxRecord& r) {
  PreparingScope preparing(r.Preparing);
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  r.State = r.InitialState;
  f.LastError = 0;
  f.StatusCode = 0;
  r.UserAbort = false;
  if (!f.Port) return NotifyFaxError(r, ecBadArgument);
  if (f.FaxClass == TFaxClass::fcDetect || f.FaxClass == TFaxClass::fcUnknown) {
    if (SetFaxClass(r, TFaxClass::fcDetect) == TFaxClass::fcUnknown)
      return NotifyFaxError(r, ecFaxBadModemResult);
  }
  if (!IsClass1(r)) SetClass2Commands(m, IsClass20(r));
  bool previous = false;
  f.Port->SetDispatchBusy(true, previous);
  auto finish = [&](bool ok) {
    DrainInput(r);
    bool ignored = false;
    f.Port->SetDispatchBusy(previous, ignored);
    // A modem that refuses its set-up is reported, not left unnoticed.
    if (!ok) NotifyFaxError(r, ecFaxInitError);
  };
  if (!m.ModemInitialised) {
    if ((!m.ModemInit.empty() && !ModemCommandWait(r, m.ModemInit)) ||
        !ModemCommandWait(r, m.DefaultInit))
      return finish(false);
    m.ModemInitialised = true;
  }
  if (r.InitialState != rfClass2Setup) {
    if (IsClass1(r)) {
      if (!ModemCommandWait(r, "AT+FCLASS=1")) return finish(false);
      SwitchBaud(r, true);
    } else {
      if (!ModemCommandWait(r, m.Class2[c2SelectClass])) return finish(false);
      SwitchBaud(r, true);
      if (!ModemCommandWait(r, "AT+FCR=1") ||
          !ModemCommandWait(r, m.Class2[c2LocalId] + "=\"" + f.LocalStationId + "\"") ||
          !ModemCommandWait(r, std::string("AT+FAA=") + m.FaxOrData))
        return finish(false);
    }
  }
  if (IsClass1(r)) {
    GetClass1Modulations(r, false);
    while (m.RateIndex > 1 && RateOfIndex(m.RateIndex) > m.DesiredBps) --m.RateIndex;
  }
  f.Prepared = true;
  finish(true);
}

void RunReceiveStateMachine(ReceiveFaxRecord& r, std::uint32_t message, std::uintptr_t trigger,
                            TQkBaseDispatcher* dispatching) {
  RunStateProcedure(r, [&] { RunReceivePasses(r, message, trigger); }, dispatching);
}

void FaxReceiveStateMachine(TQkBaseDispatcher& port, std::uint32_t message,
                            std::uintptr_t trigger, std::intptr_t /*data*/) {
  std::intptr_t slot = 0;
  if (port.GetUserData(kEngineUserSlot, slot) != 0 || slot == 0) return;
  RunReceiveStateMachine(*reinterpret_cast<ReceiveFaxRecord*>(slot), message, trigger,
                         &port);
}

}  // namespace qp::comm
