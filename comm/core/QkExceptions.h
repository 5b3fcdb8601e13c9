// The exceptions of the serial, modem and fax components.  Every failure of
// the engines is a negative result code; a component turns it into one of
// these classes with CheckErrorCode.  EQkException carries the code beside
// the message; nine families derive from it and the leaf classes from the
// families.  A class adds nothing but its name, so a caller catches at the
// level it cares about (a family, or EQkException for all of them).
#pragma once

#include <cstdint>
#include <string>

#include "base/Exception.h"

namespace qp::comm {

class EQkException : public qp::Exception {
 public:
  // From a result code: the code is kept as it is (negative) and the
  // message is the error text of its absolute value.
  explicit EQkException(int code);
  // From a text: the code is 0.
  explicit EQkException(const std::string& text);
  // A text and a code of one's own choosing.
  EQkException(const std::string& text, int code);

  std::int32_t ErrorCode() const { return errorCode_; }

 private:
  std::int32_t errorCode_;
};

// The runtime's input/output error: raised for the file and device codes
// -2 to -162 (other than -8).  InOutResult is the positive code.
class EInOutError : public qp::Exception {
 public:
  EInOutError(const std::string& text, int inOutResult)
      : qp::Exception(text), inOutResult_(inOutResult) {}
  int InOutResult() const { return inOutResult_; }

 private:
  int inOutResult_;
};

#define QK_FAMILY(name)                      \
  class name : public EQkException {        \
   public:                                   \
    using EQkException::EQkException;        \
  };
#define QK_LEAF(name, family)                \
  class name : public family {              \
   public:                                   \
    using family::family;                    \
  };

QK_FAMILY(EGeneral)
QK_FAMILY(EOpenComm)
QK_FAMILY(ESerialIO)
QK_FAMILY(EModem)
QK_FAMILY(ETrigger)
QK_FAMILY(EProtocol)
QK_FAMILY(EINI)
QK_FAMILY(EFax)
QK_FAMILY(ETapi)

QK_LEAF(EBadArgument, EGeneral)
QK_LEAF(EGotQuitMsg, EGeneral)
QK_LEAF(EBufferTooBig, EGeneral)
QK_LEAF(EPortNotAssigned, EGeneral)
QK_LEAF(EInternal, EGeneral)
QK_LEAF(EModemNotAssigned, EGeneral)
QK_LEAF(EPhonebookNotAssigned, EGeneral)
QK_LEAF(ECannotUseWithWinSock, EGeneral)

QK_LEAF(EBadId, EOpenComm)
QK_LEAF(EBaudRate, EOpenComm)
QK_LEAF(EByteSize, EOpenComm)
QK_LEAF(EDefault, EOpenComm)
QK_LEAF(EHardware, EOpenComm)
QK_LEAF(EMemory, EOpenComm)
QK_LEAF(ECommNotOpen, EOpenComm)
QK_LEAF(EAlreadyOpen, EOpenComm)
QK_LEAF(ENoHandles, EOpenComm)
QK_LEAF(ENoTimers, EOpenComm)
QK_LEAF(ENoPortSelected, EOpenComm)

QK_LEAF(ENullApi, ESerialIO)
QK_LEAF(ERegisterHandlerFailed, ESerialIO)
QK_LEAF(EPutBlockFail, ESerialIO)
QK_LEAF(EGetBlockFail, ESerialIO)
QK_LEAF(EOutputBufferTooSmall, ESerialIO)
QK_LEAF(EBufferIsEmpty, ESerialIO)
QK_LEAF(ETracingNotEnabled, ESerialIO)
QK_LEAF(ELoggingNotEnabled, ESerialIO)
QK_LEAF(EBaseAddressNotSet, ESerialIO)

QK_LEAF(EModemNotStarted, EModem)
QK_LEAF(EModemBusy, EModem)
QK_LEAF(EModemNotDialing, EModem)
QK_LEAF(EModemNotResponding, EModem)
QK_LEAF(EModemRejectedCommand, EModem)
QK_LEAF(EModemStatusMismatch, EModem)
QK_LEAF(EAlreadyDialing, EModem)
QK_LEAF(ENotDialing, EModem)

QK_LEAF(ETriggerTooLong, ETrigger)
QK_LEAF(EBadTriggerHandle, ETrigger)

QK_LEAF(EKeyTooLong, EINI)
QK_LEAF(EDataTooLarge, EINI)
QK_LEAF(EIniWrite, EINI)
QK_LEAF(EIniRead, EINI)
QK_LEAF(ERecordExists, EINI)
QK_LEAF(ERecordNotFound, EINI)
QK_LEAF(EDatabaseFull, EINI)
QK_LEAF(EDatabaseEmpty, EINI)
QK_LEAF(EBadFieldList, EINI)
QK_LEAF(EBadFieldForIndex, EINI)

QK_LEAF(EFaxBadFormat, EFax)
QK_LEAF(EBadGraphicsFormat, EFax)
QK_LEAF(EConvertAbort, EFax)
QK_LEAF(EUnpackAbort, EFax)
QK_LEAF(ECantMakeBitmap, EFax)
QK_LEAF(EFaxBadMachine, EFax)
QK_LEAF(EFaxBadModemResult, EFax)
QK_LEAF(EFaxTrainError, EFax)
QK_LEAF(EFaxInitError, EFax)
QK_LEAF(EFaxBusy, EFax)
QK_LEAF(EFaxVoiceCall, EFax)
QK_LEAF(EFaxDataCall, EFax)
QK_LEAF(EFaxNoDialTone, EFax)
QK_LEAF(EFaxNoCarrier, EFax)
QK_LEAF(EFaxSessionError, EFax)
QK_LEAF(EFaxPageError, EFax)

// One leaf per telephony error code.
#define QK_TAPI_LEAVES \
  QK_LEAF(ETapiAllocated, ETapi) \
  QK_LEAF(ETapiBadDeviceID, ETapi) \
  QK_LEAF(ETapiBearerModeUnavail, ETapi) \
  QK_LEAF(ETapiCallUnavail, ETapi) \
  QK_LEAF(ETapiCompletionOverrun, ETapi) \
  QK_LEAF(ETapiConferenceFull, ETapi) \
  QK_LEAF(ETapiDialBilling, ETapi) \
  QK_LEAF(ETapiDialDialtone, ETapi) \
  QK_LEAF(ETapiDialPrompt, ETapi) \
  QK_LEAF(ETapiDialQuiet, ETapi) \
  QK_LEAF(ETapiIncompatibleApiVersion, ETapi) \
  QK_LEAF(ETapiIncompatibleExtVersion, ETapi) \
  QK_LEAF(ETapiIniFileCorrupt, ETapi) \
  QK_LEAF(ETapiInUse, ETapi) \
  QK_LEAF(ETapiInvalAddress, ETapi) \
  QK_LEAF(ETapiInvalAddressID, ETapi) \
  QK_LEAF(ETapiInvalAddressMode, ETapi) \
  QK_LEAF(ETapiInvalAddressState, ETapi) \
  QK_LEAF(ETapiInvalAppHandle, ETapi) \
  QK_LEAF(ETapiInvalAppName, ETapi) \
  QK_LEAF(ETapiInvalBearerMode, ETapi) \
  QK_LEAF(ETapiInvalCallComplMode, ETapi) \
  QK_LEAF(ETapiInvalCallHandle, ETapi) \
  QK_LEAF(ETapiInvalCallParams, ETapi) \
  QK_LEAF(ETapiInvalCallPrivilege, ETapi) \
  QK_LEAF(ETapiInvalCallSelect, ETapi) \
  QK_LEAF(ETapiInvalCallState, ETapi) \
  QK_LEAF(ETapiInvalCallStatelist, ETapi) \
  QK_LEAF(ETapiInvalCard, ETapi) \
  QK_LEAF(ETapiInvalCompletionID, ETapi) \
  QK_LEAF(ETapiInvalConfCallHandle, ETapi) \
  QK_LEAF(ETapiInvalConsultCallHandle, ETapi) \
  QK_LEAF(ETapiInvalCountryCode, ETapi) \
  QK_LEAF(ETapiInvalDeviceClass, ETapi) \
  QK_LEAF(ETapiInvalDeviceHandle, ETapi) \
  QK_LEAF(ETapiInvalDialParams, ETapi) \
  QK_LEAF(ETapiInvalDigitList, ETapi) \
  QK_LEAF(ETapiInvalDigitMode, ETapi) \
  QK_LEAF(ETapiInvalDigits, ETapi) \
  QK_LEAF(ETapiInvalExtVersion, ETapi) \
  QK_LEAF(ETapiInvalGroupID, ETapi) \
  QK_LEAF(ETapiInvalLineHandle, ETapi) \
  QK_LEAF(ETapiInvalLineState, ETapi) \
  QK_LEAF(ETapiInvalLocation, ETapi) \
  QK_LEAF(ETapiInvalMediaList, ETapi) \
  QK_LEAF(ETapiInvalMediaMode, ETapi) \
  QK_LEAF(ETapiInvalMessageID, ETapi) \
  QK_LEAF(ETapiInvalParam, ETapi) \
  QK_LEAF(ETapiInvalParkID, ETapi) \
  QK_LEAF(ETapiInvalParkMode, ETapi) \
  QK_LEAF(ETapiInvalPointer, ETapi) \
  QK_LEAF(ETapiInvalPrivSelect, ETapi) \
  QK_LEAF(ETapiInvalRate, ETapi) \
  QK_LEAF(ETapiInvalRequestMode, ETapi) \
  QK_LEAF(ETapiInvalTerminalID, ETapi) \
  QK_LEAF(ETapiInvalTerminalMode, ETapi) \
  QK_LEAF(ETapiInvalTimeout, ETapi) \
  QK_LEAF(ETapiInvalTone, ETapi) \
  QK_LEAF(ETapiInvalToneList, ETapi) \
  QK_LEAF(ETapiInvalToneMode, ETapi) \
  QK_LEAF(ETapiInvalTransferMode, ETapi) \
  QK_LEAF(ETapiLineMapperFailed, ETapi) \
  QK_LEAF(ETapiNoConference, ETapi) \
  QK_LEAF(ETapiNoDevice, ETapi) \
  QK_LEAF(ETapiNoDriver, ETapi) \
  QK_LEAF(ETapiNoMem, ETapi) \
  QK_LEAF(ETapiNoRequest, ETapi) \
  QK_LEAF(ETapiNotOwner, ETapi) \
  QK_LEAF(ETapiNotRegistered, ETapi) \
  QK_LEAF(ETapiOperationFailed, ETapi) \
  QK_LEAF(ETapiOperationUnavail, ETapi) \
  QK_LEAF(ETapiRateUnavail, ETapi) \
  QK_LEAF(ETapiResourceUnavail, ETapi) \
  QK_LEAF(ETapiRequestOverrun, ETapi) \
  QK_LEAF(ETapiStructureTooSmall, ETapi) \
  QK_LEAF(ETapiTargetNotFound, ETapi) \
  QK_LEAF(ETapiTargetSelf, ETapi) \
  QK_LEAF(ETapiUninitialized, ETapi) \
  QK_LEAF(ETapiUserUserInfoTooBig, ETapi) \
  QK_LEAF(ETapiReinit, ETapi) \
  QK_LEAF(ETapiAddressBlocked, ETapi) \
  QK_LEAF(ETapiBillingRejected, ETapi) \
  QK_LEAF(ETapiInvalFeature, ETapi) \
  QK_LEAF(ETapiNoMultipleInstance, ETapi) \
  QK_LEAF(ETapiBusy, ETapi) \
  QK_LEAF(ETapiNotSet, ETapi) \
  QK_LEAF(ETapiNoSelect, ETapi) \
  QK_LEAF(ETapiLoadFail, ETapi) \
  QK_LEAF(ETapiGetAddrFail, ETapi) \
  QK_LEAF(ETapi16Disabled, ETapi) \
  QK_LEAF(ETapiVoiceNotSupported, ETapi) \
  QK_LEAF(ETapiWaveFail, ETapi) \
  QK_LEAF(ETapiTranslateFail, ETapi) \

QK_TAPI_LEAVES

#undef QK_TAPI_LEAVES
#undef QK_LEAF
#undef QK_FAMILY

}  // namespace qp::comm
