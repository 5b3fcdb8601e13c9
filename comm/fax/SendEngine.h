// The fax send engine: dials, and sends one QKF fax file after another (each
// optionally after a cover page, a QKF file or a text file, and with a
// header line on every page) over a Class 1, Class 2 or Class 2.0 fax
// modem.  Like the receive engine it is a send record, a synchronous
// prepare, and a state procedure that the port's dispatcher calls for every
// data, timer and status event; page data goes out in blocks as the port's
// output buffer frees up.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/fax/FaxRecords.h"

namespace qp::comm {

class TQkBaseDispatcher;

// Send states, by their fixed numbers (0 and 33 are none).  Their traits
// and phases are the send engine's state table.
enum SendState : std::uint8_t {
  sfNextFax = 1,
  sfDocumentSetup = 2,
  sfClass1Selected = 3,
  sfClass2Selected = 4,
  sfClass20Flow = 5,
  sfClass20Report = 6,
  sfCapabilities = 7,
  sfSetupDone = 8,
  sfDial = 9,
  sfRedialWait = 10,
  sfClass1CallSetup = 11,
  sfSendTsi = 12,
  sfSendDcs = 13,
  sfTraining = 14,
  sfSendTcf = 15,
  sfAwaitTcfAnswer = 16,
  sfCfrOrFtt = 17,
  sfPageCarrier = 18,
  sfClass2CallSetup = 19,
  sfClass2Negotiation = 20,
  sfAwaitDataStart = 21,
  sfDataStart = 22,
  sfHeaderLine = 23,
  sfCoverOpen = 24,
  sfTextCover = 25,
  sfPageStart = 26,
  sfPageData = 27,
  sfPageEnd = 28,
  sfClass1AfterData = 29,
  sfPostPageFrame = 30,
  sfSendPostPage = 31,
  sfAwaitPostPage = 32,
  sfPostPageAnswer = 34,
  sfSendDcn = 35,
  sfHangUp = 36,
  sfHungUp = 37,
  sfClass2PageEnd = 38,
  sfClass2PostPage = 39,
  sfClass2PageStatus = 40,
  sfResendPage = 41,
  sfNewResolution = 42,
  sfNextPage = 43,
  sfClass20PageStatus = 44,
  sfFaxDone = 45,
  sfNoMoreFaxes = 46,
  sfAbort = 47,
  sfFinished = 48,
};

struct SendFaxRecord : FaxEngine {
  // Set by the send component.
  bool SafeMode = true;
  std::int32_t BlockCount = 50;
  std::int32_t BufferMinimum = 1000;
  std::int32_t RetransmissionLimit = 2;
  std::string HeaderLine;

  // The engine's own, while a session runs.
  SendState State = sfNextFax;
  bool ConnectSeen = false;
  std::int32_t Retransmissions = 0;
  bool UserAbort = false;
  bool ResolutionChanges = false;
  // The session ended in this pass: the finish is posted when the pass
  // lets go of the record.
  bool FinishDue = false;
  // The session ended on a frame of the remote: the modem's result line
  // that follows every frame is still to come, ahead of the hang-up's.
  bool FrameResultDue = false;
  // The page on its way out: coded lines with DLE doubled, and how far.
  std::string Outgoing;
  std::size_t OutgoingSent = 0;
  // The cover's pages, coded, the one being sent, and the fax file.
  std::vector<std::string> CoverPagesCoded;
  std::size_t CoverIndex = 0;
  std::ifstream FaxIn;
  std::recursive_mutex Lock;
  // While prepare talks to the modem the state procedure stands aside
  // (it must not hold up the port's thread, which brings the answers).
  std::atomic<bool> Preparing{false};
};

int InitSendFax(std::unique_ptr<SendFaxRecord>& handle, const std::string& stationId,
                TQkBaseDispatcher* port, platform::HWND window);
void DoneSendFax(std::unique_ptr<SendFaxRecord>& handle);
// Chooses the default init string by blind dialling and busy detection.
void SetDialFlags(ModemFaxData& modem, bool blindDial, bool detectBusy);
void PrepareFaxSend(SendFaxRecord& record);
void FaxSendStateMachine(TQkBaseDispatcher& port, std::uint32_t message, std::uintptr_t trigger,
                         std::intptr_t data);
void RunSendStateMachine(SendFaxRecord& record, std::uint32_t message, std::uintptr_t trigger,
                         TQkBaseDispatcher* dispatching = nullptr);

// The coded lines of a header line (8 blank lines, the text's rows, 8 blank
// lines), each padded to minBytes.
std::string HeaderLineData(const std::string& text, bool fine, std::int32_t minBytes);
// The coded pages of a text cover: its lines laid out in pages, each page
// a string of coded lines ending with the end-of-page codes.
std::vector<std::string> TextCoverPages(const std::string& text, bool fine,
                                        std::int32_t minBytes);

}  // namespace qp::comm
