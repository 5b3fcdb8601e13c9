// Result codes to exceptions and texts: every family raised by code with
// the text of the error table, the runtime's own classes, codes without a
// class, the silence while loading, and the way back to a code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/core/QkBaseComponent.h"
#include "comm/core/QkExceptions.h"
#include "comm/core/StringTables.h"

namespace qp::comm {
namespace {

// Raises the code and reports whether the exception was of family F.
template <typename F>
bool RaisesAs(int code) {
  // A null component is passed, so no loading state can hold the raise back (the loading test
  // below shows a loading component gets its code returned instead).
  try {
    CheckErrorCode(nullptr, code);
  } catch (const F&) {
    return true;
  } catch (const std::exception&) {
    // Any other standard exception means the code raised something outside F; an exception not
    // derived from std::exception would escape and fail the test.
    return false;
  }
  // Reached only when nothing was raised, which counts as not F.
  return false;
}

// Each row checks one code against a family base class and a leaf class; where both functions name
// the same class, as for ecTimeout with EProtocol, that class itself is expected.
struct FamilyCase {
  int code;
  std::function<bool(int)> raisesFamily;
  std::function<bool(int)> raisesLeaf;
  const char* text;
};

TEST(CheckErrorCode, EachFamilyRaisesItsLeafWithTheTableText) {
  const FamilyCase cases[] = {
      {ecBadArgument, RaisesAs<EGeneral>, RaisesAs<EBadArgument>, "Bad argument passed to function"},
      {ecNoPortSelected, RaisesAs<EOpenComm>, RaisesAs<ENoPortSelected>,
       "The ComNumber property of the TQkComPort has not been set"},
      {ecAlreadyOpen, RaisesAs<EOpenComm>, RaisesAs<EAlreadyOpen>, "ie_Open - device already open"},
      {ecPutBlockFail, RaisesAs<ESerialIO>, RaisesAs<EPutBlockFail>, "Failed to put entire block"},
      {ecModemNotResponding, RaisesAs<EModem>, RaisesAs<EModemNotResponding>, "Modem is not responding"},
      {ecTriggerTooLong, RaisesAs<ETrigger>, RaisesAs<ETriggerTooLong>, "Data trigger too long"},
      {ecTimeout, RaisesAs<EProtocol>, RaisesAs<EProtocol>, "Fatal time out"},
      {ecRecordNotFound, RaisesAs<EINI>, RaisesAs<ERecordNotFound>, "Record not found in database"},
      {ecNoFieldsDefined, RaisesAs<EGeneral>, RaisesAs<EInternal>, "No fields defined in database"},
      {ecFaxTrainError, RaisesAs<EFax>, RaisesAs<EFaxTrainError>, "Modems failed to train"},
      {-13815, RaisesAs<ETapi>, RaisesAs<ETapiInUse>, "Resource in use"},
      {-13942, RaisesAs<ETapi>, RaisesAs<ETapiTranslateFail>, "Unable to translate address"},
  };
  // Each code is raised three times, twice by the family and leaf checks and once here to read the
  // exception, so CheckErrorCode must raise afresh on every call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(c.raisesFamily(c.code));
    EXPECT_TRUE(c.raisesLeaf(c.code));
    try {
      CheckErrorCode(nullptr, c.code);
      ADD_FAILURE() << "no exception";
    } catch (const EQkException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Codes with no class of their own still raise, as a plain EQkException with the generic text.
TEST(CheckErrorCode, CodeWithoutClassKeepsItsValue) {
  for (int code : {-1, ecBadHandle, ecNotSupported, ecNoMoreTriggers, ecUnrecoverableEvent,
                   ecMustHaveIdString, -4201, -13501, -30000}) {
    SCOPED_TRACE(code);
    try {
      CheckErrorCode(nullptr, code);
      ADD_FAILURE() << "no exception";
    } catch (const EQkException& e) {
      EXPECT_STREQ(e.what(), "Qk exception");
      EXPECT_EQ(e.ErrorCode(), code);  // never 0, which would read as success
      // The generic exception is not a member of any family, not even EGeneral.
      EXPECT_FALSE(RaisesAs<EGeneral>(code));
    }
  }
}

// File and memory codes raise runtime classes instead; InOutResult is the code's magnitude, so
// -162 gives 162.
TEST(CheckErrorCode, RuntimeErrorsForFileAndMemoryCodes) {
  try {
    CheckErrorCode(nullptr, ecFileNotFound);
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "File not found");
    EXPECT_EQ(e.InOutResult(), 2);
  }
  try {
    CheckErrorCode(nullptr, -162);
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "General failure");
    EXPECT_EQ(e.InOutResult(), 162);
  }
  EXPECT_THROW(CheckErrorCode(nullptr, ecOutOfMemory), std::bad_alloc);
}

// Zero and positive values come back unchanged; a loading component suppresses the raise and gets
// the error code back.
TEST(CheckErrorCode, PassesResultsAndStaysSilentWhileLoading) {
  EXPECT_EQ(CheckErrorCode(nullptr, 0), 0);
  EXPECT_EQ(CheckErrorCode(nullptr, 4711), 4711);
  TQkBaseComponent component;
  component.SetLoading(true);
  EXPECT_EQ(CheckErrorCode(&component, ecBadId), ecBadId);
  component.SetLoading(false);
  EXPECT_THROW(CheckErrorCode(&component, ecBadId), EBadId);
}

// ErrorText looks up the code's magnitude (2001 and -2001 read alike), falls back to
// strerrordesc_np when the table has no text, and gives an empty string past both.
TEST(ErrorText, TableThenSystemThenNothing) {
  EXPECT_EQ(ErrorText(ecBadId), "ie_BadId - Specified comport doesn't exist");
  EXPECT_EQ(ErrorText(2001), ErrorText(-2001));
  EXPECT_EQ(ErrorText(0), "OK");
  // 1 has no table text: the operating system's text for 1.
  EXPECT_EQ(ErrorText(-1), strerrordesc_np(1));
  EXPECT_EQ(ErrorText(-12345), "");
  // The stored format is returned as it stands, with its placeholder not filled in.
  EXPECT_EQ(ErrorCodeText(-4306), "Connected at %d baud");
}

TEST(ErrorText, EveryTableRowReadsBackThroughTheLaidOutTable) {
  auto entries = ErrorStringEntries();
  // The count pins the table's size, so a row added or lost fails here before the read-back.
  EXPECT_EQ(entries.size(), 378u);
  for (const auto& entry : entries) {
    // Id 0 is skipped; every other row must read back through ErrorText of its negated Id.
    if (entry.Id == 0) continue;
    EXPECT_EQ(ErrorText(-entry.Id), entry.Text) << entry.Id;
  }
}

// The way back: a Qk exception keeps its code, EInOutError gives its negated result, bad_alloc
// gives ecOutOfMemory, a plain EQkException gives 0 and any foreign exception -9999.
TEST(ExceptionToErrorCode, RoundTripsEveryKind) {
  try {
    CheckErrorCode(nullptr, ecRecordNotFound);
  } catch (const std::exception& e) {
    EXPECT_EQ(ExceptionToErrorCode(e), ecRecordNotFound);
  }
  EXPECT_EQ(ExceptionToErrorCode(EInOutError("Disk is full", 101)), -101);
  EXPECT_EQ(ExceptionToErrorCode(std::bad_alloc()), ecOutOfMemory);
  EXPECT_EQ(ExceptionToErrorCode(EQkException("plain text")), 0);
  EXPECT_EQ(ExceptionToErrorCode(std::runtime_error("other")), -9999);
}

TEST(QkBaseComponent, VersionIsFixed) {
  TQkBaseComponent component;
  component.SetQkVersion("v9.99");
  // The setter is ignored: the version stays fixed whatever is assigned.
  EXPECT_EQ(component.QkVersion(), "v2.52");
}

}  // namespace
}  // namespace qp::comm
