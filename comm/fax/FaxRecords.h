// The session records of the fax engine and its notifications.  A fax
// engine handle (the receive or the send record) carries one
// AbstractFaxData (what the component configured and what the session
// reports: triggers, window, port, status, pages, station ids, file names)
// and one ModemFaxData (what the modem dialogue needs: negotiated
// parameters, timers, the response text, the Class 2 command set, the data
// buffer).  The engine reports to the component's hidden window with window
// messages sent under a one-second bound, so a hung component never stalls
// the port's thread for long.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "comm/core/TickTimer.h"
#include "platform/WindowMessages.h"

namespace qp::comm {

class TQkBaseDispatcher;

enum class TFaxClass : std::uint8_t { fcUnknown = 0, fcDetect, fcClass1, fcClass2, fcClass2_0 };

// Notification messages to the component's window.
inline constexpr std::uint32_t kFaxNextMsg = 0x7EA1;
inline constexpr std::uint32_t kFaxStatusMsg = 0x7EA2;
inline constexpr std::uint32_t kFaxLogMsg = 0x7EA3;
inline constexpr std::uint32_t kFaxNameMsg = 0x7EA4;
inline constexpr std::uint32_t kFaxAcceptMsg = 0x7EA5;
inline constexpr std::uint32_t kFaxErrorMsg = 0x7EA6;
inline constexpr std::uint32_t kFaxFinishMsg = 0x7EA7;
// Sent to a state procedure: the user aborts the session.
inline constexpr std::uint32_t kFaxUserAbortMsg = 0x7EA0;
inline constexpr unsigned kNotifyTimeoutMs = 1000;

// Error codes of the fax sessions beyond the common ones.
inline constexpr std::int32_t kFaxNoFileName = -6010;
inline constexpr std::int32_t kFaxFileRejected = -6011;

// Status codes.
enum : std::int32_t {
  fpsInitModem = 1,
  fpsDialing = 2,
  fpsBusyWait = 3,
  fpsSendPage = 4,
  fpsSendEop = 5,
  fpsPageError = 6,
  fpsPageOk = 7,
  fpsConnecting = 8,
  fpsWaiting = 20,
  fpsNoConnect = 21,
  fpsAnswer = 22,
  fpsIncoming = 23,
  fpsGetPage = 24,
  fpsGetPageResult = 25,
  fpsCheckMorePages = 26,
  fpsGetHangup = 27,
  fpsGotHangup = 28,
  fpsSessionParams = 40,
  fpsGotRemoteId = 41,
  fpsAbort = 42,
  fpsFinished = 43,
};

// Option bits.
enum : std::uint32_t {
  kFaxAbortNoConnect = 1,
  kFaxExitOnError = 2,
  kFaxSoftwareFlow = 8,
};

// Log codes.
enum : std::int32_t {
  lfaxNone = 0,
  lfaxTransmitStart = 1,
  lfaxTransmitOk = 2,
  lfaxTransmitFail = 3,
  lfaxReceiveStart = 4,
  lfaxReceiveOk = 5,
  lfaxReceiveSkip = 6,
  lfaxReceiveFail = 7,
};

inline constexpr std::size_t kFaxDataBufferSize = 4096;
inline constexpr std::int32_t kDefaultReplyTicks = 182;    // 10 s
inline constexpr std::int32_t kDefaultDataTicks = 1092;    // 60 s
inline constexpr std::int32_t kDefaultConnectTicks = 1092; // 60 s
inline constexpr std::int32_t kFirstFrameTicks = 54;
inline constexpr const char* kDefaultInitString = "ATE0Q0V1X4S0=0S2=43";

// The text of a status code ("" for an unknown code).
std::string FaxStatusText(std::int32_t code);

struct AbstractFaxData {
  std::int32_t StatusTrigger = 0;
  std::int32_t ReplyTrigger = 0;
  std::int32_t OutFreeTrigger = 0;
  std::int32_t OutEmptyTrigger = 0;
  std::int32_t SpareTrigger = 0;
  std::int32_t StatusInterval = 1;
  platform::HWND Window = 0;
  TQkBaseDispatcher* Port = nullptr;
  int ProcToken = 0;  // the state procedure as registered with the port
  bool InUse = false;
  bool CoverInProgress = false;
  bool Prepared = false;
  std::int32_t DialAttempts = 1;
  std::int32_t DialAttempt = 0;
  std::int32_t DialRetryWait = 0;
  std::uint32_t Options = 0;
  std::int32_t StatusCode = 0;
  std::int32_t LastError = 0;
  std::int32_t CurrentPage = 0;
  std::int32_t TotalPages = 0;
  std::int32_t CoverPages = 0;
  std::int32_t PageBytes = 0;
  std::int32_t PageLength = 0;
  TFaxClass FaxClass = TFaxClass::fcDetect;
  std::string LocalStationId;
  std::string RemoteStationId;
  std::string DestinationDir;
  std::string FaxFileExt = "QKF";
  std::string FaxFileName;
  std::string CoverFileName;
  std::string PhoneNumber;
  std::string HeaderTitle;
  std::string HeaderRecipient;
  std::string HeaderSender;
  bool HandlerRegistered = false;
};

// A sequence matcher over a fixed pattern (CR LF, DLE ETX).
struct SequenceMatcher {
  std::string Pattern;
  std::size_t Index = 0;
  // Feeds one character; true when the pattern has just been completed.
  bool Feed(char c);
};

struct ModemFaxData {
  bool ForceStatus = false;
  bool MorePages = false;
  bool FineResolution = false;
  bool WidePage = false;
  bool ErrorCorrection = false;
  bool RemoteFine = false;
  bool RemoteWide = false;
  bool FinalFrame = false;
  bool ToneDial = true;
  bool LineByLine = false;
  bool CoverIsQkf = false;
  bool ModemInitialised = false;
  bool InitBaudInUse = false;
  bool TrainingConfirmed = false;
  bool BlindDial = false;
  bool DetectBusy = true;
  bool Retrain = false;     // FTT or RTN received
  bool V17Session = false;  // the session's rate is a V.17 one
  bool FrameDle = false;    // a DLE of the response waits for its partner
  char EcmWanted = '0';
  char FineWanted = '0';
  char PrevFineWanted = ' ';
  char FaxOrData = '0';
  std::uint8_t ScanTimeCode = 0;
  std::uint8_t LastFcf = 0;
  SequenceMatcher LineMatch{"\r\n"};
  SequenceMatcher FrameMatch{std::string("\x10\x03", 2)};
  std::int32_t ReplyTimeout = kDefaultReplyTicks;
  std::int32_t DataTimeout = kDefaultDataTicks;
  std::int32_t DesiredBps = 9600;
  std::int32_t RateIndex = 0;
  std::int32_t MinScanBytes = 0;
  std::int32_t HangupCode = 0;
  std::int32_t DataCount = 0;
  std::int32_t NonZeroCount = 0;
  std::int32_t RetryCount = 0;
  std::int32_t LineLength = 0;
  std::int32_t ConnectTimeout = kDefaultConnectTicks;
  std::int32_t AnswerRings = 1;
  std::int32_t RingsCounted = 0;
  std::int32_t NegotiatedBps = 0;
  std::int32_t NormalBaud = 0;
  std::int32_t InitBaud = 0;
  std::array<char, kFaxDataBufferSize> DataBuffer{};
  std::fstream FaxFile;
  std::array<std::uint8_t, 64> MainHeader{};
  std::array<std::uint8_t, 16> PageHeader{};
  // The Class 2/2.0 command set, by role (see SetClass2Commands).
  std::array<std::string, 14> Class2;
  std::string ModulationCode;
  std::string DefaultInit = kDefaultInitString;
  std::string ModemInit;
  std::string DialPrefix;
  std::string Response;
  TTickTimer ReplyTimer;
  std::array<bool, 7> LocalRates{};   // index 1-6
  std::array<bool, 7> RemoteRates{};  // index 1-6
};

// Roles of the Class 2 command set.
enum Class2Role : std::size_t {
  c2SelectClass,
  c2Identity1,
  c2Identity2,
  c2Identity3,
  c2SessionParams,
  c2LocalId,
  c2Capabilities,
  c2ConnectTag,
  c2RemoteCapsTag,
  c2SessionReportTag,
  c2TransmitterIdTag,
  c2CalledIdTag,
  c2PageStatusTag,
  c2HangupTag,
};

// A fax engine handle: the two records of a session.  The receive and send
// records derive from it.
struct FaxEngine {
  FaxEngine() = default;
  virtual ~FaxEngine() = default;
  FaxEngine(const FaxEngine&) = delete;
  FaxEngine& operator=(const FaxEngine&) = delete;
  std::unique_ptr<AbstractFaxData> Fax = std::make_unique<AbstractFaxData>();
  std::unique_ptr<ModemFaxData> Modem = std::make_unique<ModemFaxData>();
};

// --- records -----------------------------------------------------------------

// Fills the session record: station id cut to 20, the port and the window.
int InitAbstractFaxData(AbstractFaxData& fax, const std::string& stationId,
                        TQkBaseDispatcher* port, platform::HWND window);
// Stores the init string in upper case with "AT" in front when missing.
void SetModemInitString(ModemFaxData& modem, const std::string& text);
// Stores the init baud and normal baud; with applyNow and a port, the port
// goes to the init speed at once.  A normal baud of 0 takes the port's
// current speed.
void SetInitBaudRate(FaxEngine& engine, std::int32_t initBaud, std::int32_t normalBaud,
                     bool applyNow);

// --- notifications ---------------------------------------------------------

// Result of a bounded send; empty when the window did not answer in time.
std::optional<std::intptr_t> TrySendFaxNotification(const FaxEngine& engine,
                                                    std::uint32_t message, std::uintptr_t wParam,
                                                    std::intptr_t lParam);
// Result of a bounded send (0 when the window did not answer in time).
std::intptr_t SendFaxNotification(const FaxEngine& engine, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam);
bool NotifyNextFax(FaxEngine& engine);
void NotifyFaxStatus(FaxEngine& engine, bool first, bool last);
void NotifyFaxLog(FaxEngine& engine, std::int32_t code);
void NotifyFaxName(FaxEngine& engine);
bool NotifyFaxAccept(FaxEngine& engine);
void NotifyFaxError(FaxEngine& engine, std::int32_t code);
// Releases the triggers, deregisters the state procedure, clears the
// prepared flag and posts the finish notification with the last error.
void NotifyFaxFinish(FaxEngine& engine);
// Sets the status code and asks for a status notification.
void SetFaxStatus(FaxEngine& engine, std::int32_t code);

// Handlers the component calls from its window procedure.
void SetNextFax(FaxEngine& engine, const std::string& phone, const std::string& faxFile,
                const std::string& coverFile);
void SetFaxFileName(FaxEngine& engine, const std::string& name);

}  // namespace qp::comm
