// The fax receive engine: answers incoming calls on a Class 1, Class 2 or
// Class 2.0 fax modem and stores the received pages in a QKF fax file.  It
// is a receive record, a synchronous prepare that brings the modem into
// fax-answer mode, and a state procedure that the port's dispatcher calls
// for every data, timer and status event of the port.  The state machine
// speaks T.30 itself over Class 1 (frames, training check, page data) and
// follows the modem's "+F" reports over Class 2 and 2.0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comm/fax/FaxRecords.h"

namespace qp::comm {

class TQkBaseDispatcher;

// Receive states, by their fixed numbers (0, 6 and 17 are none).  Their
// traits and phases are the receive engine's state table.
enum ReceiveState : std::uint8_t {
  rfStartWait = 1,
  rfClass1Selected = 2,
  rfClass2Selected = 3,
  rfClass20Flow = 4,
  rfClass20Report = 5,
  rfSetupDone = 7,
  rfWaitCall = 8,
  rfAnswer = 9,
  rfAwaitV21 = 10,
  rfSendDis = 11,
  rfReceiveDcs = 12,
  rfRetry = 13,
  rfReverse = 14,
  rfAwaitTcf = 15,
  rfTrainingCheck = 16,
  rfSendFtt = 18,
  rfTrainingGood = 19,
  rfSendCfr = 20,
  rfAwaitPageCarrier = 21,
  rfClass2Answered = 22,
  rfClass2Setup = 23,
  rfClass2AwaitPage = 24,
  rfPageStart = 25,
  rfPageData = 26,
  rfAfterPage = 27,
  rfPostPageFrame = 28,
  rfPageEnd = 29,
  rfConfirmPage = 30,
  rfAwaitDcn = 31,
  rfHungUp = 32,
  rfClass2AfterPage = 33,
  rfClass2AwaitHangup = 34,
  rfCallDone = 35,
  rfAbort = 36,
  rfFinished = 37,
};

// What a page start does about the file, by the values of the record's
// file-state byte (1 means the same as 0 and is never set).
enum class ReceiveFileState : std::uint8_t {
  NoPageHeader = 0,   // nothing is due: the page goes on without a header
  PageHeaders = 2,    // a page header is written at each page start
  NewFile = 3,        // a new file is opened before the next page
  EndOfDocument = 4,  // the file is closed after the page
};

// The DLE state at a page start and after a DLE pair.  Otherwise the byte
// holds the last page-data character, or kDle while a DLE waits for its
// partner.
inline constexpr std::uint8_t kDleStateClear = 0xFF;

struct ReceiveFaxRecord : FaxEngine {
  // Set by the receive component.
  bool OneFax = false;
  bool ConstantStatus = false;

  // The engine's own, while a session runs.
  ReceiveState State = rfStartWait;
  // Where prepare starts; from rfClass2Setup it skips the class commands.
  ReceiveState InitialState = rfStartWait;
  bool FirstStatusSent = false;
  bool UserAbort = false;
  std::uint8_t DleState = kDleStateClear;
  ReceiveFileState FileState = ReceiveFileState::NoPageHeader;
  bool EndOfMessage = false;
  // The session ended in this pass: the finish is posted when the pass
  // lets go of the record.
  bool FinishDue = false;
  // The page being written: its header's offset, and whether it is open.
  std::int64_t PageHeaderOffset = 0;
  bool PageOpen = false;
  std::int32_t PageCount = 0;
  // The state procedure never runs twice at once, nor beside prepare.
  std::recursive_mutex Lock;
  // While prepare talks to the modem the state procedure stands aside
  // (it must not hold up the port's thread, which brings the answers).
  std::atomic<bool> Preparing{false};
};

int InitReceiveFax(std::unique_ptr<ReceiveFaxRecord>& handle, const std::string& stationId,
                   TQkBaseDispatcher* port, platform::HWND window);
void DoneReceiveFax(std::unique_ptr<ReceiveFaxRecord>& handle);

// Prepares the modem for answering; the prepared flag tells success.
void PrepareFaxReceive(ReceiveFaxRecord& record);

// The state procedure for the port's trigger messages; the engine is the
// record held in the port's user data slot 2.
void FaxReceiveStateMachine(TQkBaseDispatcher& port, std::uint32_t message,
                            std::uintptr_t trigger, std::intptr_t data);
// The same for a known record (message 0 and trigger 0: a plain pass);
// dispatching is the port when the port delivered the call.
void RunReceiveStateMachine(ReceiveFaxRecord& record, std::uint32_t message,
                            std::uintptr_t trigger, TQkBaseDispatcher* dispatching = nullptr);

}  // namespace qp::comm
