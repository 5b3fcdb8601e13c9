// The fax components' status display and history log: the display form's
// properties, the history lines of every log code for both kinds of
// component, the order of display, log, event and fax file at each
// notification (driven through the component's real notification window),
// links that never outlive either side, and the port, display and log a
// fax component finds among its owner's components.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "comm/core/ErrorCodes.h"
#include "comm/core/HistoryFile.h"
#include "comm/fax/QkFax.h"
#include "comm/fax/QkFaxLog.h"
#include "comm/fax/QkFaxStatus.h"
#include "comm/serial/ComPort.h"
#include "platform/MachineRoot.h"
#include "platform/WindowMessages.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

namespace fs = std::filesystem;

// The display form is a widget: it needs an application (offscreen here),
// made once and never destroyed, since Qt's globals go before static
// objects at exit.
void ensureApplication() {
  // QApplication keeps references to argc and argv, so both are static and outlive it; the
  // writable name array supplies argv[0].
  static int argc = 1;
  static char name[] = "fax_status_test";
  static char* argv[] = {name, nullptr};
  // SetUp calls this before every test, so the check keeps a second application from being built.
  if (!QApplication::instance()) new QApplication(argc, argv);
}

// Binary mode keeps the "\r\n" endings the expected texts spell out; a file that cannot be opened
// yields an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stamps of history lines (today's short date, a blank, hh:mm:ss)
// made "<dt>".
std::string withoutStamps(const std::string& text) {
  // Every character from this set is prefixed with a backslash ($& is the whole match), so a
  // separator such as '.' in the date text matches only itself.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  const std::string day = std::regex_replace(ShortDateText(), special, R"(\$&)");
  // A stamp is the escaped date, one blank and two digits for each of hours, minutes and seconds;
  // "started at <date> 09:15:02\r\n" becomes "started at <dt>\r\n". Stamps of another day are left
  // as they are.
  return std::regex_replace(text, std::regex(day + " [0-9]{2}:[0-9]{2}:[0-9]{2}"), "<dt>");
}

// A concrete display that records what it is asked, in an order shared
// with the test's event handlers.
class RecordingDisplay : public TQkAbstractFaxStatus {
 public:
  // With no order vector only updates is recorded. The form is opened in this constructor because
  // a virtual call made here reaches this class's CreateDisplayForm; the display test checks the
  // form is the one named "recordingForm".
  explicit RecordingDisplay(std::vector<std::string>* order = nullptr) : order_(order) {
    OpenDisplayForm();
  }
  // Inside this destructor, virtual calls still reach this class's DestroyDisplayForm, so the
  // count stays visible to it.
  ~RecordingDisplay() override { CloseDisplayForm(); }

  // The "display" entry lets the status test check that the display is updated before the event
  // handler runs.
  void UpdateDisplay(bool first, bool last) override {
    updates.emplace_back(first, last);
    if (order_) order_->push_back("display");
  }

  std::vector<std::pair<bool, bool>> updates;
  // The number of DestroyDisplayForm calls; SecondFormDisplay expects one after its constructor
  // replaced this class's form.
  int formsDestroyed = 0;

 protected:
  // A form laid out its own way: placed where it stands, flat, titled.
  std::unique_ptr<TQkFaxStatusForm> CreateDisplayForm() override {
    auto form = std::make_unique<TQkFaxStatusForm>();
    form->setObjectName("recordingForm");
    // This title does not survive: the test expects "Fax Status" from both the display and the
    // form, so the display's caption overrides the form's.
    form->setWindowTitle("Made by the display");
    // Both values differ from what the display would otherwise show, so reading them back from the
    // display proves it takes them from its form.
    form->SetPosition(TPosition::poDesigned);
    form->SetCtl3D(false);
    form->resize(240, 120);
    return form;
  }
  // Only counts; the tests still expect the form to be gone once the display is.
  void DestroyDisplayForm() override { ++formsDestroyed; }

 private:
  std::vector<std::string>* order_;
};

// A display derived from a concrete one that brings a form of its own.
class SecondFormDisplay : public RecordingDisplay {
 public:
  // Runs after RecordingDisplay's constructor has opened a form, so opening again with this
  // class's override replaces that form, and RecordingDisplay's DestroyDisplayForm counts one.
  SecondFormDisplay() { OpenDisplayForm(); }
  // Runs before RecordingDisplay's destructor, which calls CloseDisplayForm once more.
  ~SecondFormDisplay() override { CloseDisplayForm(); }

 protected:
  std::unique_ptr<TQkFaxStatusForm> CreateDisplayForm() override {
    auto form = std::make_unique<TQkFaxStatusForm>();
    form->setObjectName("secondForm");
    return form;
  }
};

// A history log that notes in the shared order when it was asked.
class OrderedLog : public TQkFaxLog {
 public:
  // The order vector must not be null: UpdateLog writes to it unconditionally.
  explicit OrderedLog(std::vector<std::string>* order) : order_(order) {}
  void UpdateLog(std::int32_t code) override {
    // The base writes the history first, so by the time "log" is noted the line is in the file;
    // the order test's handler relies on this when it finds a non-empty history.
    TQkFaxLog::UpdateLog(code);
    order_->push_back("log");
  }

 private:
  std::vector<std::string>* order_;
};

// Components whose session values a test can set as an engine would.
struct ReceiveUnderTest : TQkReceiveFax {
  using TQkCustomReceiveFax::Engine;
};
// The using-declarations give Engine public access in these structs, so setSession can reach the
// engine's values.
struct SendUnderTest : TQkSendFax {
  using TQkCustomSendFax::Engine;
};

template <class Fax>
void setSession(Fax& fax, const std::string& remoteId, std::int32_t lastError, std::int32_t hangup) {
  // These are the values the history lines read. A remote id is cut to 20 characters: "+49 89 1234
  // 567 8901TAIL" is logged as "+49 89 1234 567 8901".
  fax.Engine().Fax->RemoteStationId = remoteId;
  fax.Engine().Fax->LastError = lastError;
  fax.Engine().Modem->HangupCode = hangup;
}

// SendMessage delivers to the component's window on this thread and returns the handler's result,
// so the effects are in place when it returns; lParam is always 0.
platform::LRESULT notify(TQkCustomAbstractFax& fax, platform::UINT message, platform::WPARAM arg) {
  return platform::SendMessage(fax.Window(), message, arg, 0);
}

class FaxStatusLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  // The default history name is "QKFAX.HIS", resolved in the windows directory of the test's
  // machine root.
  fs::path history() const { return platform::windowsDirectory() / "QKFAX.HIS"; }

  // Each test gets a fresh machine root, so its windows directory starts empty; the history-name
  // test relies on that.
  qp::test::TempMachineRoot root;
};

// --- the status display -----------------------------------------------------------------

TEST_F(FaxStatusLogTest, DisplayReadsItsFormBackAndForwardsEveryProperty) {
  RecordingDisplay display;
  TQkFaxStatusForm* form = display.DisplayForm();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->objectName(), "recordingForm");  // the concrete class's form
  EXPECT_EQ(display.Position(), TPosition::poDesigned);
  EXPECT_FALSE(display.Ctl3D());
  // A new display starts hidden, with the caption "Fax Status" whatever title its form was made
  // with.
  EXPECT_FALSE(display.Visible());
  EXPECT_EQ(display.Caption(), "Fax Status");
  EXPECT_EQ(form->windowTitle(), "Fax Status");

  display.SetCaption("Receiving");
  EXPECT_EQ(form->windowTitle(), "Receiving");
  display.SetCtl3D(true);
  EXPECT_TRUE(form->Ctl3D());
  // Ctl3D on gives the form a raised frame; off gives a plain one.
  EXPECT_EQ(form->frameShadow(), QFrame::Raised);
  display.SetCtl3D(false);
  EXPECT_EQ(form->frameShadow(), QFrame::Plain);

  // The form is moved before it is shown: with poDesigned, showing it must keep (3, 5).
  form->move(3, 5);
  display.SetVisible(true);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->pos(), QPoint(3, 5));  // placed as designed
  display.SetPosition(TPosition::poScreenCenter);
  EXPECT_EQ(form->Position(), TPosition::poScreenCenter);
  QPoint centre = form->screen()->availableGeometry().center();
  // A tolerance of 2 allows one pixel of rounding on each axis when an odd size is halved.
  EXPECT_LE((form->frameGeometry().center() - centre).manhattanLength(), 2);
  display.SetVisible(false);
  EXPECT_FALSE(form->isVisible());
}

TEST_F(FaxStatusLogTest, DisplayFormGoesWithTheDisplayThroughTheConcreteClass) {
  QPointer<TQkFaxStatusForm> first;
  QPointer<TQkFaxStatusForm> second;
  {
    SecondFormDisplay display;
    second = display.DisplayForm();
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(second->objectName(), "secondForm");
    // Opening twice destroyed the first form once, yet the caption stays the display's default.
    EXPECT_EQ(display.formsDestroyed, 1);  // the base class's form, replaced
    EXPECT_EQ(display.Caption(), "Fax Status");
  }
  // QPointer turns null when the form is deleted, so this proves the form went with the display.
  EXPECT_TRUE(second.isNull());
  auto display = std::make_unique<RecordingDisplay>();
  first = display->DisplayForm();
  display.reset();
  EXPECT_TRUE(first.isNull());
}

TEST_F(FaxStatusLogTest, StatusArgumentGivesTheFlagsAndTheDisplayComesFirst) {
  struct Case {
    platform::WPARAM argument;
    bool first, last;
  };
  // Bit 0 of the argument is "first" and bit 1 is "last": 2 gives (false, true) and 3 gives (true,
  // true).
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
  std::vector<std::string> order;
  RecordingDisplay display(&order);
  TQkReceiveFax fax;
  fax.SetStatusDisplay(&display);
  std::vector<std::pair<bool, bool>> seen;
  fax.OnFaxStatus = [&](TQkCustomAbstractFax&, bool first, bool last) {
    seen.emplace_back(first, last);
    order.push_back("event");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    order.clear();
    display.updates.clear();
    seen.clear();
    // Each notification is handled synchronously and returns 0.
    EXPECT_EQ(notify(fax, kFaxStatusMsg, c.argument), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"display", "event"}));
    EXPECT_EQ(display.updates, (std::vector<std::pair<bool, bool>>{{c.first, c.last}}));
    // The handler receives exactly the flags the display got.
    EXPECT_EQ(seen, display.updates);
  }
}

// --- the history log --------------------------------------------------------------------

TEST_F(FaxStatusLogTest, ReceiveEntriesOfEveryCode) {
  struct Case {
    std::int32_t code;
    std::string lines;
  };
  // A receive component logs only receive codes. Finishing lines end with an empty line that
  // separates sessions, and a failure adds the text for LastError in parentheses; the hangup code
  // is not written.
  const Case cases[] = {
      {lfaxNone, ""},
      {lfaxTransmitStart, ""},
      {lfaxTransmitOk, ""},
      {lfaxTransmitFail, ""},
      {lfaxReceiveStart, "Receive FAX0007.QKF from +49 89 1234 567 8901 started at <dt>\r\n"},
      {lfaxReceiveOk, "Receive finished OK at <dt>\r\n\r\n"},
      {lfaxReceiveSkip, "Receive skipped at <dt>\r\n\r\n"},
      {lfaxReceiveFail,
       "Receive failed at <dt>\r\n  (Failed to connect to remote fax)\r\n\r\n"},
  };
  ReceiveUnderTest fax;
  TQkFaxLog log;
  fax.SetFaxLog(&log);
  setSession(fax, "+49 89 1234 567 8901TAIL", ecFaxNoCarrier, 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Removing the file leaves only this case's lines; for codes that write nothing, the expected
    // empty text holds whether or not a file is made.
    fs::remove(history());
    fax.SetFaxFile("FAX0007.QKF");
    log.UpdateLog(c.code);
    EXPECT_EQ(withoutStamps(readFile(history())), c.lines);
  }
}

TEST_F(FaxStatusLogTest, TransmitEntriesOfEveryCode) {
  struct Case {
    std::int32_t code;
    std::vector<std::string> files;
    std::string lines;
  };
  // Transmit start writes one line per queued file, so an empty list writes nothing. OK and fail
  // lines carry the cut remote id or the error text, followed by the hangup code. Receive codes
  // and the unknown code 8 write nothing.
  const Case cases[] = {
      {lfaxTransmitStart,
       {"a.qkf", "b.qkf"},
       "Transmit a.qkf to 5551234 started at <dt>\r\n"
       "Transmit b.qkf to 5551234 started at <dt>\r\n"},
      {lfaxTransmitStart, {}, ""},
      {lfaxTransmitOk, {"a.qkf"}, "Transmit to REMOTE STATION 12345 finished OK at <dt> 65535\r\n\r\n"},
      {lfaxTransmitFail,
       {"a.qkf"},
       "Transmit failed at <dt>\r\n  (Called fax number was busy) 65535\r\n\r\n"},
      {lfaxReceiveStart, {"a.qkf"}, ""},
      {lfaxReceiveOk, {"a.qkf"}, ""},
      {lfaxReceiveSkip, {"a.qkf"}, ""},
      {lfaxReceiveFail, {"a.qkf"}, ""},
      {8, {"a.qkf"}, ""},
  };
  SendUnderTest fax;
  TQkFaxLog log;
  // Linking from the log's side works the same as fax.SetFaxLog, as the link tests show.
  log.SetFax(&fax);
  fax.SetPhoneNumber("5551234");
  // A hangup code of -1 is written as 65535, a 16-bit unsigned value.
  setSession(fax, "REMOTE STATION 12345678", ecFaxBusy, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove(history());
    // FaxFileList returns a reference, so the list can be set directly.
    fax.FaxFileList() = c.files;
    log.UpdateLog(c.code);
    EXPECT_EQ(withoutStamps(readFile(history())), c.lines);
  }
}

TEST_F(FaxStatusLogTest, EntriesAppendAndCarryTheDateAndTimeOfWriting) {
  ReceiveUnderTest fax;
  TQkFaxLog log;
  log.SetFax(&fax);
  std::string day = ShortDateText();
  log.UpdateLog(lfaxReceiveStart);
  log.UpdateLog(lfaxReceiveOk);
  std::string text = readFile(history());
  // Entries are appended to one file. An empty file name and remote id leave the double blanks in
  // "Receive  from  started".
  EXPECT_EQ(withoutStamps(text),
            "Receive  from  started at <dt>\r\nReceive finished OK at <dt>\r\n\r\n");
  // The date is checked only when it did not change during the test, so a run across midnight does
  // not fail.
  if (day == ShortDateText()) { EXPECT_NE(text.find("at " + day + " "), std::string::npos); }
}

TEST_F(FaxStatusLogTest, HistoryNameDecidesWhereOrWhetherToWrite) {
  qp::test::TempDir dir;
  ReceiveUnderTest fax;
  TQkFaxLog log;
  log.SetFax(&fax);
  EXPECT_EQ(log.FaxHistoryName(), "QKFAX.HIS");
  // An empty name writes nothing at all: the windows directory stays empty.
  log.SetFaxHistoryName("");
  log.UpdateLog(lfaxReceiveOk);
  EXPECT_TRUE(fs::is_empty(platform::windowsDirectory()));
  log.SetFaxHistoryName("incoming.his");
  log.UpdateLog(lfaxReceiveOk);
  EXPECT_TRUE(fs::exists(platform::windowsDirectory() / "incoming.his"));
  // An absolute name is used as given; a relative one goes under the windows directory.
  log.SetFaxHistoryName((dir.path() / "abs.his").string());
  log.UpdateLog(lfaxReceiveOk);
  EXPECT_EQ(withoutStamps(readFile(dir.path() / "abs.his")), "Receive finished OK at <dt>\r\n\r\n");
}

TEST_F(FaxStatusLogTest, UnwritableHistoryIsLoggedAndTheNotificationGoesOn) {
  // Turns on logging to a file for the fax log, so the failure shows up in today's log file.
  RegWriteInteger(kLogFAX, std::string(kLogFAX) + " Log to file", 1);
  qp::test::TempDir dir;
  TQkReceiveFax fax;
  TQkFaxLog log;
  fax.SetFaxLog(&log);
  // The parent directory does not exist, and the write must not create it.
  log.SetFaxHistoryName((dir.path() / "missing" / "QKFAX.HIS").string());
  std::vector<std::int32_t> codes;
  fax.OnFaxLog = [&](TQkCustomAbstractFax&, std::int32_t code) { codes.push_back(code); };
  fax.SetFaxFile("in.qkf");
  notify(fax, kFaxLogMsg, lfaxReceiveOk);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(codes, std::vector<std::int32_t>{lfaxReceiveOk});
  // The failed write does not stop the notification: the handler runs and a finished receive still
  // empties the fax file.
  EXPECT_EQ(fax.GetFaxFile(), "");
  std::string faxLog = readFile(LogFilePath(kLogFAX, std::chrono::system_clock::now()));
  EXPECT_NE(faxLog.find("Cannot write the history file " + (dir.path() / "missing").string()),
            std::string::npos)
      << faxLog;
}

TEST_F(FaxStatusLogTest, LogThenHandlerWithTheFileThenTheFileEmptied) {
  struct Case {
    std::int32_t code;
    bool fileKept;
  };
  const Case cases[] = {{lfaxReceiveStart, true},
                        {lfaxReceiveOk, false},
                        {lfaxReceiveSkip, false},
                        {lfaxReceiveFail, false}};
  std::vector<std::string> order;
  TQkReceiveFax fax;
  OrderedLog log(&order);
  fax.SetFaxLog(&log);
  std::string fileInHandler, historyInHandler;
  fax.OnFaxLog = [&](TQkCustomAbstractFax& f, std::int32_t) {
    order.push_back("event");
    fileInHandler = f.GetFaxFile();
    // The handler runs after the history has been written and before the file is emptied.
    historyInHandler = readFile(history());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    order.clear();
    fs::remove(history());
    fax.SetFaxFile("FAX0001.QKF");
    // The code travels as the message's WPARAM, an unsigned value.
    EXPECT_EQ(notify(fax, kFaxLogMsg, static_cast<platform::WPARAM>(c.code)), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"log", "event"}));
    EXPECT_EQ(fileInHandler, "FAX0001.QKF");
    EXPECT_FALSE(historyInHandler.empty());
    EXPECT_EQ(fax.GetFaxFile(), c.fileKept ? "FAX0001.QKF" : "");
  }
}

// --- links ---------------------------------------------------------------------------------

// The two kinds of part a fax component links with, behind one face.
struct DisplayPeer {
  using Peer = RecordingDisplay;
  // Each peer struct gives the typed tests one set of calls, so the same link tests run for
  // displays and for logs.
  static std::unique_ptr<Peer> Make() { return std::make_unique<Peer>(); }
  static TQkCustomAbstractFax* FaxOf(const Peer& part) { return part.Fax(); }
  static void SetFaxOf(Peer& part, TQkCustomAbstractFax* fax) { part.SetFax(fax); }
  static TQkBaseComponent* PeerOf(const TQkCustomAbstractFax& fax) { return fax.StatusDisplay(); }
  static void SetPeerOf(TQkCustomAbstractFax& fax, Peer* part) { fax.SetStatusDisplay(part); }
  // Argument 1 marks the first status update.
  static void Drive(TQkCustomAbstractFax& fax) { notify(fax, kFaxStatusMsg, 1); }
};

struct LogPeer {
  using Peer = TQkFaxLog;
  static std::unique_ptr<Peer> Make() { return std::make_unique<Peer>(); }
  static TQkCustomAbstractFax* FaxOf(const Peer& part) { return part.Fax(); }
  static void SetFaxOf(Peer& part, TQkCustomAbstractFax* fax) { part.SetFax(fax); }
  static TQkBaseComponent* PeerOf(const TQkCustomAbstractFax& fax) { return fax.FaxLog(); }
  static void SetPeerOf(TQkCustomAbstractFax& fax, Peer* part) { fax.SetFaxLog(part); }
  static void Drive(TQkCustomAbstractFax& fax) { notify(fax, kFaxLogMsg, lfaxReceiveOk); }
};

template <class Kind>
class FaxLinkTest : public FaxStatusLogTest {};
using PeerKinds = ::testing::Types<DisplayPeer, LogPeer>;
// Every FaxLinkTest runs once with each of the two peer kinds.
TYPED_TEST_SUITE(FaxLinkTest, PeerKinds);

TYPED_TEST(FaxLinkTest, LinksBothWaysAndMovesAsAWhole) {
  using K = TypeParam;
  TQkReceiveFax fax;
  TQkSendFax other;
  auto part = K::Make();
  auto second = K::Make();
  K::SetPeerOf(fax, part.get());
  EXPECT_EQ(K::FaxOf(*part), &fax);
  // The part moves to the other component: the first one lets go.
  K::SetFaxOf(*part, &other);
  EXPECT_EQ(K::PeerOf(fax), nullptr);
  EXPECT_EQ(K::PeerOf(other), part.get());
  // Another part replaces it: the replaced one is free.
  K::SetPeerOf(other, second.get());
  // The replaced part no longer points at any fax.
  EXPECT_EQ(K::FaxOf(*part), nullptr);
  EXPECT_EQ(K::FaxOf(*second), &other);
  // Clearing from either side clears both.
  K::SetFaxOf(*second, nullptr);
  EXPECT_EQ(K::PeerOf(other), nullptr);
  EXPECT_EQ(K::FaxOf(*second), nullptr);
}

TYPED_TEST(FaxLinkTest, ALinkedPeerThatGoesUnlinksItsFax) {
  using K = TypeParam;
  TQkReceiveFax fax;
  auto part = K::Make();
  K::SetPeerOf(fax, part.get());
  // Destroying the part must reset the fax's pointer before anything uses it.
  part.reset();
  EXPECT_EQ(K::PeerOf(fax), nullptr);
  K::Drive(fax);  // reaches no freed part
}

TYPED_TEST(FaxLinkTest, AFaxThatGoesUnlinksItsPeer) {
  using K = TypeParam;
  auto part = K::Make();
  {
    TQkSendFax fax;
    K::SetFaxOf(*part, &fax);
    EXPECT_EQ(K::PeerOf(fax), part.get());
  }
  // The fax's destruction cleared the part's link, so relinking does not touch the old fax.
  EXPECT_EQ(K::FaxOf(*part), nullptr);
  TQkReceiveFax next;
  K::SetFaxOf(*part, &next);  // touches no freed component
  EXPECT_EQ(K::PeerOf(next), part.get());
}

// --- the owner's components ---------------------------------------------------------------

TEST_F(FaxStatusLogTest, JoiningAnOwnerTakesTheFirstPortAndFreeDisplayAndLog) {
  TQkComponentOwner form;
  TQkComPort port, secondPort;
  TQkComPort panel;  // a component that owns components of its own
  RecordingDisplay nestedDisplay, laterDisplay;
  TQkFaxLog takenLog, freeLog;
  TQkSendFax other;
  other.SetFaxLog(&takenLog);
  // takenLog comes first but is already linked to another fax, so the search skips it.
  form.InsertComponent(takenLog);
  form.InsertComponent(panel);
  // The display is found inside panel's own components, ahead of laterDisplay, which joins the
  // owner directly.
  panel.InsertComponent(nestedDisplay);
  form.InsertComponent(port);
  form.InsertComponent(freeLog);
  form.InsertComponent(secondPort);
  form.InsertComponent(laterDisplay);

  TQkReceiveFax fax;
  form.InsertComponent(fax);
  // panel is a port inserted before port, so it is the first one found.
  EXPECT_EQ(fax.ComPort(), &panel);  // the first port in the owner's order
  EXPECT_EQ(fax.StatusDisplay(), &nestedDisplay);
  EXPECT_EQ(nestedDisplay.Fax(), &fax);
  EXPECT_EQ(fax.FaxLog(), &freeLog);  // the first one belongs to another fax
  EXPECT_EQ(other.FaxLog(), &takenLog);
  // The port taken reads 8 data bits, 1 stop bit, no parity, 19200 baud, 8192-byte buffers, and
  // RTS with CTS required.
  EXPECT_EQ(panel.DataBits(), 8);
  EXPECT_EQ(panel.StopBits(), 1);
  EXPECT_EQ(panel.Parity(), TParity::pNone);
  EXPECT_EQ(panel.Baud(), 19200u);
  EXPECT_EQ(panel.InSize(), 8192);
  EXPECT_EQ(panel.OutSize(), 8192);
  EXPECT_EQ(panel.HWFlowOptions(), hwfUseRTS | hwfRequireCTS);
}

TEST_F(FaxStatusLogTest, LinksMadeBeforeJoiningAreKept) {
  TQkComponentOwner form;
  TQkComPort formPort, ownPort;
  TQkFaxLog formLog, ownLog;
  form.InsertComponent(formPort);
  form.InsertComponent(formLog);
  TQkReceiveFax fax;
  fax.SetComPort(&ownPort);
  fax.SetFaxLog(&ownLog);
  form.InsertComponent(fax);
  EXPECT_EQ(fax.ComPort(), &ownPort);
  EXPECT_EQ(fax.FaxLog(), &ownLog);
  // The owner holds no display, so the fax has none.
  EXPECT_EQ(fax.StatusDisplay(), nullptr);
}

TEST_F(FaxStatusLogTest, ComponentsThatJoinLaterAreTakenWhenNoneIsSet) {
  TQkComponentOwner form;
  TQkReceiveFax fax;
  TQkSendFax other;
  form.InsertComponent(fax);
  EXPECT_EQ(fax.ComPort(), nullptr);
  TQkComPort port, secondPort;
  TQkFaxLog taken, free, secondFree;
  other.SetFaxLog(&taken);
  struct Step {
    TQkBaseComponent* joining;
    TQkCustomComPort* port;
    TQkFaxLog* log;
  };
  // Each step shows what is linked after that component joins. The first port is taken and later
  // ports are ignored; the log linked to the other fax is skipped, the first free log is taken,
  // and a second free log is ignored.
  const Step steps[] = {{&port, &port, nullptr},
                        {&secondPort, &port, nullptr},
                        {&taken, &port, nullptr},
                        {&free, &port, &free},
                        {&secondFree, &port, &free}};
  for (const Step& step : steps) {
    form.InsertComponent(*step.joining);
    EXPECT_EQ(fax.ComPort(), step.port);
    EXPECT_EQ(fax.FaxLog(), step.log);
  }
  EXPECT_EQ(other.FaxLog(), &taken);
  RecordingDisplay display;
  form.InsertComponent(display);
  // A display joining later is taken and linked back to the fax.
  EXPECT_EQ(fax.StatusDisplay(), &display);
  EXPECT_EQ(display.Fax(), &fax);
}

TEST_F(FaxStatusLogTest, APortThatGoesIsUnset) {
  TQkComponentOwner form;
  TQkReceiveFax fax;
  auto port = std::make_unique<TQkComPort>();
  form.InsertComponent(*port);
  form.InsertComponent(fax);
  ASSERT_EQ(fax.ComPort(), port.get());
  port.reset();
  // Destroying the port clears the fax's pointer, so a port joining later is taken again.
  EXPECT_EQ(fax.ComPort(), nullptr);
  TQkComPort next;
  form.InsertComponent(next);
  EXPECT_EQ(fax.ComPort(), &next);
}

}  // namespace
}  // namespace qp::comm
