// The incoming-fax module: the fax modem's serial port, the modem
// component with its record from the modem database, and the receive
// component that answers calls on the port.  Start configures the modem,
// opens the port and starts a receive session that answers call after call
// until Stop.  The handlers log what the session reports and hand each
// completely received fax to the fax mailer, which mails it from its own
// thread (a notification handler must answer the engine at once, or the
// next caller would be refused).
//
// The module belongs to the service thread that made it: the components'
// notification windows are that thread's, and every method runs on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/fax/QkFax.h"
#include "comm/modem/ModemDBase.h"
#include "comm/modem/QkModem.h"
#include "comm/serial/ComPort.h"

namespace qp {

// A completely received fax: its file and the station ids of the call.
struct ReceivedFax {
  std::string file;
  std::string remoteId;  // empty when the caller sent none
  std::string ownId;
};

class TInFaxModule {
 public:
  using FaxReceivedHandler = std::function<void(const ReceivedFax&)>;
  using SessionEndedHandler = std::function<void()>;

  // faxFolder receives the fax files (one new file per call); onReceived
  // takes each fax once it was received completely; onSessionEnded learns
  // that the receive session ended by itself (the port is to be closed).
  TInFaxModule(std::string faxFolder, FaxReceivedHandler onReceived,
               SessionEndedHandler onSessionEnded);
  ~TInFaxModule();  // FaxModuleDestroy
  TInFaxModule(const TInFaxModule&) = delete;
  TInFaxModule& operator=(const TInFaxModule&) = delete;

  // Never raises: a failure is logged and leaves the port closed.  Empty
  // when the service runs (port open, session waiting for calls), else the
  // line logged.
  std::string Start();
  // Ends the session (a call under way is hung up, and logged as ended by
  // the stop), closes the port.
  void Stop();
  bool PortOpen() const { return ComPort.Open(); }

  comm::TQkComPort ComPort;
  comm::TQkModemDBase mdb;
  comm::TQkModem Modem;
  std::unique_ptr<comm::TQkReceiveFax> Fax;

  // The handlers of the receive component's events.
  void FaxFaxAccept(comm::TQkCustomAbstractFax& sender, bool& accept);
  void FaxFaxError(comm::TQkCustomAbstractFax& sender, std::int32_t code);
  void FaxFaxFinish(comm::TQkCustomAbstractFax& sender, std::int32_t code);
  void FaxFaxName(comm::TQkCustomAbstractFax& sender, std::string& name);
  void FaxFaxLog(comm::TQkCustomAbstractFax& sender, std::int32_t code);

  const std::string& ReceivedFaxFile() const { return receivedFaxFile_; }

 private:
  void ConfigureComponents();
  void StartSession();
  void EndSession();

  std::string faxFolder_;
  FaxReceivedHandler onReceived_;
  SessionEndedHandler onSessionEnded_;
  std::string receivedFaxFile_;
  // From "Starting receiving fax." to the end of that call; set on the
  // port's dispatch thread, read by the thread that stops the service.
  std::atomic<bool> inCall_ = false;
};

// A new, empty file of a name no other fax has, in folder
// ("FAX<date>-<time>-<n>.QKF"); raises when none can be made.
std::string CreateUniqueFaxFile(const std::string& folder);

}  // namespace qp
