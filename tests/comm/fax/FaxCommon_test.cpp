// The fax engine's common layer without a modem: frames, capability bits,
// class lists, Class 2 reports, response texts, header tags and file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comm/fax/FaxCapabilities.h"
#include "comm/fax/FaxModem.h"
#include "comm/fax/FaxNames.h"
#include "comm/fax/FaxRecords.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

// Builds a byte string from int values, one char per value, so the tests can write raw frame bytes
// such as 0xFF as numbers.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// The flag picks the control byte: 0x13 when true, 0x03 when false. An information byte 0x10 comes
// out doubled, so the closing 0x10 0x03 can only mean the end of the frame.
TEST(HdlcFrame, BuildDoublesDleAndEndsWithDleEtx) {
  EXPECT_EQ(BuildHdlcFrame(kFcfCfr, true, ""), Bytes({0xFF, 0x13, 0x84, 0x10, 0x03}));
  EXPECT_EQ(BuildHdlcFrame(kFcfTsi, false, Bytes({0x41, 0x10})),
            Bytes({0xFF, 0x03, 0x43, 0x41, 0x10, 0x10, 0x10, 0x03}));
}

// Everything before the 0xFF address is skipped. The doubled 0x10 is read back as one byte.
TEST(HdlcFrame, ParseUndoesDlePairsAndDropsLeadingBytes) {
  HdlcFrame f;
  // A stray CR LF before the frame, an information byte 0x10 doubled, the
  // two check bytes the modem adds, then DLE ETX.
  ASSERT_TRUE(ParseHdlcFrame(Bytes({0x0D, 0x0A, 0xFF, 0x13, 0x83, 0x00, 0x10, 0x10, 0x78, 0xAB,
                                    0xCD, 0x10, 0x03}),
                             f));
  EXPECT_EQ(f.Control, 0x13);
  EXPECT_TRUE(f.Final());
  EXPECT_EQ(f.Fcf, 0x83);
  // Only the DLE ETX is removed. The two check bytes 0xAB 0xCD stay at the end of Info.
  EXPECT_EQ(f.Info, Bytes({0x00, 0x10, 0x78, 0xAB, 0xCD}));
}

// Refused inputs: a bare DLE ETX, an address alone, an address and control with no FCF, and text
// with no 0xFF address. The size is printed to show which one passed.
TEST(HdlcFrame, TooShortFramesAreRefused) {
  HdlcFrame f;
  for (const std::string& raw :
       {Bytes({0x10, 0x03}), Bytes({0xFF, 0x10, 0x03}), Bytes({0xFF, 0x13, 0x10, 0x03}),
        Bytes({0x41, 0x42, 0x10, 0x03})})
    EXPECT_FALSE(ParseHdlcFrame(raw, f)) << raw.size();
}

// A capability frame of two information bytes is rejected, and the session's RateIndex keeps its
// earlier value of 4.
TEST(HdlcFrame, ShortDcsOrDisLeavesTheSessionAlone) {
  ModemFaxData m;
  m.RateIndex = 4;
  EXPECT_FALSE(DecodeCapabilityFrame(m, Bytes({0x00, 0x26}), true, false));
  EXPECT_EQ(m.RateIndex, 4);
}

// The id field is 20 bytes: "12345" becomes 15 spaces then "54321". A 25-character id is cut to
// 20.
TEST(StationId, CsiCarriesSpacesThenTheIdReversed) {
  EXPECT_EQ(StationIdInfo("12345"), std::string(15, ' ') + "54321");
  EXPECT_EQ(StationIdInfo(std::string(25, 'A')).size(), 20u);
  // What spandsp sends for "SPANDSP PEER": reversed, spaces after.
  EXPECT_EQ(StationIdOfInfo("REEP PSDNAPS        " + Bytes({0xE2, 0x23})), "SPANDSP PEER");
  AbstractFaxData fax;
  InitAbstractFaxData(fax, std::string(25, 'X'), nullptr, 0);
  // The local station id is also held to 20 characters when the session record is set up.
  EXPECT_EQ(fax.LocalStationId.size(), 20u);
}

// Rate bits 11-14 of T.30 (octet 2: 0x04 bit 11, 0x08 bit 12, 0x10 bit 13,
// 0x20 bit 14) for each rate index; DCS as spandsp writes them.
struct RateCase {
  // Rate index given to DisOrDcsInfo and expected back from decoding, 1 to 6.
  int index;
  // Expected second information byte of the DIS, masked with 0x3C.
  int disBits;
  // Expected second information byte of the DCS, masked with 0x3C. It differs from the DIS at
  // indexes 4 to 6.
  int dcsBits;
  // Modulation code string that the decoded DCS must map to.
  const char* modulation;
};

class RateBits : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateBits, DisAndDcsFollowT30) {
  const RateCase& c = GetParam();
  ModemFaxData m;
  m.RateIndex = c.index;
  // The second argument picks DIS (true) or DCS (false). For index 5 that gives 0x2C and 0x28.
  EXPECT_EQ(static_cast<unsigned char>(DisOrDcsInfo(m, true)[1]) & 0x3C, c.disBits);
  EXPECT_EQ(static_cast<unsigned char>(DisOrDcsInfo(m, false)[1]) & 0x3C, c.dcsBits);
  // Our own DCS decodes back to the same rate.
  ModemFaxData back;
  // Decoding the DCS into a fresh record must give back the same index, with V17Session as the
  // decoder leaves it.
  ASSERT_TRUE(DecodeCapabilityFrame(back, DisOrDcsInfo(m, false), true, false));
  EXPECT_EQ(back.RateIndex, c.index);
  EXPECT_EQ(ModulationOfIndex(back.RateIndex, back.V17Session), c.modulation);
}

// Listed by the rate the index stands for ("Rate96"), not by its bytes.
void PrintTo(const RateCase& c, std::ostream* out) { *out << "Rate" << c.modulation; }

// Each case is named through PrintTo, e.g. "Rate96", instead of its raw field values.
INSTANTIATE_TEST_SUITE_P(AllRates, RateBits,
                         ::testing::Values(RateCase{1, 0x00, 0x00, "24"},
                                           RateCase{2, 0x08, 0x08, "48"},
                                           RateCase{3, 0x0C, 0x0C, "72"},
                                           RateCase{4, 0x0C, 0x04, "96"},
                                           RateCase{5, 0x2C, 0x28, "121"},
                                           RateCase{6, 0x2C, 0x20, "145"}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Equal rate indexes can carry two modulations. 0x26 and 0x06 both give index 4, but the decoded
// V17Session flag makes ModulationOfIndex return "97" for the first and "96" for the second.
TEST(RateBitsV17, SpandspDcsForV17RatesSelectsTheV17Modulations) {
  struct {
    int b2;
    int index;
    const char* modulation;
  } cases[] = {{0x22, 6, "145"}, {0x2A, 5, "121"}, {0x26, 4, "97"}, {0x2E, 3, "73"},
               {0x06, 4, "96"},  {0x0E, 3, "72"},  {0x0A, 2, "48"}, {0x02, 1, "24"}};
  for (const auto& c : cases) {
    ModemFaxData m;
    ASSERT_TRUE(DecodeCapabilityFrame(m, Bytes({0x00, c.b2, 0x78}), true, false));
    EXPECT_EQ(m.RateIndex, c.index) << c.b2;
    EXPECT_EQ(ModulationOfIndex(m.RateIndex, m.V17Session), c.modulation) << c.b2;
  }
}

TEST(RemoteCapabilities, DesiredRateAndBothSidesDecide) {
  ModemFaxData m;
  // With every listed rate offered locally, the index starts at the top, 6.
  MarkLocalRates(m, "24,48,72,73,74,96,97,98,121,122,145,146");
  EXPECT_EQ(m.RateIndex, 6);
  m.DesiredBps = 12000;
  // A remote offering V.27 ter and V.29 only: 9,600 at most.
  ASSERT_TRUE(DecodeCapabilityFrame(m, Bytes({0x00, 0x4E, 0xF9, 0x00}), false, false));
  // The remote tops out at 9,600 even though 12,000 is wanted, so the index stops at 4. The lower
  // of the two limits wins.
  EXPECT_EQ(m.RateIndex, 4);
  EXPECT_TRUE(m.RemoteFine);
  EXPECT_TRUE(m.RemoteWide);
  EXPECT_EQ(ModulationOfIndex(m.RateIndex), "96");
  // V.17 on both sides and 14,400 wanted.
  m.DesiredBps = 14400;
  ASSERT_TRUE(DecodeCapabilityFrame(m, Bytes({0x00, 0x2E, 0x78}), false, false));
  EXPECT_EQ(m.RateIndex, 6);
  // Stepping down from index 6 sets NegotiatedBps to 12,000. At index 1 there is nothing lower, so
  // the call returns false.
  EXPECT_TRUE(NextLowerRate(m));
  EXPECT_EQ(m.NegotiatedBps, 12000);
  m.RateIndex = 1;
  EXPECT_FALSE(NextLowerRate(m));
}

TEST(RemoteCapabilities, V17PagesTrainShort) {
  ModemFaxData m;
  ASSERT_TRUE(DecodeCapabilityFrame(m, Bytes({0x00, 0x26, 0x78}), true, false));
  m.ModulationCode = ModulationOfIndex(m.RateIndex, m.V17Session);
  EXPECT_EQ(m.ModulationCode, "97");
  // The page modulation is the next code up for "97" and "145": "98" and "146". "96" is used
  // unchanged.
  EXPECT_EQ(PageModulation(m), "98");
  m.V17Session = false;
  m.RateIndex = 6;
  m.ModulationCode = "145";
  EXPECT_EQ(PageModulation(m), "146");
  m.RateIndex = 4;
  m.ModulationCode = "96";
  EXPECT_EQ(PageModulation(m), "96");
}

TEST(RemoteCapabilities, ScanTimeGivesTheMinimumBytesPerLine) {
  ModemFaxData m;
  m.FineResolution = false;
  // Scan code bits 0x00 (20 ms) at 9,600: 24 bytes a line.
  ASSERT_TRUE(DecodeCapabilityFrame(m, Bytes({0x00, 0x06, 0x08}), true, false));
  EXPECT_EQ(m.ScanTimeCode, 5);
  EXPECT_EQ(m.MinScanBytes, 24);
}

// The highest listed class wins, with or without parentheses. "1.0" does not go beyond Class 1,
// and a list with only "0" gives fcUnknown.
TEST(FaxClassList, ListedClassesChooseTheBest) {
  EXPECT_EQ(FaxClassFromList("0,1,2,2.0"), TFaxClass::fcClass2_0);
  EXPECT_EQ(FaxClassFromList("(0,1,2,2.0)"), TFaxClass::fcClass2_0);
  EXPECT_EQ(FaxClassFromList("0,1,2"), TFaxClass::fcClass2);
  EXPECT_EQ(FaxClassFromList("0,1,1.0"), TFaxClass::fcClass1);
  EXPECT_EQ(FaxClassFromList("0,1"), TFaxClass::fcClass1);
  EXPECT_EQ(FaxClassFromList("0"), TFaxClass::fcUnknown);
}

TEST(Class2, SessionReportSetsResolutionRateAndScanTime) {
  ModemFaxData m;
  // Fields by position: the first is fine resolution, the second the rate code (5 means 14,400),
  // the third wide page, and the eighth the scan code. Code 3 gives 10 × 14400 / 8000 = 18 bytes a
  // line.
  DecodeClass2Session(m, "1,5,0,2,0,0,0,3");
  EXPECT_TRUE(m.FineResolution);
  EXPECT_EQ(m.NegotiatedBps, 14400);
  EXPECT_FALSE(m.WidePage);
  EXPECT_EQ(m.ScanTimeCode, 3);
  EXPECT_EQ(m.MinScanBytes, 10 * 14400 / 8000);
  // A second report overwrites the record. Rate code 3 means 9,600, and the sixth field 1 turns on
  // error correction.
  DecodeClass2Session(m, "0,3,1,2,0,1,0,0");
  EXPECT_FALSE(m.FineResolution);
  EXPECT_EQ(m.NegotiatedBps, 9600);
  EXPECT_TRUE(m.WidePage);
  EXPECT_TRUE(m.ErrorCorrection);
}

TEST(Class2, CommandSetsAndRateCharacters) {
  ModemFaxData m;
  // The flag switches the whole command table. false gives the Class 2 strings, true the set with
  // +FLI, +FPS and FHS.
  SetClass2Commands(m, false);
  EXPECT_EQ(m.Class2[c2SelectClass], "AT+FCLASS=2");
  EXPECT_EQ(m.Class2[c2TransmitterIdTag], "+FTSI");
  EXPECT_EQ(m.Class2[c2HangupTag], "FHNG");
  SetClass2Commands(m, true);
  EXPECT_EQ(m.Class2[c2LocalId], "AT+FLI");
  EXPECT_EQ(m.Class2[c2PageStatusTag], "+FPS");
  EXPECT_EQ(m.Class2[c2HangupTag], "FHS");
  // These characters match the rate field of the session report, e.g. '5' for 14,400.
  EXPECT_EQ(BpsCodeChar(2400), '0');
  EXPECT_EQ(BpsCodeChar(9600), '3');
  EXPECT_EQ(BpsCodeChar(14400), '5');
}

TEST(ResponseText, ValuesCodesAndStationIds) {
  // The code is the number after the colon, with extra spaces allowed. A line with no code gives
  // 0.
  EXPECT_EQ(HangupCodeOf("+FHNG: 50"), 50);
  EXPECT_EQ(HangupCodeOf("+FHS:  2"), 2);
  EXPECT_EQ(HangupCodeOf("NO CODE"), 0);
  // The value starts after ':' or '=' with the outer spaces trimmed. CleanStationId also removes
  // the quotes.
  EXPECT_EQ(ResponseValue(" +FTSI: \"123 456\" "), "\"123 456\"");
  EXPECT_EQ(ResponseValue("+FCLASS=2"), "2");
  EXPECT_EQ(CleanStationId("\"  49 30 1234\"  "), "49 30 1234");
  EXPECT_TRUE(ResponseIsNoCarrier("NO CARRIER"));
}

TEST(HeaderTags, ExpandedInOnePass) {
  HeaderTagValues v;
  v.Title = "Costs $P";  // a value holding a tag stays as it is
  v.StationId = "+49 30";
  v.TotalPages = 5;
  v.Page = "3";
  // Values are inserted only once, so "$P" inside the title is not expanded again.
  EXPECT_EQ(ExpandHeaderTags("$S page $P of $N from $I", v), "Costs $P page 3 of 5 from +49 30");
  // An unknown tag such as $X and a lone trailing '$' both vanish.
  EXPECT_EQ(ExpandHeaderTags("a $Xb c$", v), "a b c");
  AbstractFaxData fax;
  fax.CurrentPage = 3;
  fax.TotalPages = 5;
  EXPECT_EQ(SessionTagValues(fax).Page, "3");
  fax.CoverPages = 1;
  fax.CoverInProgress = true;
  // With a cover page in progress the page becomes 1, and the total grows by the cover pages: 5 +
  // 1 = 6.
  EXPECT_EQ(SessionTagValues(fax).Page, "1");
  EXPECT_EQ(SessionTagValues(fax).TotalPages, 6);
}

TEST(FaxNames, CounterNamesSkipExistingFiles) {
  qp::test::TempDir dir;
  AbstractFaxData fax;
  fax.DestinationDir = dir.path().string();
  EXPECT_EQ(NextFaxNameByCount(fax), (dir.path() / "FAX0001.QKF").string());
  std::ofstream(dir.path() / "FAX0001.QKF") << "x";
  // The counter skips a name whose file already exists, so FAX0002 follows FAX0001.
  EXPECT_EQ(NextFaxNameByCount(fax), (dir.path() / "FAX0002.QKF").string());
  // Date names are checked only for length: eight characters before ".QKF", like a counter name.
  EXPECT_EQ(NextFaxNameByDate(fax).size(), (dir.path() / "12310001.QKF").string().size());
  EXPECT_EQ(AddBackslash("a"), "a/");
  EXPECT_EQ(AddBackslash("a/"), "a/");
  EXPECT_EQ(AddBackslash(""), "");
  // A dot in a directory name is not taken as the file's extension.
  EXPECT_EQ(DefaultExtension("dir.x/name", "QKF"), "dir.x/name.QKF");
  EXPECT_EQ(DefaultExtension("name.fax", "QKF"), "name.fax");
}

TEST(LineMatcher, CrLfAfterOtherCharacters) {
  SequenceMatcher m{"\r\n"};
  std::string got;
  // Feed returns true only on the character that completes "\r\n". The first '\r', followed by
  // another '\r', does not complete it.
  for (char c : std::string("OK\r\r\n")) got += m.Feed(c) ? '!' : '.';
  EXPECT_EQ(got, "....!");
}

}  // namespace
}  // namespace qp::comm
