// Error texts, the raising of an exception by code, and the way back.
#include "comm/core/ErrorRoutines.h"

#include <cstring>
#include <new>
#include <string>

#include "comm/core/ErrorCodes.h"
#include "comm/core/QkBaseComponent.h"
#include "comm/core/QkExceptions.h"
#include "comm/core/StringResource.h"

namespace qp::comm {

namespace {

int AbsoluteCode(int code) { return code < 0 ? -code : code; }

// The operating system's text for an error number, cleaned for one line.
std::string SystemErrorText(int number) {
  // strerrordesc_np, a GNU extension, returns null for a number it does not know; the text then
  // stays empty.
  const char* text = strerrordesc_np(number);
  if (text == nullptr) return {};
  std::string out;
  // Stops at kMaxErrorTextLength characters; each control character becomes a blank and a blank
  // after a blank is dropped, so "No such\n  file" comes out as "No such file".
  for (const char* p = text; *p != '\0' && out.size() < kMaxErrorTextLength; ++p) {
    char c = static_cast<unsigned char>(*p) < 32 ? ' ' : *p;
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// Raises the exception class that belongs to the code; returns when the
// code has none.
void RaiseIfClassed(int code) {
  // Switching on the negated code lets the cases carry positive numbers, while the thrown class
  // still gets the original negative code. Several codes share a class (6006, 6008 and 6009 raise
  // EProtocol; 1006, 7003, 7006 and 7012 raise EInternal), and codes with no case, such as -1001,
  // -3002, -6005 or -8053, reach default.
  switch (-code) {
// Each use expands to one case label that throws cls built from code, so no case ever falls
// through into the next.
#define QK_RAISE(id, cls) \
  case id:                \
    throw cls(code);
    QK_RAISE(1002, EBadArgument)
    QK_RAISE(1003, EGotQuitMsg)
    QK_RAISE(1004, EBufferTooBig)
    QK_RAISE(1005, EPortNotAssigned)
    QK_RAISE(1006, EInternal)
    QK_RAISE(1007, EModemNotAssigned)
    QK_RAISE(1008, EPhonebookNotAssigned)
    QK_RAISE(1009, ECannotUseWithWinSock)
    QK_RAISE(2001, EBadId)
    QK_RAISE(2002, EBaudRate)
    QK_RAISE(2003, EByteSize)
    QK_RAISE(2004, EDefault)
    QK_RAISE(2005, EHardware)
    QK_RAISE(2006, EMemory)
    QK_RAISE(2007, ECommNotOpen)
    QK_RAISE(2008, EAlreadyOpen)
    QK_RAISE(2009, ENoHandles)
    QK_RAISE(2010, ENoTimers)
    QK_RAISE(2011, ENoPortSelected)
    QK_RAISE(3001, ENullApi)
    QK_RAISE(3003, ERegisterHandlerFailed)
    QK_RAISE(3004, EPutBlockFail)
    QK_RAISE(3005, EGetBlockFail)
    QK_RAISE(3006, EOutputBufferTooSmall)
    QK_RAISE(3007, EBufferIsEmpty)
    QK_RAISE(3008, ETracingNotEnabled)
    QK_RAISE(3009, ELoggingNotEnabled)
    QK_RAISE(3010, EBaseAddressNotSet)
    QK_RAISE(4001, EModemNotStarted)
    QK_RAISE(4002, EModemBusy)
    QK_RAISE(4003, EModemNotDialing)
    QK_RAISE(4004, ENotDialing)
    QK_RAISE(4005, EAlreadyDialing)
    QK_RAISE(4006, EModemNotResponding)
    QK_RAISE(4007, EModemRejectedCommand)
    QK_RAISE(4008, EModemStatusMismatch)
    QK_RAISE(5002, ETriggerTooLong)
    QK_RAISE(5003, EBadTriggerHandle)
    QK_RAISE(6006, EProtocol)
    QK_RAISE(6008, EProtocol)
    QK_RAISE(6009, EProtocol)
    QK_RAISE(7001, EKeyTooLong)
    QK_RAISE(7002, EDataTooLarge)
    QK_RAISE(7003, EInternal)
    QK_RAISE(7004, EIniWrite)
    QK_RAISE(7005, EIniRead)
    QK_RAISE(7006, EInternal)
    QK_RAISE(7007, ERecordExists)
    QK_RAISE(7008, ERecordNotFound)
    QK_RAISE(7010, EDatabaseFull)
    QK_RAISE(7011, EDatabaseEmpty)
    QK_RAISE(7012, EInternal)
    QK_RAISE(7013, EBadFieldList)
    QK_RAISE(7014, EBadFieldForIndex)
    QK_RAISE(8001, EFaxBadFormat)
    QK_RAISE(8002, EBadGraphicsFormat)
    QK_RAISE(8003, EConvertAbort)
    QK_RAISE(8004, EUnpackAbort)
    QK_RAISE(8005, ECantMakeBitmap)
    QK_RAISE(8060, EFaxBadMachine)
    QK_RAISE(8061, EFaxBadModemResult)
    QK_RAISE(8062, EFaxTrainError)
    QK_RAISE(8063, EFaxInitError)
    QK_RAISE(8064, EFaxBusy)
    QK_RAISE(8065, EFaxVoiceCall)
    QK_RAISE(8066, EFaxDataCall)
    QK_RAISE(8067, EFaxNoDialTone)
    QK_RAISE(8068, EFaxNoCarrier)
    QK_RAISE(8069, EFaxSessionError)
    QK_RAISE(8070, EFaxPageError)
    QK_RAISE(13801, ETapiAllocated)
    QK_RAISE(13802, ETapiBadDeviceID)
    QK_RAISE(13803, ETapiBearerModeUnavail)
    QK_RAISE(13805, ETapiCallUnavail)
    QK_RAISE(13806, ETapiCompletionOverrun)
    QK_RAISE(13807, ETapiConferenceFull)
    QK_RAISE(13808, ETapiDialBilling)
    QK_RAISE(13809, ETapiDialDialtone)
    QK_RAISE(13810, ETapiDialPrompt)
    QK_RAISE(13811, ETapiDialQuiet)
    QK_RAISE(13812, ETapiIncompatibleApiVersion)
    QK_RAISE(13813, ETapiIncompatibleExtVersion)
    QK_RAISE(13814, ETapiIniFileCorrupt)
    QK_RAISE(13815, ETapiInUse)
    QK_RAISE(13816, ETapiInvalAddress)
    QK_RAISE(13817, ETapiInvalAddressID)
    QK_RAISE(13818, ETapiInvalAddressMode)
    QK_RAISE(13819, ETapiInvalAddressState)
    QK_RAISE(13820, ETapiInvalAppHandle)
    QK_RAISE(13821, ETapiInvalAppName)
    QK_RAISE(13822, ETapiInvalBearerMode)
    QK_RAISE(13823, ETapiInvalCallComplMode)
    QK_RAISE(13824, ETapiInvalCallHandle)
    QK_RAISE(13825, ETapiInvalCallParams)
    QK_RAISE(13826, ETapiInvalCallPrivilege)
    QK_RAISE(13827, ETapiInvalCallSelect)
    QK_RAISE(13828, ETapiInvalCallState)
    QK_RAISE(13829, ETapiInvalCallStatelist)
    QK_RAISE(13830, ETapiInvalCard)
    QK_RAISE(13831, ETapiInvalCompletionID)
    QK_RAISE(13832, ETapiInvalConfCallHandle)
    QK_RAISE(13833, ETapiInvalConsultCallHandle)
    QK_RAISE(13834, ETapiInvalCountryCode)
    QK_RAISE(13835, ETapiInvalDeviceClass)
    QK_RAISE(13836, ETapiInvalDeviceHandle)
    QK_RAISE(13837, ETapiInvalDialParams)
    QK_RAISE(13838, ETapiInvalDigitList)
    QK_RAISE(13839, ETapiInvalDigitMode)
    QK_RAISE(13840, ETapiInvalDigits)
    QK_RAISE(13841, ETapiInvalExtVersion)
    QK_RAISE(13842, ETapiInvalGroupID)
    QK_RAISE(13843, ETapiInvalLineHandle)
    QK_RAISE(13844, ETapiInvalLineState)
    QK_RAISE(13845, ETapiInvalLocation)
    QK_RAISE(13846, ETapiInvalMediaList)
    QK_RAISE(13847, ETapiInvalMediaMode)
    QK_RAISE(13848, ETapiInvalMessageID)
    QK_RAISE(13850, ETapiInvalParam)
    QK_RAISE(13851, ETapiInvalParkID)
    QK_RAISE(13852, ETapiInvalParkMode)
    QK_RAISE(13853, ETapiInvalPointer)
    QK_RAISE(13854, ETapiInvalPrivSelect)
    QK_RAISE(13855, ETapiInvalRate)
    QK_RAISE(13856, ETapiInvalRequestMode)
    QK_RAISE(13857, ETapiInvalTerminalID)
    QK_RAISE(13858, ETapiInvalTerminalMode)
    QK_RAISE(13859, ETapiInvalTimeout)
    QK_RAISE(13860, ETapiInvalTone)
    QK_RAISE(13861, ETapiInvalToneList)
    QK_RAISE(13862, ETapiInvalToneMode)
    QK_RAISE(13863, ETapiInvalTransferMode)
    QK_RAISE(13864, ETapiLineMapperFailed)
    QK_RAISE(13865, ETapiNoConference)
    QK_RAISE(13866, ETapiNoDevice)
    QK_RAISE(13867, ETapiNoDriver)
    QK_RAISE(13868, ETapiNoMem)
    QK_RAISE(13869, ETapiNoRequest)
    QK_RAISE(13870, ETapiNotOwner)
    QK_RAISE(13871, ETapiNotRegistered)
    QK_RAISE(13872, ETapiOperationFailed)
    QK_RAISE(13873, ETapiOperationUnavail)
    QK_RAISE(13874, ETapiRateUnavail)
    QK_RAISE(13875, ETapiResourceUnavail)
    QK_RAISE(13876, ETapiRequestOverrun)
    QK_RAISE(13877, ETapiStructureTooSmall)
    QK_RAISE(13878, ETapiTargetNotFound)
    QK_RAISE(13879, ETapiTargetSelf)
    QK_RAISE(13880, ETapiUninitialized)
    QK_RAISE(13881, ETapiUserUserInfoTooBig)
    QK_RAISE(13882, ETapiReinit)
    QK_RAISE(13883, ETapiAddressBlocked)
    QK_RAISE(13884, ETapiBillingRejected)
    QK_RAISE(13885, ETapiInvalFeature)
    QK_RAISE(13886, ETapiNoMultipleInstance)
    QK_RAISE(13928, ETapiBusy)
    QK_RAISE(13929, ETapiNotSet)
    QK_RAISE(13930, ETapiNoSelect)
    QK_RAISE(13931, ETapiLoadFail)
    QK_RAISE(13932, ETapiGetAddrFail)
    QK_RAISE(13933, ETapi16Disabled)
    QK_RAISE(13935, ETapiVoiceNotSupported)
    QK_RAISE(13936, ETapiWaveFail)
    QK_RAISE(13942, ETapiTranslateFail)
#undef QK_RAISE
    default:
      // Returning lets CheckErrorCode raise its generic EQkException for the code.
      return;
  }
}

}  // namespace

std::string ErrorText(int code) {
  // The table is keyed by the positive number, so -2008 and 2008 give the same text.
  int number = AbsoluteCode(code);
  // An empty result is taken to mean the table has no entry for the number.
  std::string text = ErrorStrings().StringById(number);
  // Only then is the number read as an operating system error number.
  if (text.empty()) text = SystemErrorText(number);
  // SystemErrorText already stops at this length, so this cut only shortens table texts.
  if (text.size() > kMaxErrorTextLength) text.resize(kMaxErrorTextLength);
  return text;
}

// Gives the same result as ErrorText for every code; it only forwards.
std::string ErrorCodeText(int code) { return ErrorText(code); }

int CheckErrorCode(const TQkBaseComponent* component, int code) {
  // Zero and counts pass through untouched, so any result can be wrapped in this call.
  if (code >= 0) return code;
  // The loading check comes before any raise, so even -8 comes back as a plain code while the
  // component loads.
  if (component != nullptr && component->Loading()) return code;
  // Tested before the I/O range because -8 lies inside -162..-2 and would otherwise become an
  // EInOutError.
  if (code == ecOutOfMemory) throw std::bad_alloc();
  // The I/O result handed to EInOutError is positive: -5 gives 5, which ExceptionToErrorCode
  // negates back.
  if (code >= -162 && code <= -2) throw EInOutError(ErrorText(code), -code);
  // Throws when the code has a class of its own; otherwise it returns and the generic exception
  // below follows.
  RaiseIfClassed(code);
  // A code without a class of its own keeps its value, so that a caller
  // never reads the failure as success.
  throw EQkException("Qk exception", code);
}

int ExceptionToErrorCode(const std::exception& error) {
  // The casts are tried in this order, so an exception that matches more than one kind gives its
  // ErrorCode.
  if (auto* qk = dynamic_cast<const EQkException*>(&error)) return qk->ErrorCode();
  // Negating restores the code CheckErrorCode started from: an EInOutError with result 103 gives
  // -103.
  if (auto* io = dynamic_cast<const EInOutError*>(&error)) return -io->InOutResult();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return ecOutOfMemory;
  // -9999 matches none of the named codes, marking an exception of any other type.
  return -9999;
}

}  // namespace qp::comm
