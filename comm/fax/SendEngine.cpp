// The fax send engine: prepare, the state table, the response reader, pages
// on their way out, and the step procedures of the states by phase.
#include "comm/fax/SendEngine.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/LogWriter.h"
#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxCapabilities.h"
#include "comm/fax/FaxEngineSteps.h"
#include "comm/fax/FaxModem.h"
#include "comm/fax/FaxNames.h"
#include "comm/faxfile/BitOrder.h"
#include "comm/faxfile/FaxConverter.h"
#include "comm/faxfile/MhEncoder.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

namespace {

// The port's user data slot that FaxSendStateMachine reads to find the engine's record; when the
// slot cannot be read or holds zero, the event is ignored.
constexpr int kEngineUserSlot = 2;
// Each PutBlock sends at most this many bytes, and SendPageBlocks only sends while the port's
// output buffer has at least this much room.
constexpr std::size_t kBlockSize = 4096;
// Applies only from the second try of a post-page frame onward; the first try after the page
// carrier goes out without it.
constexpr int kPostPageRetryPauseMs = 500;

// Dereferences the fax data's port without a check; PrepareFaxSend stops before any state runs
// when the port is null.
TQkBaseDispatcher& Port(SendFaxRecord& r) { return *r.Fax->Port; }
bool IsClass1(const SendFaxRecord& r) { return r.Fax->FaxClass == TFaxClass::fcClass1; }
bool IsClass20(const SendFaxRecord& r) { return r.Fax->FaxClass == TFaxClass::fcClass2_0; }


// Little-endian unsigned 32-bit read. The top byte is widened before its shift so it never moves
// into the sign of an int. For example, the bytes 10 00 01 00 (hex) give 0x00010010, which is
// 65552.
std::uint32_t Get32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Fail only notifies and moves to sfAbort. Because sfAbort repeats at once, the pass loop runs
// Abort in the same call.
void Fail(SendFaxRecord& r, std::int32_t code) {
  NotifyFaxError(r, code);
  r.State = sfAbort;
}

// A failed command is only logged. The state still moves on and waits for an answer, so its reply
// timer or the next line decides what happens.
void Command(SendFaxRecord& r, const std::string& text, int pauseMs = kCommandPauseMs) {
  int rc = SendModemCommand(r, text, pauseMs);
  if (rc < 0)
    WriteLog(kLogFAX, "Fax send: the command " + text + " failed (" + std::to_string(rc) + ")");
}

void ArmReply(SendFaxRecord& r, std::int32_t ticks) { ArmReplyTimer(r, ticks); }

// Only a positive trigger id is armed. The level of 4096 matches kBlockSize, so the trigger fires
// when at least a block can be put.
void ArmOutFree(SendFaxRecord& r) {
  if (r.Fax->OutFreeTrigger > 0) Port(r).SetStatusTrigger(r.Fax->OutFreeTrigger, 4096, true);
}

// A level of 0 lets sfPageEnd wait until everything written to the port has left its output
// buffer.
void ArmOutEmpty(SendFaxRecord& r) {
  if (r.Fax->OutEmptyTrigger > 0) Port(r).SetStatusTrigger(r.Fax->OutEmptyTrigger, 0, true);
}

// Does nothing unless the kFaxSoftwareFlow option is set. It is switched on for TCF and page data
// and off again before frames and commands.
void SoftwareFlow(SendFaxRecord& r, bool on) {
  if (!(r.Fax->Options & kFaxSoftwareFlow)) return;
  if (on) Port(r).SetSWFlow(6144, 2048, kSWFlowTransmit);
  else Port(r).SWFlowOff();
}

// True while something is still to be sent after the current page: another coded cover page, the
// fax file's first page behind the cover, or a fax page after CurrentPage. For example, with
// TotalPages 3 and CurrentPage 3 it is false. EndPage calls it before AdvancePage moves on.
bool MorePages(const SendFaxRecord& r) {
  const AbstractFaxData& f = *r.Fax;
  if (f.CoverInProgress && r.CoverIndex + 1 < r.CoverPagesCoded.size()) return true;
  if (f.CoverInProgress && !f.FaxFileName.empty()) return true;
  return !f.FaxFileName.empty() && f.CurrentPage < f.TotalPages;
}

// --- pages ---------------------------------------------------------------------

// Reads the header of page n of the fax file into the page header image.
// Every page on the way must lie wholly inside the file: a damaged length
// is refused here rather than believed when the page data is read.
int ReadFaxPageHeader(SendFaxRecord& r, std::int32_t page) {
  // Walks the chain from the first page's offset (file header bytes 34..37). Each page is a
  // 16-byte header whose first four bytes give its data length, so with an offset of 64 and a
  // length of 1000, page 2 starts at 1080. On success the stream stands at the requested page's
  // data, which is where ReadPageData reads.
  std::ifstream& in = r.FaxIn;
  // Clears any end-of-file or failure state left by an earlier read, so that the seeks below work.
  in.clear();
  in.seekg(0, std::ios::end);
  const std::uint64_t fileSize = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  unsigned char head[64];
  // A file shorter than the 64-byte file header is refused as bad format.
  if (!in.read(reinterpret_cast<char*>(head), 64)) return ecFaxBadFormat;
  std::int32_t count = head[32] | (head[33] << 8);
  // Bytes 32..33 hold the page count. A page outside 1..count, or any page of a file that counts
  // none, gives -100.
  if (page < 1 || page > count) return -100;
  std::uint64_t offset = Get32(head + 34);
  for (std::int32_t p = 1; p <= page; ++p) {
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(r.Modem->PageHeader.data()), 16)) {
      in.clear();
      return ecFaxBadFormat;
    }
    // The sum is formed in 64 bits, so a huge length cannot wrap past the size check below.
    std::uint64_t end = offset + 16 + Get32(r.Modem->PageHeader.data());
    if (end > fileSize) return ecFaxBadFormat;
    offset = end;
  }
  // The page flags are bytes 4..5 of the page header. They decide both the line-by-line layout and
  // the page's resolution.
  std::uint16_t flags = r.Modem->PageHeader[4] | (r.Modem->PageHeader[5] << 8);
  r.Modem->LineByLine = (flags & kPageLengthPrefixed) != 0;
  // A previous value of ' ' (set by NextFax and PrepareFaxSend) means no page was read yet in this
  // fax, so the first page never counts as a resolution change.
  r.Modem->PrevFineWanted = r.Modem->FineWanted;
  r.Modem->FineWanted = (flags & kPageFine) ? '1' : '0';
  r.ResolutionChanges =
      r.Modem->PrevFineWanted != ' ' && r.Modem->PrevFineWanted != r.Modem->FineWanted;
  return 0;
}

// The data of the page whose header was read last (the file stands after
// it); line-by-line pages have each line padded to the minimum length.
int ReadPageData(SendFaxRecord& r, std::string& data) {
  // Bytes 0..3 of the page header give the data length, already checked against the file size by
  // ReadFaxPageHeader.
  std::uint32_t length = Get32(r.Modem->PageHeader.data());
  std::string raw(length, '\0');
  // A short read is bad format. The stream is cleared so that later seeks and reads of this file
  // still work.
  if (!r.FaxIn.read(raw.data(), static_cast<std::streamsize>(length))) {
    r.FaxIn.clear();
    return ecFaxBadFormat;
  }
  // Plain pages go to the modem exactly as stored.
  if (!r.Modem->LineByLine) {
    data = std::move(raw);
    return 0;
  }
  data.clear();
  std::size_t at = 0;
  // Line-by-line data is a chain of records, each a two-byte little-endian length followed by that
  // many bytes. A record whose length runs past the data ends the loop, and anything after it is
  // dropped.
  while (at + 2 <= raw.size()) {
    std::size_t n = static_cast<unsigned char>(raw[at]) | (static_cast<unsigned char>(raw[at + 1]) << 8);
    at += 2;
    if (at + n > raw.size()) break;
    // A line is cut at kQkfRecordMax, and one shorter than MinScanBytes is filled with zero bytes.
    // For example, a 6-byte line with MinScanBytes 10 gains 4 zero bytes.
    std::string line = raw.substr(at, std::min<std::size_t>(n, kQkfRecordMax));
    if (static_cast<std::int32_t>(line.size()) < r.Modem->MinScanBytes)
      line.resize(static_cast<std::size_t>(r.Modem->MinScanBytes), '\0');
    data += line;
    at += n;
  }
  return 0;
}

// What goes to the modem for coded page bytes: Class 2 takes the first bit
// in the most significant place; every DLE is doubled.
std::string ModemBytes(const SendFaxRecord& r, const std::string& coded) {
  // The reservation is only a guess at how many DLEs get doubled; the string grows if more are
  // needed.
  std::string out;
  out.reserve(coded.size() + coded.size() / 64 + 4);
  for (char c : coded) {
    // Bits are reversed only for Class 2, and before the DLE test. A coded byte whose reversal
    // equals DLE is therefore doubled as well.
    if (r.Fax->FaxClass == TFaxClass::fcClass2) c = static_cast<char>(ReverseBits(static_cast<std::uint8_t>(c)));
    out += c;
    if (c == kDle) out += kDle;
  }
  return out;
}

// The encoder lives only in the inner block, so whatever it does when it goes away is done before
// the line's length is checked and padded to minBytes.
std::string CodedLine(const std::uint8_t* bits, int width, std::int32_t minBytes) {
  std::string line;
  {
    MhEncoder enc(line);
    enc.line(bits, width);
  }
  if (static_cast<std::int32_t>(line.size()) < minBytes)
    line.resize(static_cast<std::size_t>(minBytes), '\0');
  return line;
}

// --- the state table -------------------------------------------------------------

using Phase = StatePhase;

// Every send state: the part of the session it belongs to and how the pass
// loop treats it.
constexpr StateRow<SendState> kSendStates[] = {
    {sfNextFax, Phase::Session, kRepeatsAtOnce},
    {sfDocumentSetup, Phase::Session, kRepeatsAtOnce},
    {sfClass1Selected, Phase::Class1Call, kAwaitsLine},
    {sfClass2Selected, Phase::Class2Call, kAwaitsLine},
    {sfClass20Flow, Phase::Class2Call, kAwaitsLine},
    {sfClass20Report, Phase::Class2Call, kAwaitsLine},
    {sfCapabilities, Phase::Class2Call, kAwaitsLine},
    {sfSetupDone, Phase::Class2Call, kAwaitsLine | kErrorIsAnswer},
    {sfDial, Phase::Session, kRepeatsAtOnce},
    {sfRedialWait, Phase::Session, 0},
    {sfClass1CallSetup, Phase::Class1Call, kAwaitsLine},
    {sfSendTsi, Phase::Class1Call, kAwaitsLine},
    {sfSendDcs, Phase::Class1Training, kAwaitsLine},
    {sfTraining, Phase::Class1Training, kAwaitsLine},
    {sfSendTcf, Phase::Class1Training, kAwaitsLine},
    {sfAwaitTcfAnswer, Phase::Class1Training, kAwaitsLine},
    {sfCfrOrFtt, Phase::Class1Training, kAwaitsLine},
    {sfPageCarrier, Phase::Class1Training, kAwaitsLine},
    {sfClass2CallSetup, Phase::Class2Call, kAwaitsLine},
    {sfClass2Negotiation, Phase::Class2Call, kAwaitsLine},
    {sfAwaitDataStart, Phase::Page, kReadsCharacters},
    {sfDataStart, Phase::Page, 0},
    {sfHeaderLine, Phase::Page, kRepeatsAtOnce},
    // The page is coded whole in sfHeaderLine (header line, then the cover
    // or the fax page): the next three states keep their numbers but the
    // engine does not enter them.
    {sfCoverOpen, Phase::Page, kRepeatsAtOnce},
    {sfTextCover, Phase::Page, 0},
    {sfPageStart, Phase::Page, kRepeatsAtOnce},
    {sfPageData, Phase::Page, 0},
    {sfPageEnd, Phase::Page, 0},
    {sfClass1AfterData, Phase::Class1PostPage, kAwaitsLine},
    {sfPostPageFrame, Phase::Class1PostPage, kRepeatsAtOnce},
    {sfSendPostPage, Phase::Class1PostPage, kAwaitsLine | kErrorIsAnswer},
    {sfAwaitPostPage, Phase::Class1PostPage, kAwaitsLine},
    {sfPostPageAnswer, Phase::Class1PostPage, kAwaitsLine | kErrorIsAnswer},
    {sfSendDcn, Phase::Class1PostPage, kAwaitsLine},
    {sfHangUp, Phase::Class1PostPage, kAwaitsLine},
    {sfHungUp, Phase::Class1PostPage, kAwaitsLine},
    {sfClass2PageEnd, Phase::Class2PostPage, kRepeatsAtOnce},
    {sfClass2PostPage, Phase::Class2PostPage, kAwaitsLine},
    {sfClass2PageStatus, Phase::Class2PostPage, kAwaitsLine | kHangupIsAnswer},
    {sfResendPage, Phase::Class2PostPage, kAwaitsLine},
    {sfNewResolution, Phase::Class2PostPage, 0},
    {sfNextPage, Phase::Class2PostPage, kRepeatsAtOnce},
    {sfClass20PageStatus, Phase::Class2PostPage, kAwaitsLine | kHangupIsAnswer},
    {sfFaxDone, Phase::Session, kRepeatsAtOnce},
    {sfNoMoreFaxes, Phase::Session, kRepeatsAtOnce},
    {sfAbort, Phase::Session, kRepeatsAtOnce},
    {sfFinished, Phase::Session, kAwaitsLine},
};
// The rows are indexed by state number, so RowOf finds a state's phase and traits directly.
constexpr auto kSendStateRows = IndexStates(kSendStates);

const StateRow<SendState>& RowOf(SendState s) { return kSendStateRows[s]; }
// True when the state has any of the given trait bits.
bool Has(SendState s, std::uint8_t traits) { return (RowOf(s).Traits & traits) != 0; }

// --- the response reader -------------------------------------------------------

// Takes a Class 1 frame the modem delivered; false when the reading ends
// (the session failed or trains again at a lower rate).
bool TakeFrame(SendFaxRecord& r) {
  // Runs for each frame the line reader meets. A cancel or a bad remote machine fails the session,
  // and FrameResultDue is set so that HangUpSend passes it to its first ATH0 wait.
  ModemFaxData& m = *r.Modem;
  bool wide = (m.PageHeader[4] & kPageWide) != 0;
  int rc = ProcessHdlcFrame(r, wide);
  if (rc == ecCancelRequested || rc == ecFaxBadMachine) {
    r.FrameResultDue = true;
    Fail(r, rc);
    return false;
  }
  // Without a retrain request the reader keeps reading lines.
  if (!m.Retrain) return true;
  m.Retrain = false;
  // The low bit of the frame code is masked, so both of its values match. An RTN in answer to MPS
  // or EOP does not retrain here; PostPageAnswer fails the session on it.
  if ((m.LastFcf & 0xFE) == kFcfRtn && r.State == sfPostPageAnswer) return true;
  // When no lower rate is left, the retrain becomes a training error.
  if (!NextLowerRate(m)) {
    r.FrameResultDue = true;
    Fail(r, ecFaxTrainError);
    return false;
  }
  // The retrain goes back to DCS at the lower rate. Returning false stops the reading, and the
  // pass loop sees the changed state and goes round again.
  StartHdlcTransmit(r);
  r.State = sfSendDcs;
  return false;
}

// False while no full line has arrived. An ERROR fails the session unless the state takes ERROR as
// an answer (sfSetupDone, sfSendPostPage, sfPostPageAnswer). A hang-up report fails it unless the
// state takes hang-ups as answers (the two page-status states). The line is returned even after
// such a failure.
bool ReadResponse(SendFaxRecord& r, std::string& line) {
  if (!ReadModemLine(r, line, [&r] { return TakeFrame(r); })) return false;
  ModemFaxData& m = *r.Modem;
  if (ResponseIsError(line) && !Has(r.State, kErrorIsAnswer)) {
    Fail(r, ecFaxBadModemResult);
  } else if (!Has(r.State, kHangupIsAnswer) && ResponseIsHangup(m, line)) {
    m.HangupCode = HangupCodeOf(line);
    Fail(r, ecFaxBadModemResult);
  }
  return true;
}

void Reset(SendFaxRecord& r) { ResetReplyTimer(r); }

// --- the states ------------------------------------------------------------------

void NextFax(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  // When the component has no further fax, the session ends through sfNoMoreFaxes, which calls
  // Finish.
  if (!NotifyNextFax(r)) {
    r.State = sfNoMoreFaxes;
    return;
  }
  NotifyFaxLog(r, lfaxTransmitStart);
  // Per-fax counters start again here, because the record is reused for every fax of the session.
  f.DialAttempt = 0;
  f.CoverInProgress = false;
  f.CoverPages = f.TotalPages = 0;
  r.Retransmissions = 0;
  r.Modem->HangupCode = 0;
  f.PageBytes = 0;
  f.CurrentPage = 1;
  // FineWanted is set to ' ' so that the first page header read is not taken as a resolution
  // change.
  r.Modem->FineWanted = ' ';
  // A fax needs at least a fax file or a cover file; either one alone is enough.
  if (f.FaxFileName.empty() && f.CoverFileName.empty()) return Fail(r, kFaxNoFileName);
  if (!f.FaxFileName.empty()) {
    std::string name = DefaultExtension(f.FaxFileName, f.FaxFileExt);
    if (r.FaxIn.is_open()) r.FaxIn.close();
    errno = 0;
    r.FaxIn.open(name, std::ios::binary);
    // The open error is reported as a negative errno, or as -2 when the library set no errno.
    if (!r.FaxIn.is_open()) return Fail(r, -(errno != 0 ? errno : 2));
    char head[64];
    if (!r.FaxIn.read(head, 64)) return Fail(r, ecFaxBadFormat);
    // The first six bytes must match the QKF signature. TotalPages comes from the same count bytes
    // that ReadFaxPageHeader checks.
    if (std::memcmp(head, kQkfSignature, 6) != 0) return Fail(r, ecFaxBadFormat);
    f.TotalPages = static_cast<unsigned char>(head[32]) | (static_cast<unsigned char>(head[33]) << 8);
  }
  // Software flow stays off while the set-up commands and their answers pass.
  SoftwareFlow(r, false);
  r.State = sfDocumentSetup;
}

// Codes the cover's pages: the first page of a QKF cover, or a text cover
// laid out in as many pages as its lines need.
int LoadCover(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  r.CoverPagesCoded.clear();
  r.CoverIndex = 0;
  // Of a QKF cover only page 1 is sent. Its resolution sets FineWanted only when no fax file
  // follows, so otherwise the fax file's first page decides it.
  if (r.Modem->CoverIsQkf) {
    QkfReader reader;
    QkfPageHeader header;
    std::string data;
    int rc = reader.Open(f.CoverFileName);
    if (rc == 0) rc = reader.PageData(1, header, data);
    if (rc < 0) return rc;
    if (f.FaxFileName.empty()) r.Modem->FineWanted = header.fine() ? '1' : '0';
    r.CoverPagesCoded.push_back(std::move(data));
  } else {
    errno = 0;
    std::ifstream cover(f.CoverFileName, std::ios::binary);
    // Like NextFax, an open error is reported as a negative errno or as -2.
    if (!cover) return -(errno != 0 ? errno : 2);
    std::stringstream text;
    text << cover.rdbuf();
    // The text cover is laid out at the resolution already chosen, which is why DocumentSetup
    // reads the fax file's first page header before it loads the cover.
    r.CoverPagesCoded = TextCoverPages(text.str(), r.Modem->FineWanted == '1', 0);
    // A cover that yields no page is reported as a converter failure.
    if (r.CoverPagesCoded.empty()) return ecFaxConverterInitFail;
  }
  // Replaces the provisional count of 1 set in DocumentSetup with the real number of coded cover
  // pages.
  f.CoverPages = static_cast<std::int32_t>(r.CoverPagesCoded.size());
  return 0;
}

void DocumentSetup(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  // The local station id is upper-cased in place before Class 2 sends it as the local id.
  for (char& c : f.LocalStationId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!f.CoverFileName.empty()) {
    f.CoverInProgress = true;
    f.CoverPages = 1;
    // Contains matches the extension anywhere in the name, not only at its end; any other cover is
    // read as text.
    m.CoverIsQkf = Contains(f.CoverFileName, "." + f.FaxFileExt) ||
                   Contains(f.CoverFileName, ".qkf");
  }
  if (!f.FaxFileName.empty()) {
    // Reading page 1 sets FineWanted, LineByLine and the page header that later decides the width.
    int rc = ReadFaxPageHeader(r, 1);
    if (rc < 0) return Fail(r, rc);
  } else {
    // Without a fax file the pages default to normal resolution, unless a QKF cover overrides this
    // in LoadCover.
    m.FineWanted = '0';
  }
  if (f.CoverInProgress) {
    int rc = LoadCover(r);
    if (rc < 0) return Fail(r, rc);
  }
  SetFaxStatus(r, fpsInitModem);
  // Class 1 selects its class with a fixed command, while Class 2 and 2.0 take it from their
  // command table; the class also decides which state waits for the OK.
  Command(r, IsClass1(r) ? "AT+FCLASS=1" : m.Class2[c2SelectClass]);
  r.State = IsClass1(r) ? sfClass1Selected : sfClass2Selected;
}

void Dial(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  // Tone or pulse dialling, then the dial prefix and the number. ConnectTimeout bounds the wait
  // for the remote's answer.
  Command(r, std::string(m.ToneDial ? "ATDT" : "ATDP") + m.DialPrefix + f.PhoneNumber);
  ArmReply(r, m.ConnectTimeout);
  SetFaxStatus(r, fpsDialing);
  r.State = IsClass1(r) ? sfClass1CallSetup : sfClass2CallSetup;
}

// BUSY or no answer: another attempt after the wait, or the next fax.
void NoConnect(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  ++f.DialAttempt;
  // A DialAttempts of 0 means no limit. With 3, the first and second failures wait DialRetryWait
  // and redial, and the third gives up.
  if (f.DialAttempts == 0 || f.DialAttempt < f.DialAttempts) {
    SetFaxStatus(r, fpsBusyWait);
    ArmReply(r, f.DialRetryWait);
    r.State = sfRedialWait;
    return;
  }
  NotifyFaxStatus(r, false, false);
  // With kFaxAbortNoConnect the failure goes through Abort, which for this option ends the whole
  // session; otherwise only this fax is dropped and the next one is asked for.
  if (f.Options & kFaxAbortNoConnect) return Fail(r, ecFaxBusy);
  r.FaxIn.close();
  NotifyFaxError(r, ecFaxBusy);
  NotifyFaxLog(r, lfaxTransmitFail);
  SetFaxStatus(r, fpsInitModem);
  r.State = sfNextFax;
}

bool CallSetupFailure(SendFaxRecord& r, const std::string& line) {
  // A line containing ANSWER (such as NO ANSWER) counts like BUSY. False means the line is none of
  // these failures, and the caller keeps waiting.
  if (Contains(line, "BUSY") || Contains(line, "ANSWER")) NoConnect(r);
  else if (Contains(line, "VOICE")) Fail(r, ecFaxVoiceCall);
  else if (Contains(line, "NO DIAL")) Fail(r, ecFaxNoDialTone);
  else if (ResponseIsNoCarrier(line)) Fail(r, ecFaxNoCarrier);
  else return false;
  return true;
}

// Builds the bytes of the next page to send: the header line, then the
// cover page or the fax page.
int PreparePage(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  // The header line uses the resolution fixed for the session (in Class 1 at DCS), not the page's
  // wanted one.
  bool fine = m.FineResolution;
  std::string coded;
  if (!r.HeaderLine.empty())
    coded = HeaderLineData(ExpandHeaderTags(r.HeaderLine, SessionTagValues(f)), fine,
                           m.MinScanBytes);
  if (f.CoverInProgress) {
    // A cover page comes from the pages coded in advance; a fax page is read from the position
    // ReadFaxPageHeader left.
    coded += r.CoverPagesCoded[r.CoverIndex];
  } else {
    std::string data;
    int rc = ReadPageData(r, data);
    if (rc < 0) return rc;
    coded += data;
  }
  // PageLength counts the bytes as they go to the modem, with doubled DLEs included, and PageBytes
  // counts sent bytes on the same scale.
  r.Outgoing = ModemBytes(r, coded);
  r.OutgoingSent = 0;
  f.PageLength = static_cast<std::int32_t>(r.Outgoing.size());
  f.PageBytes = 0;
  return 0;
}

// Sends blocks while the port's output buffer takes them; true at the end.
bool SendPageBlocks(SendFaxRecord& r) {
  TQkBaseDispatcher& port = Port(r);
  // At most BlockCount blocks go out per call. The loop also stops when less than one block is
  // free, when more than BufferMinimum is waiting, or when PutBlock fails. For example, 10000
  // bytes with room enough go out as 4096, 4096 and 1808.
  for (std::int32_t n = 0; n < r.BlockCount && r.OutgoingSent < r.Outgoing.size(); ++n) {
    if (port.OutBuffFree() < kBlockSize ||
        port.OutBuffUsed() > static_cast<std::uint32_t>(r.BufferMinimum))
      break;
    std::size_t size = std::min(kBlockSize, r.Outgoing.size() - r.OutgoingSent);
    if (port.PutBlock(r.Outgoing.data() + r.OutgoingSent, size) < 0) break;
    r.OutgoingSent += size;
    r.Fax->PageBytes = static_cast<std::int32_t>(r.OutgoingSent);
  }
  return r.OutgoingSent >= r.Outgoing.size();
}

// Moves to the next page; false on a file error (notified).
bool AdvancePage(SendFaxRecord& r) {
  AbstractFaxData& f = *r.Fax;
  // Cover pages advance by index. After the last one the fax file starts at page 1, which
  // CurrentPage still holds from NextFax.
  if (f.CoverInProgress) {
    if (++r.CoverIndex < r.CoverPagesCoded.size()) return true;
    f.CoverInProgress = false;
    if (f.FaxFileName.empty()) return true;
    // The fax file's first page follows the cover.
  } else {
    // Moving to the next fax page also re-reads its header, which positions the stream at its
    // data.
    ++f.CurrentPage;
  }
  f.PageBytes = 0;
  int rc = ReadFaxPageHeader(r, f.CurrentPage);
  if (rc < 0) {
    Fail(r, rc);
    return false;
  }
  return true;
}

void CloseFiles(SendFaxRecord& r) {
  if (r.FaxIn.is_open()) r.FaxIn.close();
  r.Outgoing.clear();
}

void HangUpSend(SendFaxRecord& r) {
  TQkBaseDispatcher& port = Port(r);
  // FrameResultDue is consumed here. Only the first ATH0 wait gets it, because the lambda hands it
  // over with exchange.
  int owed = std::exchange(r.FrameResultDue, false) ? 1 : 0;
  auto drop = [&] {
    if (!HangUpCommandWait(r, "ATH0", std::exchange(owed, 0)))
      WriteLog(kLogFAX, "Fax send: the modem did not answer ATH0");
  };
  // Online, the modem is reached with the +++ escape between one-second guard pauses. If the
  // carrier is still there after ATH0, DTR is dropped and ATH0 is tried again.
  if (port.CarrierDetected()) {
    PauseMs(1000);
    port.PutString("+++");
    PauseMs(1000);
    drop();
    if (port.CarrierDetected()) {
      DropDtr(r);
      drop();
    }
    return;
  }
  drop();
}

// Ends the session: the record is left as the next session expects it,
// and the finish is posted by the pass once it no longer touches the
// record (the component may start the next session at once).
void Finish(SendFaxRecord& r) {
  NotifyFaxStatus(r, false, true);
  // The next PrepareFaxSend then sends the modem's init strings again.
  r.Modem->ModemInitialised = false;
  r.State = sfFinished;
  r.FinishDue = true;
}

void Abort(SendFaxRecord& r) {
  CloseFiles(r);
  NotifyFaxLog(r, lfaxTransmitFail);
  HangUpSend(r);
  SwitchBaud(r, false);
  // Either exit option or a user abort ends the session; otherwise only the current fax is given
  // up and the next one is asked for.
  if ((r.Fax->Options & (kFaxExitOnError | kFaxAbortNoConnect)) || r.UserAbort) {
    SetFaxStatus(r, fpsAbort);
    Finish(r);
    return;
  }
  r.State = sfNextFax;
}

// --- the steps of the states -------------------------------------------------------

// The triggers that fired for this pass (none for characters or a plain
// pass).
struct Fired {
  bool Any = false;
  bool Reply = false;
  bool OutFree = false;
  bool OutEmpty = false;
};

// Trigger 0 means characters or a plain pass, and then no flag is set. Otherwise each flag tells
// which of the engine's triggers fired.
Fired FiredBy(const SendFaxRecord& r, std::uintptr_t trigger) {
  const AbstractFaxData& f = *r.Fax;
  if (trigger == 0) return {};
  return {true, trigger == static_cast<std::uintptr_t>(f.ReplyTrigger),
          trigger == static_cast<std::uintptr_t>(f.OutFreeTrigger),
          trigger == static_cast<std::uintptr_t>(f.OutEmptyTrigger)};
}

void FaxDone(SendFaxRecord& r) {
  CloseFiles(r);
  r.Retransmissions = 0;
  r.Fax->CoverInProgress = false;
  SetFaxStatus(r, fpsFinished);
  NotifyFaxLog(r, lfaxTransmitOk);
  // Like Abort, it switches the baud back before the next fax starts with its set-up.
  SwitchBaud(r, false);
  r.State = sfNextFax;
}

// Dialling, the next fax and the end of the session.
void RunSessionStep(SendFaxRecord& r, const Fired& fired) {
  switch (r.State) {
    case sfNextFax: return NextFax(r);
    case sfDocumentSetup: return DocumentSetup(r);
    case sfDial: return Dial(r);
    case sfRedialWait:
      // Any trigger ends the redial wait, but characters and plain passes do not.
      if (fired.Any) r.State = sfDial;
      return;
    case sfFaxDone: return FaxDone(r);
    case sfNoMoreFaxes: return Finish(r);
    case sfAbort: return Abort(r);
    default: return;
  }
}

// Class 2 waits for the modem's DC1 (Class 1 starts its page at the
// carrier's CONNECT).
void AwaitDataStart(SendFaxRecord& r, bool reply) {
  bool start = false;
  char c = 0;
  while (!start && Port(r).CharReady() && Port(r).GetChar(c) == 0) start = c == kDc1;
  // The reply timer ends the wait only when no DC1 was found in the characters already buffered.
  if (reply && !start) return Fail(r, ecTimeout);
  if (!start) return;
  ArmOutFree(r);
  ArmReply(r, r.Modem->DataTimeout);
  r.State = sfDataStart;
}

// The reply timer bounds the whole page. Character passes meanwhile drain the modem's input, and
// each block round re-arms the output-free trigger until all is sent.
void SendPageData(SendFaxRecord& r, const Fired& fired) {
  if (fired.Reply) return Fail(r, ecTimeout);
  if (!fired.OutFree) return DrainInput(r);
  if (!SendPageBlocks(r)) return ArmOutFree(r);
  // Only Class 1 ends the data with DLE ETX here; Class 2 and 2.0 send their end in EndPage, after
  // the output buffer is empty.
  if (IsClass1(r)) Port(r).PutString(std::string{kDle, kEtx});
  SetFaxStatus(r, fpsSendPage);
  ArmOutEmpty(r);
  ArmReply(r, r.Modem->DataTimeout);
  r.State = sfPageEnd;
}

// The page is out: the next page is read, and each class ends the page its
// own way.
void EndPage(SendFaxRecord& r, const Fired& fired) {
  if (fired.Reply) return Fail(r, ecTimeout);
  if (!fired.OutEmpty) return;
  ModemFaxData& m = *r.Modem;
  SoftwareFlow(r, false);
  // MorePages must be taken before AdvancePage, because advancing changes CoverIndex and
  // CurrentPage.
  bool more = MorePages(r);
  m.MorePages = more;
  if (more && !AdvancePage(r)) return;
  SetFaxStatus(r, fpsSendPage);
  if (IsClass1(r)) {
    ArmReply(r, m.DataTimeout);
    r.State = sfClass1AfterData;
    return;
  }
  // Class 2 ends with DLE ETX. Class 2.0 uses '.' after the last page, ';' when the next page's
  // resolution differs (ResolutionChanges from the header just read), and ',' otherwise.
  char end = !IsClass20(r) ? kEtx : !more ? '.' : (r.ResolutionChanges ? ';' : ',');
  Port(r).PutString(std::string{kDle, end});
  r.State = sfClass2PageEnd;
}

// The page data, alike for every class.
void RunPageStep(SendFaxRecord& r, const Fired& fired) {
  switch (r.State) {
    case sfAwaitDataStart: return AwaitDataStart(r, fired.Reply);
    case sfDataStart:
      if (fired.Reply) return Fail(r, ecTimeout);
      // The first output-free trigger starts the page. sfHeaderLine repeats at once, so the page
      // is built in the same call.
      if (!fired.OutFree) return;
      SetFaxStatus(r, fpsSendPage);
      SoftwareFlow(r, true);
      r.State = sfHeaderLine;
      return;
    case sfHeaderLine:
    case sfCoverOpen:
    case sfPageStart: {
      int rc = PreparePage(r);
      if (rc < 0) return Fail(r, rc);
      r.State = sfPageData;
      ArmOutFree(r);
      return;
    }
    case sfPageData: return SendPageData(r, fired);
    case sfPageEnd: return EndPage(r, fired);
    default: return;
  }
}

// --- Class 1 ---------------------------------------------------------------------

void Class1CallSetup(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  // A CONNECT announces a frame, so the reply timer is reset while it is read.
  if (ResponseIsConnect(line)) {
    Reset(r);
  } else if (ResponseIsOk(line) && m.FinalFrame) {
    PauseMs(kTurnaroundPauseMs);
    StartHdlcTransmit(r);
    m.FinalFrame = false;
    r.State = sfSendTsi;
  } else if (ResponseIsOk(line)) {
    StartHdlcReceive(r);
  } else if (!CallSetupFailure(r, line)) {
    Reset(r);
  }
}

// The class, the dial's answer and the own identity.
void RunClass1CallStep(SendFaxRecord& r, const std::string& line) {
  switch (r.State) {
    case sfClass1Selected:
      if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
      r.State = sfDial;
      return;
    case sfClass1CallSetup: return Class1CallSetup(r, line);
    case sfSendTsi:
      if (!ResponseIsConnect(line)) return;
      // The TSI frame is sent on the transmit CONNECT, and DCS follows at the next CONNECT.
      SendTsiFrame(r);
      Reset(r);
      r.State = sfSendDcs;
      return;
    default: return;
  }
}

// The receiver's answer to the training: CFR starts the page, FTT trains
// again.
void CfrOrFtt(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (!ResponseIsOk(line)) return;
  // Further frames are received until the final one arrives.
  if (!m.FinalFrame) {
    StartHdlcReceive(r);
    return;
  }
  PauseMs(kTurnaroundPauseMs);
  // TrainingConfirmed was cleared before the answer was received. Without it the training is
  // repeated from DCS.
  if (m.TrainingConfirmed) {
    SendModulationCommand(r, "AT+FTM=" + PageModulation(m));
    m.FinalFrame = false;
    r.State = sfPageCarrier;
    return;
  }
  StartHdlcTransmit(r);
  r.State = sfSendDcs;
}

// The session's parameters, the training check and the page carrier.
void RunClass1TrainingStep(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  switch (r.State) {
    case sfSendDcs:
      if (!ResponseIsConnect(line)) return;
      // The session's resolution is fixed when DCS is sent; PreparePage later codes the header
      // line with it.
      m.FineResolution = m.FineWanted == '1';
      SendDisOrDcsFrame(r, false);
      Reset(r);
      r.State = sfTraining;
      return;
    case sfTraining:
      if (!ResponseIsOk(line)) return;
      // The training check is sent at the modulation chosen for the current rate.
      SendModulationCommand(r, "AT+FTM=" + m.ModulationCode);
      r.State = sfSendTcf;
      return;
    case sfSendTcf:
      if (!ResponseIsConnect(line)) return;
      // Software flow is on only while TCF is sent and is switched off again in sfAwaitTcfAnswer.
      SoftwareFlow(r, true);
      SendTrainingCheck(r);
      Reset(r);
      r.State = sfAwaitTcfAnswer;
      return;
    case sfAwaitTcfAnswer:
      if (!ResponseIsOk(line)) return;
      SoftwareFlow(r, false);
      PauseMs(kTurnaroundPauseMs);
      StartHdlcReceive(r);
      m.TrainingConfirmed = false;
      r.State = sfCfrOrFtt;
      return;
    case sfCfrOrFtt: return CfrOrFtt(r, line);
    case sfPageCarrier:
      // The modem holds the carrier with fill until the first byte comes:
      // the page follows its CONNECT at once, every pause would be line time.
      if (!ResponseIsConnect(line)) return;
      ArmOutFree(r);
      ArmReply(r, m.DataTimeout);
      r.State = sfDataStart;
      return;
    default: return;
  }
}

// The receiver's answer to MPS or EOP: the next page, training again, or
// the end of the call.
void PostPageAnswer(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  if (ResponseIsConnect(line)) {
    r.ConnectSeen = true;
    return Reset(r);
  }
  // An ERROR sends the post-page frame again, within sfPostPageFrame's try limit.
  if (ResponseIsError(line)) {
    r.State = sfPostPageFrame;
    return;
  }
  if (!ResponseIsOk(line)) return;
  // Further frames are received until the final one arrives, and only then is the last frame code
  // judged.
  if (!m.FinalFrame) {
    StartHdlcReceive(r);
    return;
  }
  m.FinalFrame = false;
  std::uint8_t code = m.LastFcf & 0xFE;
  // As in TakeFrame, the low bit is masked so that both of its values match.
  if (code == kFcfRtn) return Fail(r, ecFaxSessionError);
  // MCF with more pages starts the next page carrier, and RTP with more pages trains again from
  // DCS. Every other case ends the call with DCN, and only an MCF still counts as a good page.
  if (code == kFcfMcf && m.MorePages) {
    SendModulationCommand(r, "AT+FTM=" + PageModulation(m));
    SetFaxStatus(r, fpsPageOk);
    r.State = sfPageCarrier;
  } else if (code == kFcfRtp && m.MorePages) {
    StartHdlcTransmit(r);
    r.State = sfSendDcs;
  } else {
    if (code == kFcfMcf) SetFaxStatus(r, fpsPageOk);
    StartHdlcTransmit(r);
    r.State = sfSendDcn;
  }
}

// After the page: MPS or EOP, the answer, and DCN with the hang-up.
void RunClass1PostPageStep(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  switch (r.State) {
    case sfClass1AfterData:
      if (!ResponseIsOk(line)) return;
      // The try count starts again for each page's post-page frame.
      m.RetryCount = 0;
      SetFaxStatus(r, fpsSendEop);
      r.State = sfPostPageFrame;
      return;
    case sfPostPageFrame:
      // Three tries are allowed. For example, the count goes 1 on the first send, 2 and 3 after
      // failed answers, and reaches 4 to fail with a timeout.
      if (++m.RetryCount > 3) return Fail(r, ecTimeout);
      // Right after the page the frame follows the end of its carrier as a
      // receiver expects it (about 75 ms, the command's own pause); a frame
      // sent again after a failed answer lets the modem settle first.
      if (m.RetryCount > 1) PauseMs(kPostPageRetryPauseMs);
      StartHdlcTransmit(r);
      r.State = sfSendPostPage;
      return;
    case sfSendPostPage:
      if (!ResponseIsConnect(line)) return;
      // MPS asks for another page and EOP ends the fax, following the MorePages value that EndPage
      // stored.
      SendShortFrame(r, m.MorePages ? kFcfMps : kFcfEop, true);
      Reset(r);
      r.State = sfAwaitPostPage;
      return;
    case sfAwaitPostPage:
      if (!ResponseIsOk(line)) return;
      PauseMs(kTurnaroundPauseMs);
      StartHdlcReceive(r);
      r.State = sfPostPageAnswer;
      return;
    case sfPostPageAnswer: return PostPageAnswer(r, line);
    case sfSendDcn:
      if (!ResponseIsConnect(line)) return;
      SendShortFrame(r, kFcfDcn, true);
      Reset(r);
      r.State = sfHangUp;
      return;
    case sfHangUp:
      if (!ResponseIsOk(line)) return;
      // DCN went out and the modem answered OK, so the line is hung up. sfHungUp then finishes the
      // fax on OK, or on a timeout after a full hang-up.
      Command(r, "ATH");
      r.State = sfHungUp;
      return;
    case sfHungUp:
      if (ResponseIsOk(line)) r.State = sfFaxDone;
      return;
    default: return;
  }
}

// --- Class 2 and 2.0 -------------------------------------------------------------

// The modem's reports while it negotiates; CONNECT starts the page.
void Class2Negotiation(SendFaxRecord& r, const std::string& line) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  // A remote capabilities line that is not a session report is checked against the page. Wide
  // pages or fine resolution that the remote cannot take fail the call as a bad machine.
  if (Contains(line, m.Class2[c2RemoteCapsTag]) && !Contains(line, m.Class2[c2SessionReportTag])) {
    DecodeClass2Session(m, ResponseValue(line));
    bool wide = (m.PageHeader[4] & kPageWide) != 0;
    if ((wide && !m.RemoteWide) || (m.FineWanted == '1' && !m.RemoteFine))
      return Fail(r, ecFaxBadMachine);
    SetFaxStatus(r, fpsSessionParams);
  } else if (Contains(line, m.Class2[c2CalledIdTag])) {
    // The remote id is cleaned and cut to 20 characters.
    f.RemoteStationId = CleanStationId(ResponseValue(line)).substr(0, 20);
    SetFaxStatus(r, fpsGotRemoteId);
  } else if (Contains(line, m.Class2[c2SessionReportTag])) {
    DecodeClass2Session(m, ResponseValue(line));
    SetFaxStatus(r, fpsSessionParams);
  } else if (ResponseIsOk(line)) {
    // OK after the negotiation reports asks the modem to send the page data.
    Command(r, "AT+FDT");
    ArmReply(r, m.ReplyTimeout);
  } else if (ResponseIsConnect(line) && IsClass20(r)) {
    ArmOutFree(r);
    r.State = sfDataStart;
  } else if (ResponseIsConnect(line)) {
    r.State = sfAwaitDataStart;
  }
}

// A set-up command's answer: OK sends the next command and moves on, any
// other line fails the set-up.
void SetupStep(SendFaxRecord& r, const std::string& line, const std::string& command,
               SendState next) {
  // The answer must be OK before the next set-up command is sent.
  if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
  Command(r, command);
  r.State = next;
}

std::string CapabilitiesCommand(const ModemFaxData& m) {
  char wide = (m.PageHeader[4] & kPageWide) ? '1' : '0';
  // The fields are the resolution, the rate code, the width, the fixed 2 and 0, the ECM setting,
  // and two fixed 0s. For example, a fine, narrow page gives "=1,<rate>,0,2,0,<ecm>,0,0" behind
  // the command.
  return m.Class2[c2Capabilities] + "=" + (m.FineWanted == '1' ? '1' : '0') + "," + BpsCodeChar(m.DesiredBps) +
         "," + wide + ",2,0," + m.EcmWanted + ",0,0";
}

// The class, the modem's set-up, the dial's answer and the negotiation.
void RunClass2CallStep(SendFaxRecord& r, const std::string& line) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  switch (r.State) {
    case sfClass2Selected:
      // Class 2.0 adds flow control and report settings between the local id and the capabilities;
      // Class 2 goes from the local id straight to the capabilities.
      return SetupStep(r, line, m.Class2[c2LocalId] + "=\"" + f.LocalStationId + "\"",
                       IsClass20(r) ? sfClass20Flow : sfCapabilities);
    case sfClass20Flow: return SetupStep(r, line, "AT+FLO=2", sfClass20Report);
    case sfClass20Report: return SetupStep(r, line, "AT+FNR=1,1,1,0", sfCapabilities);
    case sfCapabilities: return SetupStep(r, line, CapabilitiesCommand(m), sfSetupDone);
    case sfSetupDone:
      // A rate above 9,600 the modem refused is asked again one step lower.
      if (ResponseIsError(line)) {
        if (!LowerDesiredRate(m)) return Fail(r, ecFaxBadModemResult);
        // The capabilities command is sent again in the same state, so its answer is judged here
        // once more.
        return Command(r, CapabilitiesCommand(m));
      }
      if (!ResponseIsOk(line)) return Fail(r, ecFaxInitError);
      r.State = sfDial;
      return;
    case sfClass2CallSetup:
      // The class's connect report after dialling starts the negotiation, with the reply timer
      // bounding it.
      if (Contains(line, m.Class2[c2ConnectTag])) {
        ArmReply(r, m.ReplyTimeout);
        r.State = sfClass2Negotiation;
      } else if (!CallSetupFailure(r, line)) {
        Reset(r);
      }
      return;
    case sfClass2Negotiation: return Class2Negotiation(r, line);
    default: return;
  }
}

// The modem's page status: the page was taken, is to be sent again, or
// failed.  Class 2 reports it before its OK, Class 2.0 answers ERROR for a
// page to send again.
void Class2PageStatus(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  const bool class20 = r.State == sfClass20PageStatus;
  // Hang-up reports are only recorded here, because these states take them as answers rather than
  // failures.
  if (ResponseIsHangup(m, line)) {
    m.HangupCode = HangupCodeOf(line);
    return;
  }
  if (Contains(line, m.Class2[c2PageStatusTag])) {
    std::string value = ResponseValue(line);
    char status = value.empty() ? '0' : value[0];
    // Status 1 or 3 is a good page, 2 asks for the page again, and any other value, including a
    // missing one, fails the page.
    if (status == '1' || status == '3') {
      SetFaxStatus(r, fpsPageOk);
    } else if (status == '2') {
      SetFaxStatus(r, fpsPageError);
      r.State = sfResendPage;
    } else {
      Fail(r, ecFaxPageError);
    }
    return;
  }
  if (ResponseIsOk(line)) {
    if (class20) SetFaxStatus(r, fpsPageOk);
    // A change of resolution takes the extra step that sends the new setting before the next page.
    r.State = r.ResolutionChanges ? sfNewResolution : sfNextPage;
    return;
  }
  if (class20 && ResponseIsError(line)) {
    // After an ERROR, Class 2.0 asks for the page status, and the OK to that query is then handled
    // by ResendPage.
    Command(r, "AT+FPS?");
    SetFaxStatus(r, fpsPageError);
    r.State = sfResendPage;
    return;
  }
  Fail(r, class20 ? ecFaxPageError : ecCancelRequested);
}

// The refused page goes again, up to the retransmission limit.
void ResendPage(SendFaxRecord& r, const std::string& line) {
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  if (!ResponseIsOk(line)) return Fail(r, ecFaxSessionError);
  // After the retransmission limit the session is ended with AT+FKS before the hang-up.
  if (++r.Retransmissions > r.RetransmissionLimit) {
    SendBeforeHangUp(r, "AT+FKS\r");
    return Fail(r, ecFaxSessionError);
  }
  // EndPage already advanced to the next page when more were due, so the count is stepped back.
  // For example, a refused page 2 of 3 had moved CurrentPage to 3 and is set back to 2.
  if (m.MorePages && !f.CoverInProgress) --f.CurrentPage;
  // Re-reading the header also puts the stream back at that page's data for ReadPageData.
  if (!f.FaxFileName.empty() && f.CurrentPage >= 1) {
    int rc = ReadFaxPageHeader(r, f.CurrentPage);
    if (rc < 0) return Fail(r, rc);
  }
  m.MorePages = true;
  Command(r, "AT+FDT");
  r.State = sfClass2Negotiation;
}

// Without more pages the fax is done: true then.
bool FaxEndsHere(SendFaxRecord& r) {
  if (r.Modem->MorePages) return false;
  r.State = sfFaxDone;
  return true;
}

// After the page: its status, and the next page or the end of the fax.
void RunClass2PostPageStep(SendFaxRecord& r, const std::string& line) {
  ModemFaxData& m = *r.Modem;
  switch (r.State) {
    case sfClass2PageEnd:
      // sfClass2PageEnd runs right after the page end was written and sets the reply timer for the
      // page's answers.
      ArmReply(r, m.ReplyTimeout);
      SetFaxStatus(r, fpsSendEop);
      r.State = IsClass20(r) ? sfClass20PageStatus : sfClass2PostPage;
      return;
    case sfClass2PostPage:
      if (!ResponseIsOk(line)) return Fail(r, ecFaxSessionError);
      // The +FET values 0, 1 and 2 send MPS, EOM and EOP. EOM is used when the next page changes
      // resolution.
      Command(r, !m.MorePages ? "AT+FET=2" : (r.ResolutionChanges ? "AT+FET=1" : "AT+FET=0"));
      r.State = sfClass2PageStatus;
      return;
    case sfClass2PageStatus:
    case sfClass20PageStatus: return Class2PageStatus(r, line);
    case sfResendPage: return ResendPage(r, line);
    case sfNewResolution:
      if (FaxEndsHere(r)) return;
      // The new resolution is sent first, and the OK to it then brings AT+FDT in
      // Class2Negotiation.
      Command(r, std::string(IsClass20(r) ? "AT+FIS=" : "AT+FDIS=") + m.FineWanted);
      r.State = sfClass2Negotiation;
      return;
    case sfNextPage:
      if (FaxEndsHere(r)) return;
      // A short wait before asking for the next page; AT+FDT is sent directly, without any set-up
      // command in between.
      WaitTicks(5, false);
      Command(r, "AT+FDT");
      r.State = sfClass2Negotiation;
      return;
    default: return;
  }
}

// One state's step: the state's phase has the step procedure.
void RunState(SendFaxRecord& r, const std::string& line, std::uintptr_t trigger) {
  // Steps that wait on lines get the line read in this pass; the session and page steps get the
  // triggers that fired.
  const Fired fired = FiredBy(r, trigger);
  switch (RowOf(r.State).Phase) {
    case Phase::Session: return RunSessionStep(r, fired);
    case Phase::Page: return RunPageStep(r, fired);
    case Phase::Class1Call: return RunClass1CallStep(r, line);
    case Phase::Class1Training: return RunClass1TrainingStep(r, line);
    case Phase::Class1PostPage: return RunClass1PostPageStep(r, line);
    case Phase::Class2Call: return RunClass2CallStep(r, line);
    case Phase::Class2PostPage: return RunClass2PostPageStep(r, line);
  }
}

void ReplyTimedOut(SendFaxRecord& r) {
  switch (r.State) {
    case sfPostPageAnswer:
      // Any character cuts the modem's frame reception short, and the post-page frame is sent
      // again within its try limit.
      Port(r).PutChar(' ');
      r.State = sfPostPageFrame;
      return;
    case sfHungUp:
      // ATH was not answered in time, so the full hang-up runs before the fax is counted as done.
      HangUpSend(r);
      r.State = sfFaxDone;
      return;
    default:
      Fail(r, ecTimeout);
      return;
  }
}

// The passes of one call of the state procedure.
void RunSendPasses(SendFaxRecord& r, std::uint32_t message, std::uintptr_t trigger) {
  AbstractFaxData& f = *r.Fax;
  // Passes that EntersSession refuses leave the record untouched.
  if (!EntersSession(f, r.State == sfFinished, message, trigger)) return;
  for (;;) {
    if (TakeAbortOrStatus(r, sfAbort, message, trigger)) return;
    std::string line;
    const SendState before = r.State;
    if (Has(r.State, kAwaitsLine)) {
      // In a state that waits for a line, the reply timer goes to ReplyTimedOut. The trigger is
      // then cleared, so the new state sees a plain pass.
      if (trigger == static_cast<std::uintptr_t>(f.ReplyTrigger) && trigger != 0) {
        ReplyTimedOut(r);
        trigger = 0;
        continue;
      }
      // Characters and plain passes read a line. Other triggers, such as output-free, reach the
      // step with an empty line.
      if (trigger == 0) {
        bool complete = ReadResponse(r, line);
        // A frame failure or a retrain changed the state while reading, so the new state is run at
        // once.
        if (r.State != before) continue;
        // No full line yet: the pass ends until more characters arrive.
        if (!complete) return;
      }
    }
    RunState(r, line, trigger);
    // The trigger belongs only to the first step, so later steps in this call do not see it again.
    trigger = 0;
    if (r.State == sfFinished) return;
    // Steps of repeating states, and states that were entered, run on at once in the same call.
    if (Has(before, kRepeatsAtOnce) || Has(r.State, kRepeatsAtOnce)) continue;
    // Characters already waiting are read now instead of in a later call.
    if (Has(r.State, kAwaitsLine | kReadsCharacters) && f.Port->CharReady()) continue;
    return;
  }
}

}  // namespace

std::string HeaderLineData(const std::string& text, bool fine, std::int32_t minBytes) {
  FaxConverter converter;
  converter.Fine = fine;
  converter.SetFont(false, fine);
  FaxBitmap rows = converter.RenderTextLine(text);
  // The header text is framed by eight blank lines of 1728 pixels above and below. Every line is
  // coded separately and padded to minBytes.
  FaxBitmap blank(1728, 1);
  std::string out;
  for (int i = 0; i < 8; ++i) out += CodedLine(blank.line(0), 1728, minBytes);
  for (int y = 0; y < rows.height; ++y) out += CodedLine(rows.line(y), rows.width, minBytes);
  for (int i = 0; i < 8; ++i) out += CodedLine(blank.line(0), 1728, minBytes);
  return out;
}

std::vector<std::string> TextCoverPages(const std::string& text, bool fine, std::int32_t minBytes) {
  FaxConverter converter;
  converter.Fine = fine;
  converter.SetFont(false, fine);
  std::vector<std::string> pages;
  for (const FaxBitmap& page : converter.RenderText(text)) {
    std::string coded;
    // Each cover page's rows are coded and padded, then the encoder's page end is added. The
    // encoder is scoped, so whatever it does when it goes away is done before the page is stored.
    for (int y = 0; y < page.height; ++y) coded += CodedLine(page.line(y), page.width, minBytes);
    {
      MhEncoder enc(coded);
      enc.endPage();
    }
    pages.push_back(std::move(coded));
  }
  return pages;
}

int InitSendFax(std::unique_ptr<SendFaxRecord>& handle, const std::string& stationId,
                TQkBaseDispatcher* port, platform::HWND window) {
  handle = std::make_unique<SendFaxRecord>();
  InitAbstractFaxData(*handle->Fax, stationId, port, window);
  handle->Fax->InUse = true;
  // A new record starts at sfNextFax, and PrepareFaxSend sets this again before each session.
  handle->State = sfNextFax;
  return 0;
}

void DoneSendFax(std::unique_ptr<SendFaxRecord>& handle) { handle.reset(); }

void SetDialFlags(ModemFaxData& modem, bool blindDial, bool detectBusy) {
  modem.BlindDial = blindDial;
  modem.DetectBusy = detectBusy;
  // The Hayes X code: X2 waits for a dial tone, X1 dials blind, X4 adds busy detection to the
  // dial-tone wait, and X3 is blind dialling with busy detection.
  const char* x = !blindDial && !detectBusy ? "X2" : blindDial && !detectBusy ? "X1"
                  : !blindDial                 ? "X4"
                                               : "X3";
  // The init string also sets S0=0 so the modem does not auto-answer, and S2=43, which makes '+'
  // the escape character that HangUpSend's +++ relies on.
  modem.DefaultInit = std::string("ATE0Q0V1") + x + "S0=0S2=43";
}

void PrepareFaxSend(SendFaxRecord& r) {
  // Preparing is held for the whole call, so the state procedure stands aside while the answers to
  // these commands arrive.
  PreparingScope preparing(r.Preparing);
  AbstractFaxData& f = *r.Fax;
  ModemFaxData& m = *r.Modem;
  m.FineWanted = ' ';
  r.State = sfNextFax;
  r.UserAbort = false;
  f.LastError = 0;
  SetFaxStatus(r, fpsInitModem);
  NotifyFaxStatus(r, true, false);
  f.CurrentPage = f.TotalPages = f.CoverPages = 0;
  f.RemoteStationId.clear();
  // The file names and the phone number are cleared, so each fax gets them fresh from
  // NotifyNextFax.
  f.FaxFileName.clear();
  f.CoverFileName.clear();
  f.PhoneNumber.clear();
  f.DialAttempt = 0;
  if (!f.Port) return NotifyFaxError(r, ecBadArgument);
  std::uint32_t baud = 0, parity = 0, bits = 0, stop = 0;
  f.Port->GetLine(baud, parity, bits, stop);
  // Only the baud is changed, to 19200; parity, data bits and stop bits are kept.
  f.Port->SetLine(19200, parity, bits, stop);
  f.Port->SetModemLines(true, true);
  // An unknown class is detected. A failed detection ends the prepare with the Prepared flag left
  // unset by this call.
  if (f.FaxClass == TFaxClass::fcUnknown) f.FaxClass = TFaxClass::fcDetect;
  if (f.FaxClass == TFaxClass::fcDetect &&
      SetFaxClass(r, TFaxClass::fcDetect) == TFaxClass::fcUnknown)
    return NotifyFaxError(r, ecFaxBadModemResult);
  // The init strings go out only once per session, since Finish clears ModemInitialised. A failing
  // ModemInit means DefaultInit is never sent.
  if (!m.ModemInitialised) {
    if ((!m.ModemInit.empty() && !ModemCommandWait(r, m.ModemInit)) ||
        !ModemCommandWait(r, m.DefaultInit))
      return NotifyFaxError(r, ecFaxBadModemResult);
    m.ModemInitialised = true;
  }
  // Class 2 and Class 2.0 use different command strings, so the table is chosen for the class.
  if (!IsClass1(r)) SetClass2Commands(m, IsClass20(r));
  SwitchBaud(r, true);
  if (IsClass1(r)) {
    // The rate index steps down one at a time until its rate is at most DesiredBps, but never
    // below index 1.
    GetClass1Modulations(r, true);
    while (m.RateIndex > 1 && RateOfIndex(m.RateIndex) > m.DesiredBps) --m.RateIndex;
  }
  f.Prepared = true;
}

void RunSendStateMachine(SendFaxRecord& r, std::uint32_t message, std::uintptr_t trigger,
                         TQkBaseDispatcher* dispatching) {
  // RunStateProcedure wraps the passes and receives the dispatching port when the port itself
  // delivered the call.
  RunStateProcedure(r, [&] { RunSendPasses(r, message, trigger); }, dispatching);
}

void FaxSendStateMachine(TQkBaseDispatcher& port, std::uint32_t message, std::uintptr_t trigger,
                         std::intptr_t /*data*/) {
  std::intptr_t slot = 0;
  // A slot that cannot be read, or that holds zero, means no send engine is attached; the event's
  // data argument is not used.
  if (port.GetUserData(kEngineUserSlot, slot) != 0 || slot == 0) return;
  RunSendStateMachine(*reinterpret_cast<SendFaxRecord*>(slot), message, trigger,
                      &port);
}

}  // namespace qp::comm
