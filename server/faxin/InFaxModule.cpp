// The incoming-fax module: configuring the port, the modem and the receive
// component, and the receive component's handlers.
#include "server/faxin/InFaxModule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/fax/FaxRecords.h"

namespace qp {

namespace {

constexpr std::size_t kModemNameLength = 31;

void faxLog(const std::string& text) { WriteLog(kLogFAX, text); }

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

std::string CreateUniqueFaxFile(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string prefix = (std::filesystem::path(folder) / ("FAX" + stamp() + "-")).string();
  for (int n = 1; n < 10000; ++n) {
    std::string name = prefix + std::to_string(n) + ".QKF";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) throw std::runtime_error("Cannot create " + name + ": " + std::strerror(errno));
  }
  throw std::runtime_error("No free fax file name in " + folder);
}

TInFaxModule::TInFaxModule(std::string faxFolder, FaxReceivedHandler onReceived,
                           SessionEndedHandler onSessionEnded)
    : Fax(std::make_unique<comm::TQkReceiveFax>()),
      faxFolder_(std::move(faxFolder)),
      onReceived_(std::move(onReceived)),
      onSessionEnded_(std::move(onSessionEnded)) {
  ConfigureComponents();
}

TInFaxModule::~TInFaxModule() {
  // The session goes before the port it runs on.
  EndSession();
  if (ComPort.Open()) ComPort.SetOpen(false);
}

// The settings of the stored form.
void TInFaxModule::ConfigureComponents() {
  ComPort.SetComNumber(2);
  ComPort.SetPromptForPort(false);
  ComPort.SetAutoOpen(false);
  ComPort.SetInSize(8192);
  ComPort.SetOutSize(8192);
  ComPort.SetHWFlowOptions(comm::hwfUseRTS | comm::hwfRequireCTS);
  ComPort.SetBufferFull(7372);
  ComPort.SetBufferResume(819);
  ComPort.SetTracing(comm::TTraceLogState::tlOn);
  ComPort.SetTraceName("QKCOM.TRC");
  ComPort.SetLogName("QKCOM.LOG");
  ComPort.SetTapiMode(comm::TTapiMode::tmOff);

  Fax->SetComPort(&ComPort);
  Fax->SetFaxFileExt("QKF");
  // One session answers call after call until the service stops.
  Fax->SetOneFax(false);
  Fax->SetConstantStatus(true);
  Fax->SetDestinationDir(faxFolder_);
  // Callers are offered the fastest rate the modem reports (up to V.17's
  // 14,400 bit/s), not the component's cautious 9,600.
  Fax->SetDesiredBPS(14400);
  Fax->OnFaxLog = [this](comm::TQkCustomAbstractFax& s, std::int32_t c) { FaxFaxLog(s, c); };
  Fax->OnFaxError = [this](comm::TQkCustomAbstractFax& s, std::int32_t c) { FaxFaxError(s, c); };
  Fax->OnFaxFinish = [this](comm::TQkCustomAbstractFax& s, std::int32_t c) { FaxFaxFinish(s, c); };
  Fax->OnFaxAccept = [this](comm::TQkCustomAbstractFax& s, bool& a) { FaxFaxAccept(s, a); };
  Fax->OnFaxName = [this](comm::TQkCustomAbstractFax& s, std::string& n) { FaxFaxName(s, n); };

  mdb.SetFileName("QKMODEM.INI");
  mdb.SetSortedIndex(true);
  Modem.SetComPort(&ComPort);
}

std::string TInFaxModule::Start() {
  const int faxPort = settings().FaxPort;
  if (faxPort < 1) {
    // The installer's value: no fax service until a port is set (read at
    // program start, so the server must be started again after a change).
    std::string failure = "Incoming Fax Server not started: \"Fax Port\" is " + std::to_string(faxPort) +
                          " (no fax port is set)";
    faxLog(failure);
    return failure;
  }
  std::string failure;
  try {
    std::string modemType = RegReadString("FAX", "Fax Modem Type", "");
    if (modemType.size() > kModemNameLength) modemType.resize(kModemNameLength);
    mdb.SetFileName("QKMODEM.INI");
    comm::TModemRecord record;
    mdb.ReadModemRecord(modemType, record);
    Modem.ApplyModemRecord(record);
    if (faxPort > 0xFFFF) throw std::out_of_range("Range check error");
    ComPort.SetComNumber(static_cast<std::uint16_t>(faxPort));
    std::filesystem::create_directories(faxFolder_);
    if (ComPort.Open()) ComPort.SetOpen(false);
    ComPort.SetOpen(true);
    Fax->SetStationID(settings().LocalTerminalID);
    StartSession();
    return {};
  } catch (const std::exception& e) {
    failure = std::string("Error initializing Incoming Fax Server: ") + e.what();
    faxLog(failure);
  }
  // A failed start leaves nothing open behind it.
  Stop();
  return failure;
}

void TInFaxModule::StartSession() {
  Modem.SetModemActive(true);
  Fax->SetAnswerOnRing(static_cast<std::uint16_t>(std::max(1, settings().FaxNoRingAnswer)));
  Fax->StartReceive();
}

void TInFaxModule::EndSession() {
  if (Fax && Fax->SessionActive()) {
    // The engine logs the cut call as a failed receive: the log says why.
    if (inCall_) faxLog("Fax call ended: the Incoming Fax Server was stopped.");
    Fax->CancelReceive();
  }
  inCall_ = false;
  // The component detaches from the port when it goes.
  Fax.reset();
  if (Modem.ModemActive()) {
    try {
      Modem.SetModemActive(false);
    } catch (const std::exception& e) {
      faxLog(std::string("Modem not released: ") + e.what());
    }
  }
}

void TInFaxModule::Stop() {
  EndSession();
  if (ComPort.Open()) ComPort.SetOpen(false);
}

void TInFaxModule::FaxFaxAccept(comm::TQkCustomAbstractFax&, bool& accept) {
  accept = true;
  faxLog("Incoming Fax accepted");
}

void TInFaxModule::FaxFaxError(comm::TQkCustomAbstractFax&, std::int32_t code) {
  faxLog("Fax error: " + comm::ErrorCodeText(static_cast<std::int16_t>(code)));
}

// The session has ended: the service closes the port once this
// notification has returned (the component still holds the port now).
void TInFaxModule::FaxFaxFinish(comm::TQkCustomAbstractFax&, std::int32_t) {
  if (onSessionEnded_) onSessionEnded_();
}

void TInFaxModule::FaxFaxName(comm::TQkCustomAbstractFax&, std::string& name) {
  try {
    name = CreateUniqueFaxFile(faxFolder_);
  } catch (const std::exception& e) {
    // The engine then fails to create the file and refuses the fax.
    faxLog(std::string("Exception while receiving fax: ") + e.what());
    name.clear();
  }
  receivedFaxFile_ = name;
}

void TInFaxModule::FaxFaxLog(comm::TQkCustomAbstractFax& sender, std::int32_t code) {
  try {
    inCall_ = code == comm::lfaxReceiveStart;
    switch (code) {
      case 1: faxLog("Fax transmission starts."); return;
      case 3: faxLog("Fax transmission has failed."); return;
      case 4: faxLog("Starting receiving fax."); return;
      case 6: faxLog("Skiping receiving fax."); return;
      case 7: faxLog("Failure receiving fax."); return;
      case comm::lfaxReceiveOk: break;
      default: return;
    }
    faxLog("A fax has been received.");
    if (onReceived_) onReceived_(ReceivedFax{receivedFaxFile_, sender.RemoteID(), sender.StationID()});
  } catch (const std::exception& e) {
    faxLog(std::string("Exception while receiving fax: ") + e.what());
  }
}

}  // namespace qp
