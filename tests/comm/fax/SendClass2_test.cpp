// The send component against scripted Class 2 and Class 2.0 modems: the
// "+F" dialogue of a call, a page the receiver reports bad sent again, the
// Class 2.0 page ends, and the page data as the modem gets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "comm/core/ErrorCodes.h"
#include "comm/fax/QkFax.h"
#include "comm/faxfile/BitOrder.h"
#include "comm/faxfile/FaxConverter.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/ComPort.h"
#include "platform/WindowMessages.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/ScriptedModem.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::ScriptedModem;

// The receiving side of a Class 2 or 2.0 call; statuses[i] is reported for
// the i-th page the modem gets.
class Class2Receiver {
 public:
  Class2Receiver(bool class20, std::vector<std::string> statuses)
      : class20_(class20), statuses_(std::move(statuses)) {}

  bool operator()(ScriptedModem& m, const std::string& line) {
    if (line.rfind("ATDT", 0) == 0) {
      m.Line(class20_ ? "+FCO" : "+FCON");
      m.Line(std::string(class20_ ? "+FIS" : "+FDIS") + ": 1,3,0,2,0,0,0,0");
      m.Line(std::string(class20_ ? "+FCI" : "+FCSI") + ": \"REMOTE 2\"");
      m.Line("OK");
      return true;
    }
    if (line == "AT+FDT") {
      m.Line(std::string(class20_ ? "+FCS" : "+FDCS") + ": 0,3,0,2,0,0,0,0");
      m.Line("CONNECT");
      m.ExpectData();
      if (!class20_) m.Raw("\x11");
      return true;
    }
    if (line.rfind("<DATA>", 0) == 0) {
      ends_ += line.substr(6);
      if (!class20_) {
        m.Line("OK");
        return true;
      }
      Report(m, line[6] == '.');
      return true;
    }
    if (line.rfind("AT+FET=", 0) == 0) {
      Report(m, line == "AT+FET=2");
      return true;
    }
    return false;
  }

  std::string ends_;

 private:
  void Report(ScriptedModem& m, bool last) {
    std::string status = page_ < statuses_.size() ? statuses_[page_] : "1";
    ++page_;
    m.Line(std::string(class20_ ? "+FPS" : "+FPTS") + ": " + status);
    if (last && status != "2") m.Line(std::string(class20_ ? "+FHS" : "+FHNG") + ": 0");
    m.Line("OK");
  }

  bool class20_;
  std::vector<std::string> statuses_;
  std::size_t page_ = 0;
};

class SendClass2Test : public qp::test::FaxComponentTest<TQkSendFax, ScriptedModem> {
 protected:
  void Start(ScriptedModem::Script script, TFaxClass faxClass, std::vector<int> images,
             const std::function<void(std::fstream&)>& damage = {}) {
    std::vector<FaxBitmap> pages;
    for (int n : images) pages.push_back(qp::test::TestPage(n, 60));
    FaxConverter converter;
    ASSERT_EQ(converter.WritePages(pages, qkf.string(), ""), 0);
    if (damage) {
      std::fstream file(qkf, std::ios::in | std::ios::out | std::ios::binary);
      damage(file);
    }
    modem = std::make_unique<ScriptedModem>(std::move(script));
    LinkPort(modem->SlavePath(), 6);
    PutOnPort("QUILLPOST 4");
    fax.SetFaxClass(faxClass);
    fax.SetPhoneNumber("5550000");
    fax.SetFaxFile(qkf.string());
    events.Attach(fax);
    fax.StartSend();
  }

  // The coded data of page n of the file, as the modem should get it.
  std::string PageData(int n, bool reversed) {
    QkfReader reader;
    QkfPageHeader header;
    std::string data;
    EXPECT_EQ(reader.Open(qkf.string()), 0);
    EXPECT_EQ(reader.PageData(n, header, data), 0);
    if (reversed) ReverseBitOrder(data);
    return data;
  }

  fs::path qkf = dir.path() / "out.qkf";
  std::unique_ptr<ScriptedModem>& modem = peer;
};

TEST_F(SendClass2Test, BadPageIsSentAgain) {
  Class2Receiver receiver(false, {"1", "2", "1"});
  Start(std::ref(receiver), TFaxClass::fcClass2, {1, 2});
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
  EXPECT_EQ(fax.RemoteID(), "REMOTE 2");
  auto pages = modem->Pages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], PageData(1, true));
  EXPECT_EQ(pages[1], PageData(2, true));
  EXPECT_EQ(pages[2], PageData(2, true));
  EXPECT_TRUE(modem->Saw("AT+FET=0"));
  EXPECT_TRUE(modem->Saw("AT+FET=2"));
  EXPECT_TRUE(modem->Saw("AT+FLID=\"QUILLPOST 4\""));
}

TEST_F(SendClass2Test, Class20EndsPagesWithDleCommaAndDleDot) {
  Class2Receiver receiver(true, {});
  Start(std::ref(receiver), TFaxClass::fcClass2_0, {1, 2, 3});
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_EQ(receiver.ends_, ",,.");
  auto pages = modem->Pages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2], PageData(3, false));
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
}

TEST_F(SendClass2Test, TooManyRefusalsEndWithTheSessionError) {
  Class2Receiver receiver(false, {"2", "2", "2"});
  fax.SetExitOnError(true);
  Start(std::ref(receiver), TFaxClass::fcClass2, {1});
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, ecFaxSessionError);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
  EXPECT_TRUE(modem->Saw("AT+FKS"));
  EXPECT_EQ(modem->Pages().size(), 3u);
}

// A modem that takes no rate above its own answers ERROR to capabilities
// asking more; they are sent again one rate lower, down to 9,600.
struct SendRateCase {
  const char* name;
  std::uint16_t desired;
  char modemBest;                   // highest rate character the modem takes
  std::vector<std::string> rates;  // rate characters of the capabilities sent
  std::int32_t finish;
};

void PrintTo(const SendRateCase& c, std::ostream* out) { *out << c.name; }

class SendRateTest : public SendClass2Test, public ::testing::WithParamInterface<SendRateCase> {};

TEST_P(SendRateTest, CapabilitiesARefusedRateAreAskedAgainLower) {
  const SendRateCase& c = GetParam();
  // The script outlives the test's body on the modem's thread: it owns
  // what it uses.
  auto receiver = std::make_shared<Class2Receiver>(false, std::vector<std::string>{});
  const std::string capabilities = "AT+FDCC=";
  fax.SetDesiredBPS(c.desired);
  Start(qp::test::RefusingRatesAbove(
            capabilities, c.modemBest,
            [receiver](ScriptedModem& m, const std::string& line) { return (*receiver)(m, line); }),
        TFaxClass::fcClass2, {1});
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, c.finish);
  const std::vector<std::string> sent = qp::test::CapabilityRates(modem->Commands(), capabilities);
  EXPECT_EQ(sent, c.rates);
  EXPECT_EQ(modem->Pages().size(), c.finish == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SendRateTest,
    ::testing::Values(SendRateCase{"ModemOf9600AskedFor14400", 14400, '3', {"5", "4", "3"}, 0},
                      SendRateCase{"ModemOf12000AskedFor14400", 14400, '4', {"5", "4"}, 0},
                      SendRateCase{"ModemOf9600AskedFor9600", 9600, '3', {"3"}, 0},
                      SendRateCase{"ModemRefusingEveryRate", 14400, '0' - 1, {"5", "4", "3"}, ecFaxBadModemResult}),
    [](const auto& info) { return std::string(info.param.name); });

// Page lengths in a file to send are checked against the file: a damaged
// one ends the call as a bad file instead of being believed when the page
// data is read.  The next page's header is read before a page is ended
// (its end tells whether more follow), so a damaged second page ends the
// call inside the first.
struct DamagedFileCase {
  const char* name;
  int page;                  // whose length is damaged
  std::uint32_t length;      // written over it
  std::size_t pagesEnded;
  bool dialled;
};

class SendDamagedFileTest : public SendClass2Test,
                            public ::testing::WithParamInterface<DamagedFileCase> {};

std::uint32_t ReadLe32(std::fstream& file, std::uint64_t at) {
  unsigned char raw[4] = {};
  file.seekg(static_cast<std::streamoff>(at));
  file.read(reinterpret_cast<char*>(raw), 4);
  return raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
}

TEST_P(SendDamagedFileTest, EndsTheCallAsABadFile) {
  const DamagedFileCase& c = GetParam();
  Class2Receiver receiver(false, {});
  Start(std::ref(receiver), TFaxClass::fcClass2, {1, 2}, [&c](std::fstream& file) {
    std::uint64_t offset = ReadLe32(file, 34);
    for (int p = 1; p < c.page; ++p) offset += kQkfPageHeaderSize + ReadLe32(file, offset);
    const unsigned char raw[4] = {static_cast<unsigned char>(c.length),
                                  static_cast<unsigned char>(c.length >> 8),
                                  static_cast<unsigned char>(c.length >> 16),
                                  static_cast<unsigned char>(c.length >> 24)};
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(raw), 4);
  });
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, ecFaxBadFormat);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
  EXPECT_EQ(modem->Pages().size(), c.pagesEnded);
  EXPECT_EQ(modem->Saw("ATDT5550000"), c.dialled);
}

void PrintTo(const DamagedFileCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Lengths, SendDamagedFileTest,
    ::testing::Values(DamagedFileCase{"FirstPageFarPastTheEnd", 1, 0xFFFFFFF0u, 0, false},
                      DamagedFileCase{"FirstPageJustPastTheEnd", 1, 1u << 20, 0, false},
                      DamagedFileCase{"SecondPageFarPastTheEnd", 2, 0xFFFFFFF0u, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp::comm
