// A serial port component destroyed before the fax and modem components
// set on it, in a common owner or in none: each of them lets go of the
// port (and of its dispatcher) and stays usable.  An idle component then
// answers as one without a port; a receive session running on the port
// ends without another call of its state procedure, and the fax takes a
// new port and receives there; an active modem is deactivated and works
// on a new port.  A port closed under a fax is let go of the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "comm/core/QkExceptions.h"
#include "comm/fax/QkFax.h"
#include "comm/modem/QkModem.h"
#include "comm/serial/ComPort.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/ScriptedModem.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::ScriptedModem;

// A receive component that counts the calls of its state procedure.
class CountingReceiveFax : public TQkReceiveFax {
 public:
  std::atomic<int> calls{0};

 protected:
  void StateProcedure(TQkBaseDispatcher& port, std::uint32_t message, std::uintptr_t trigger,
                      std::intptr_t data) override {
    ++calls;
    TQkReceiveFax::StateProcedure(port, message, trigger, data);
  }
};

enum class Kind { Receive, Send, Modem };

// The component under test behind one face.
class Subject {
 public:
  explicit Subject(Kind kind) : kind_(kind) {
    if (kind == Kind::Receive) {
      receive_ = std::make_unique<CountingReceiveFax>();
      receive_->SetFaxClass(TFaxClass::fcClass2);
    }
    if (kind == Kind::Send) send_ = std::make_unique<TQkSendFax>();
    if (kind == Kind::Modem) modem_ = std::make_unique<TQkModem>();
  }

  TQkBaseComponent& Component() const {
    if (receive_) return *receive_;
    if (send_) return *send_;
    return *modem_;
  }
  TQkCustomComPort* Port() const {
    if (receive_) return receive_->ComPort();
    if (send_) return send_->ComPort();
    return modem_->ComPort();
  }
  void SetPort(TQkCustomComPort* port) {
    if (receive_) receive_->SetComPort(port);
    if (send_) send_->SetComPort(port);
    if (modem_) modem_->SetComPort(port);
  }
  // A fax starts its session, a modem is activated.
  void Start() {
    if (receive_) receive_->StartReceive();
    if (send_) send_->StartSend();
    if (modem_) modem_->SetModemActive(true);
  }
  bool Busy() const {
    if (receive_) return receive_->SessionActive();
    if (send_) return send_->SessionActive();
    return modem_->ModemActive();
  }
  // What a component without a port answers when set to work.
  void ExpectNoPort() {
    if (kind_ == Kind::Modem) {
      EXPECT_THROW(Start(), EPortNotAssigned);
    } else {
      EXPECT_THROW(Start(), ENoPortSelected);
    }
    EXPECT_FALSE(Busy());
  }
  int Calls() const { return receive_ ? receive_->calls.load() : 0; }
  void Reset() {
    receive_.reset();
    send_.reset();
    modem_.reset();
  }

 private:
  Kind kind_;
  std::unique_ptr<CountingReceiveFax> receive_;
  std::unique_ptr<TQkSendFax> send_;
  std::unique_ptr<TQkModem> modem_;
};

struct LeavingCase {
  const char* name;
  Kind kind;
  bool inOwner;
};

std::string CaseName(const ::testing::TestParamInfo<LeavingCase>& info) {
  return info.param.name;
}

class PortLeavingTest : public ::testing::TestWithParam<LeavingCase> {
 protected:
  // A port on COM<number>, a pseudo-terminal whose far end answers every
  // command "OK", placed in the form when the case says so.
  std::unique_ptr<TQkComPort> MakePort(int number) {
    modems_.push_back(std::make_unique<ScriptedModem>(
        [](ScriptedModem&, const std::string&) { return false; }));
    fs::create_directories(root_.path() / "com");
    fs::create_symlink(modems_.back()->SlavePath(),
                       root_.path() / "com" / ("COM" + std::to_string(number)));
    auto port = std::make_unique<TQkComPort>();
    port->SetComNumber(static_cast<std::uint16_t>(number));
    port->SetPromptForPort(false);
    if (GetParam().inOwner) form_.InsertComponent(*port);
    return port;
  }

  void Place(Subject& subject, TQkComPort& port) {
    subject.SetPort(&port);
    if (GetParam().inOwner) form_.InsertComponent(subject.Component());
    ASSERT_EQ(subject.Port(), &port);
  }

  qp::test::TempMachineRoot root_;
  std::vector<std::unique_ptr<ScriptedModem>> modems_;
  TQkComponentOwner form_;
};

class IdlePortLeavingTest : public PortLeavingTest {};

TEST_P(IdlePortLeavingTest, ComponentForgetsThePortAndAnswersWithoutOne) {
  Subject subject(GetParam().kind);
  auto port = MakePort(6);
  Place(subject, *port);
  port.reset();
  EXPECT_EQ(subject.Port(), nullptr);
  subject.ExpectNoPort();
  subject.Reset();
}

void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, IdlePortLeavingTest,
    ::testing::Values(LeavingCase{"ReceiveNoOwner", Kind::Receive, false},
                      LeavingCase{"ReceiveInOwner", Kind::Receive, true},
                      LeavingCase{"SendNoOwner", Kind::Send, false},
                      LeavingCase{"SendInOwner", Kind::Send, true},
                      LeavingCase{"ModemNoOwner", Kind::Modem, false},
                      LeavingCase{"ModemInOwner", Kind::Modem, true}),
    CaseName);

class BusyPortLeavingTest : public PortLeavingTest {};

TEST_P(BusyPortLeavingTest, WorkOnThePortEndsAndGoesOnOnANewPort) {
  Subject subject(GetParam().kind);
  auto port = MakePort(6);
  Place(subject, *port);
  subject.Start();
  ASSERT_TRUE(subject.Busy());
  if (GetParam().kind == Kind::Receive) {
    // The status timer calls the state procedure while it waits for a call.
    ASSERT_TRUE(PumpUntil([&] { return subject.Calls() > 1; }, 30s));
  }

  port.reset();
  EXPECT_EQ(subject.Port(), nullptr);
  EXPECT_FALSE(subject.Busy());
  const int calls = subject.Calls();
  EXPECT_FALSE(PumpUntil([&] { return subject.Calls() != calls; }, 1500ms));
  subject.ExpectNoPort();

  auto second = MakePort(7);
  Place(subject, *second);
  subject.Start();
  EXPECT_TRUE(subject.Busy());
  if (GetParam().kind == Kind::Receive) {
    // The modem behind the new port is set up afresh.
    EXPECT_TRUE(modems_.back()->Saw("AT+FCLASS=2"));
    EXPECT_TRUE(PumpUntil([&] { return subject.Calls() > calls + 1; }, 30s));
  }
  subject.Reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyPortLeavingTest,
    ::testing::Values(LeavingCase{"ReceiveSessionNoOwner", Kind::Receive, false},
                      LeavingCase{"ReceiveSessionInOwner", Kind::Receive, true},
                      LeavingCase{"ActiveModemNoOwner", Kind::Modem, false},
                      LeavingCase{"ActiveModemInOwner", Kind::Modem, true}),
    CaseName);

// A port closed under a receive component, while its session runs or
// after it ended: the engine lets go of the dispatcher that the close
// discards, so neither the next session on the reopened port nor the
// component's end reaches the old one.
struct ClosingCase {
  const char* name;
  bool endedFirst;  // the session is cancelled before the close
  bool reopen;      // a new session on the reopened port
};

class PortClosingTest : public ::testing::TestWithParam<ClosingCase> {
 protected:
  qp::test::TempMachineRoot root_;
};

TEST_P(PortClosingTest, SessionLetsGoOfTheClosedPort) {
  const ClosingCase& c = GetParam();
  ScriptedModem modem([](ScriptedModem&, const std::string&) { return false; });
  fs::create_directories(root_.path() / "com");
  fs::create_symlink(modem.SlavePath(), root_.path() / "com" / "COM6");
  TQkComPort port;
  port.SetComNumber(6);
  port.SetPromptForPort(false);
  auto fax = std::make_unique<CountingReceiveFax>();
  fax->SetFaxClass(TFaxClass::fcClass2);
  fax->SetComPort(&port);
  fax->StartReceive();
  ASSERT_TRUE(PumpUntil([&] { return fax->calls > 1; }, 30s));
  if (c.endedFirst) {
    fax->CancelReceive();
    ASSERT_TRUE(PumpUntil([&] { return !fax->SessionActive(); }, 30s));
  }

  port.SetOpen(false);
  EXPECT_FALSE(fax->SessionActive());
  EXPECT_EQ(fax->ComPort(), &port);
  const int calls = fax->calls;
  EXPECT_FALSE(PumpUntil([&] { return fax->calls != calls; }, 1500ms));

  if (c.reopen) {
    port.SetOpen(true);
    fax->StartReceive();
    EXPECT_TRUE(fax->SessionActive());
    EXPECT_TRUE(PumpUntil([&] { return fax->calls > calls + 1; }, 30s));
  }
  fax.reset();
}

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PortClosingTest,
    ::testing::Values(ClosingCase{"WhileRunningThenGone", false, false},
                      ClosingCase{"AfterTheEndThenGone", true, false},
                      ClosingCase{"WhileRunningThenReopened", false, true},
                      ClosingCase{"AfterTheEndThenReopened", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortClosingTest, MovingToAnotherPortEndsTheSessionOnTheFirst) {
  ScriptedModem first([](ScriptedModem&, const std::string&) { return false; });
  ScriptedModem second([](ScriptedModem&, const std::string&) { return false; });
  fs::create_directories(root_.path() / "com");
  fs::create_symlink(first.SlavePath(), root_.path() / "com" / "COM6");
  fs::create_symlink(second.SlavePath(), root_.path() / "com" / "COM7");
  auto portA = std::make_unique<TQkComPort>();
  portA->SetComNumber(6);
  portA->SetPromptForPort(false);
  TQkComPort portB;
  portB.SetComNumber(7);
  portB.SetPromptForPort(false);
  CountingReceiveFax fax;
  fax.SetFaxClass(TFaxClass::fcClass2);
  fax.SetComPort(portA.get());
  fax.StartReceive();
  ASSERT_TRUE(PumpUntil([&] { return fax.calls > 1; }, 30s));

  fax.SetComPort(&portB);
  EXPECT_FALSE(fax.SessionActive());
  portA.reset();
  const int calls = fax.calls;
  EXPECT_FALSE(PumpUntil([&] { return fax.calls != calls; }, 1500ms));
  fax.StartReceive();
  EXPECT_TRUE(fax.SessionActive());
  EXPECT_TRUE(second.Saw("AT+FCLASS=2"));
  EXPECT_TRUE(PumpUntil([&] { return fax.calls > calls + 1; }, 30s));
}

}  // namespace
}  // namespace qp::comm
