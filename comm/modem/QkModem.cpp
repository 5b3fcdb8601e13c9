// The modem component: its properties, activation and the routing of the
// engine's messages to the virtual methods and events.  What it needs of
// the port component is in QkModemPort.cpp.
#include "comm/modem/QkModem.h"

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/modem/QkModemPortLink.h"

namespace qp::comm {

namespace {

std::string cut(const std::string& text, int length) {
  // Keeps at most length characters; a shorter text is kept whole.
  return text.substr(0, std::min(text.size(), static_cast<size_t>(length)));
}

std::string TModemRecord::*commandMember(ModemCommand which) {
  // Maps a ModemCommand to its TModemRecord member so commands can be set by index; the table must
  // follow the enum's order.
  static constexpr std::string TModemRecord::*members[kModemCommandCount] = {
      &TModemRecord::InitCmd,   &TModemRecord::DialCmd,   &TModemRecord::DialTerm,
      &TModemRecord::DialCancel, &TModemRecord::HangupCmd, &TModemRecord::ConfigCmd,
      &TModemRecord::AnswerCmd};
  return members[which];
}

std::string TModemRecord::*responseMember(ModemResponse which) {
  // The same mapping for responses, in ModemResponse order.
  static constexpr std::string TModemRecord::*members[kModemResponseCount] = {
      &TModemRecord::OkMsg,        &TModemRecord::ConnectMsg,    &TModemRecord::BusyMsg,
      &TModemRecord::VoiceMsg,     &TModemRecord::NoCarrierMsg,  &TModemRecord::NoDialToneMsg,
      &TModemRecord::ErrorMsg,     &TModemRecord::RingMsg};
  return members[which];
}

// The non-empty tags of a set, in order.
std::uint16_t collectTags(const TTagSet& set, TTagList& tags) {
  // Blank tags are skipped and the rest packed to the front: a set holding "", "A", "", "B" gives
  // a count of 2, with A and B in slots 0 and 1.
  tags = TTagList{};
  std::uint16_t count = 0;
  for (const auto& tag : set.Tags())
    if (!tag.empty()) tags[count++] = tag;
  return count;
}

void call(const TModemNotifyEvent& event, TQkCustomModem& sender) {
  // An event that is not assigned is skipped.
  if (event) event(sender);
}

}  // namespace

TQkCustomModem::TQkCustomModem() = default;

TQkCustomModem::~TQkCustomModem() {
  // Never throws: deactivating only frees.
  Deactivate();
  UnwatchPort();
}

void TQkCustomModem::SetComPort(TQkCustomComPort* port) {
  // The same port again changes nothing. Otherwise the engine on the old port is freed and free
  // notification moves to the new port, so its removal reaches Notification. A component that was
  // active starts again on the new port.
  if (port == comPort_) return;
  const bool wasActive = ModemActive();
  Deactivate();
  UnwatchPort();
  if (comPort_ != nullptr) RemoveFreeNotification(*comPort_);
  comPort_ = port;
  if (port != nullptr) FreeNotification(*port);
  if (wasActive && port != nullptr) SetModemActive(true);
}

void TQkCustomModem::Notification(TQkBaseComponent& component, TOperation operation) {
  // Only the removal of the assigned port matters here.
  if (operation != TOperation::opRemove || &component != static_cast<TQkBaseComponent*>(comPort_))
    return;
  // The port is still whole and open: the engine lets go of its
  // dispatcher, the watch of its users.
  Deactivate();
  UnwatchPort();
  comPort_ = nullptr;
}

void TQkCustomModem::CheckEngineIdle() {
  // The setters call this under the engine's lock, so a running engine's texts are only changed
  // while it is idle.
  if (engine_ && engine_->state != msIdle) CheckErrorCode(this, ecModemBusy);
}

void TQkCustomModem::SetCommand(ModemCommand which, const std::string& value) {
  // The config command may hold kConfigStringLength characters, the others kCmdStringLength.
  const int length = which == mcConfig ? kConfigStringLength : kCmdStringLength;
  if (engine_) {
    std::lock_guard<std::recursive_mutex> lock(engine_->lock());
    CheckEngineIdle();
    engine_->commands[which] = cut(value, length);
  }
  // The record gets the same cut text, so a later activation builds its engine from it.
  record_.*commandMember(which) = cut(value, length);
}

void TQkCustomModem::SetResponse(ModemResponse which, const std::string& value) {
  if (engine_) {
    std::lock_guard<std::recursive_mutex> lock(engine_->lock());
    CheckEngineIdle();
    engine_->responses[which].text = cut(value, kRspStringLength);
  }
  record_.*responseMember(which) = cut(value, kRspStringLength);
}

void TQkCustomModem::SetTagSet(TTagSet& target, const TTagSet& value, bool errorCorrection) {
  if (engine_) {
    std::lock_guard<std::recursive_mutex> lock(engine_->lock());
    CheckEngineIdle();
    TTagList tags;
    // The engine gets only the packed, non-blank tags and their count; the property below keeps
    // every slot as given, blanks included, with 1-based indices.
    const int count = collectTags(value, tags);
    auto& triggers = errorCorrection ? engine_->errorTags : engine_->compressTags;
    for (int i = 0; i < kMaxModemTags; ++i) triggers[i].text = tags[i];
    (errorCorrection ? engine_->errorTagCount : engine_->compressTagCount) = count;
  }
  for (int i = 1; i <= kMaxModemTags; ++i) target.SetString(i, value.String(i));
}

void TQkCustomModem::SetDataCompressionTags(const TTagSet& tags) {
  SetTagSet(compressionTags_, tags, false);
}

void TQkCustomModem::SetErrorCorrectionTags(const TTagSet& tags) {
  SetTagSet(errorCorrectionTags_, tags, true);
}

void TQkCustomModem::SetLockDTE(bool value) {
  record_.LockDTE = value;
  // A running engine takes the new value at once; takeSpeed reads it when a speed arrives.
  if (engine_) {
    std::lock_guard<std::recursive_mutex> lock(engine_->lock());
    engine_->lockDTE = value;
  }
}

void TQkCustomModem::SetTiming(std::uint32_t ModemTimings::*field, std::uint32_t value) {
  // The field is picked by member pointer. Both copies are updated, and Activate copies timings_
  // into every new engine.
  timings_.*field = value;
  if (engine_) {
    std::lock_guard<std::recursive_mutex> lock(engine_->lock());
    engine_->timing.*field = value;
  }
}

void TQkCustomModem::ApplyModemRecord(const TModemRecord& record) {
  // The commands and responses go through the setters, so a busy engine is refused by
  // CheckEngineIdle before its texts change.
  for (int c = 0; c < kModemCommandCount; ++c)
    SetCommand(static_cast<ModemCommand>(c), record.*commandMember(static_cast<ModemCommand>(c)));
  for (int r = 0; r < kModemResponseCount; ++r)
    SetResponse(static_cast<ModemResponse>(r),
                record.*responseMember(static_cast<ModemResponse>(r)));
  SetLockDTE(record.LockDTE);
  record_.DefaultBaud = record.DefaultBaud;
  record_.ErrorTagCount = record.ErrorTagCount;
  record_.ErrorTags = record.ErrorTags;
  record_.CompressTagCount = record.CompressTagCount;
  record_.CompressTags = record.CompressTags;
  record_.Name = cut(record.Name, kModemNameLength);
  // The tags reach the tag properties too, since activation takes the
  // tags from there.
  TTagSet errors, compression;
  // Slots past each stored count become empty, and collectTags skips them on activation.
  for (int i = 0; i < kMaxModemTags; ++i) {
    errors.SetString(i + 1, i < record.ErrorTagCount ? record.ErrorTags[i] : std::string());
    compression.SetString(i + 1,
                          i < record.CompressTagCount ? record.CompressTags[i] : std::string());
  }
  SetErrorCorrectionTags(errors);
  SetDataCompressionTags(compression);
}

void TQkCustomModem::SetModemActive(bool active) {
  // Nothing happens while loading or when the value is already in effect.
  if (Loading() || active == ModemActive()) return;
  if (active)
    Activate();
  else
    Deactivate();
}

void TQkCustomModem::Activate() {
  // Raised even while loading: there is nothing to go on with.
  if (comPort_ == nullptr) CheckErrorCode(nullptr, ecPortNotAssigned);
  CheckPortUsable();
  // Any engine still running is freed first, so the port never carries two.
  Deactivate();
  link_ = MakePortLink();
  // The port's current baud is recorded as DefaultBaud, and the tag properties are packed into the
  // record before the engine is created from it.
  record_.DefaultBaud = link_->CurrentBaud();
  record_.ErrorTagCount = collectTags(errorCorrectionTags_, record_.ErrorTags);
  record_.CompressTagCount = collectTags(compressionTags_, record_.CompressTags);
  std::unique_ptr<TModemEngine> engine;
  CheckErrorCode(this, ModemEngineCreate(*link_, ModemDbRecordFromModem(record_), engine));
  // owner lets the capture-less handler find this component for EngineMessage.
  engine->owner = this;
  engine->timing = timings_;
  ModemEngineAddHandler(*engine, [](std::uint32_t message, std::int32_t argument, TModemEngine& e) {
    static_cast<TQkCustomModem*>(e.owner)->EngineMessage(message, argument);
  });
  // When starting fails, the engine and link are freed before the error is raised, so engine_
  // stays empty.
  if (int rc = ModemEngineStart(*engine); rc < 0) {
    ModemEngineFree(engine);
    link_.reset();
    CheckErrorCode(this, rc);
  }
  engine_ = std::move(engine);
  WatchPort();
}

void TQkCustomModem::Deactivate() {
  if (!engine_) return;
  // The engine holds a raw pointer to the link, so it is stopped and freed before the link goes.
  ModemEngineFree(engine_);
  link_.reset();
}

TModemEngine& TQkCustomModem::ActiveEngine() {
  // Operations on an inactive component fail with ecModemNotStarted.
  if (!engine_) CheckErrorCode(nullptr, ecModemNotStarted);
  return *engine_;
}

void TQkCustomModem::SendCommand(const std::string& command) {
  CheckErrorCode(this, ModemEngineSendCommand(ActiveEngine(), command));
}

void TQkCustomModem::Dial(const std::string& number) {
  CheckErrorCode(this, ModemEngineDial(ActiveEngine(), number));
}

void TQkCustomModem::Answer() { CheckErrorCode(this, ModemEngineAnswer(ActiveEngine())); }

void TQkCustomModem::AutoAnswer(int rings) {
  CheckErrorCode(this, ModemEngineWaitRings(ActiveEngine(), rings));
}

void TQkCustomModem::CancelCall() { CheckErrorCode(this, ModemEngineCancel(ActiveEngine())); }

std::int32_t TQkCustomModem::ConnectSpeed() {
  // An inactive component reports a speed of 0 and an empty last line.
  return engine_ ? ModemEngineConnectSpeed(*engine_) : 0;
}

std::string TQkCustomModem::LastResponseLine() {
  return engine_ ? ModemEngineLastLine(*engine_) : std::string();
}

// --- the engine's messages ---------------------------------------------------

void TQkCustomModem::EngineMessage(std::uint32_t message, std::int32_t argument) {
  // Messages outside kModemOkMsg..kModemCommandProcessedMsg are ignored. The status is the offset
  // from kModemOkMsg: OK gives 0 and CommandProcessed 18.
  if (message < kModemOkMsg || message > kModemCommandProcessedMsg) return;
  const auto status = static_cast<TModemStatus>(message - kModemOkMsg);
  // data carries the number that goes with the message (speed, seconds left or command status); it
  // is 0 for the rest.
  std::int32_t data = 0;
  switch (message) {
    case kModemOkMsg: ModemOk(); break;
    case kModemConnectMsg: ModemConnect(); break;
    case kModemBusyMsg: ModemBusy(); break;
    case kModemVoiceMsg: ModemVoice(); break;
    case kModemNoCarrierMsg: ModemNoCarrier(); break;
    case kModemNoDialToneMsg: ModemNoDialTone(); break;
    case kModemErrorMsg: ModemError(); break;
    // The speed is read back from the engine; it is the connectSpeed value the message carried.
    case kModemLineSpeedMsg: GotLineSpeed(data = ModemEngineConnectSpeed(*engine_)); break;
    case kModemErrCorrectionMsg: GotErrCorrection(); break;
    case kModemDataCompressionMsg: GotDataCompression(); break;
    case kModemCmdTimedOutMsg: CmdTimedOut(); break;
    case kModemDialTimedOutMsg: DialTimedOut(); break;
    case kModemAnswerTimedOutMsg: AnswerTimedOut(); break;
    case kModemDialCountMsg: DialCount(data = argument); break;
    case kModemAnswerCountMsg: AnswerCount(data = argument); break;
    case kModemRingMsg: ModemRing(); break;
    case kModemConnectedMsg: ModemIsConnected(); break;
    case kModemConnectFailedMsg: ConnectFailed(); break;
    case kModemCommandProcessedMsg: {
      // An argument of 1 gives mstOk and 2 gives mstError; anything else, such as the time-out's
      // 3, gives mstCmdTimedOut.
      data = argument == 1 ? mstOk : argument == 2 ? mstError : mstCmdTimedOut;
      CommandProcessed(static_cast<TModemStatus>(data));
      break;
    }
    default: break;
  }
  // OnModemEvent fires for every message in range, after the method for that message.
  if (OnModemEvent) OnModemEvent(*this, status, data);
}

// Each of these methods fires its matching event when one is assigned.
void TQkCustomModem::ModemOk() { call(OnModemOk, *this); }
void TQkCustomModem::ModemConnect() { call(OnModemConnect, *this); }
void TQkCustomModem::ModemBusy() { call(OnModemBusy, *this); }
void TQkCustomModem::ModemVoice() { call(OnModemVoice, *this); }
void TQkCustomModem::ModemNoCarrier() { call(OnModemNoCarrier, *this); }
void TQkCustomModem::ModemNoDialTone() { call(OnModemNoDialTone, *this); }
void TQkCustomModem::ModemError() { call(OnModemError, *this); }
void TQkCustomModem::GotLineSpeed(std::int32_t speed) {
  if (OnGotLineSpeed) OnGotLineSpeed(*this, speed);
}
void TQkCustomModem::GotErrCorrection() { call(OnGotErrCorrection, *this); }
void TQkCustomModem::GotDataCompression() { call(OnGotDataCompression, *this); }
void TQkCustomModem::CmdTimedOut() { call(OnCmdTimedOut, *this); }
void TQkCustomModem::DialTimedOut() { call(OnDialTimedOut, *this); }
void TQkCustomModem::AnswerTimedOut() { call(OnAnswerTimedOut, *this); }
void TQkCustomModem::DialCount(std::int32_t count) {
  if (OnDialCount) OnDialCount(*this, count);
}
void TQkCustomModem::AnswerCount(std::int32_t count) {
  if (OnAnswerCount) OnAnswerCount(*this, count);
}
void TQkCustomModem::ModemIsConnected() { call(OnModemIsConnected, *this); }
void TQkCustomModem::ConnectFailed() { call(OnConnectFailed, *this); }
void TQkCustomModem::ModemRing() { call(OnModemRing, *this); }
void TQkCustomModem::CommandProcessed(TModemStatus status) {
  if (OnCommandProcessed) OnCommandProcessed(*this, status);
}

}  // namespace qp::comm
