// The modem component's properties without a port: its defaults, the
// fields ApplyModemRecord copies, strings cut to their types, and
// activation refused without a port.
#include "comm/modem/QkModem.h"

#include <gtest/gtest.h>

#include "comm/core/QkExceptions.h"
#include "tests/comm/modem/GenericModem.h"

namespace qp::comm {
namespace {

// The generic modem, with a name, ConfigCmd and RingMsg too long for their fields, so cutting can
// be checked.
TModemRecord fullRecord() {
  TModemRecord r;
  test::FillGenericModem(r);
  r.Name = std::string(40, 'N');
  r.ConfigCmd = std::string(300, 'C');
  r.RingMsg = std::string(30, 'R');
  r.ErrorTagCount = 2;
  r.ErrorTags = {"LAPM", "ARQ", "", "", ""};
  r.CompressTagCount = 1;
  r.CompressTags = {"V42BIS", "", "", "", ""};
  r.LockDTE = true;
  r.DefaultBaud = 57600;
  return r;
}

TEST(QkModemPropertiesTest, DefaultsOfANewModem) {
  TQkModem modem;
  EXPECT_EQ(modem.ComPort(), nullptr);
  EXPECT_EQ(modem.InitCmd(), "");
  EXPECT_EQ(modem.RingMsg(), "");
  EXPECT_FALSE(modem.LockDTE());
  EXPECT_FALSE(modem.ModemActive());
  // These are the timings a new modem starts with.
  const ModemTimings& t = modem.Timings();
  EXPECT_EQ(t.DialTimeout, 60u);
  EXPECT_EQ(t.AnswerTimeout, 60u);
  EXPECT_EQ(t.DelayFactor, 2u);
  EXPECT_EQ(t.CmdTimeout, 182u);
  EXPECT_EQ(t.DTRDropHold, 8u);
  EXPECT_EQ(t.CharDelay, 0u);
  EXPECT_EQ(t.TildeDelay, 9u);
  EXPECT_EQ(t.RingWaitTimeout, 182u);
  // The tag properties count from 1 to 5.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(modem.ErrorCorrectionTags().String(i), "");
}

TEST(QkModemPropertiesTest, ApplyModemRecordCopiesEveryField) {
  TQkModem modem;
  const TModemRecord r = fullRecord();
  modem.ApplyModemRecord(r);
  // ConfigCmd arrives cut to 255 and RingMsg to 21. The other strings are those of the generic
  // modem.
  const std::pair<std::string, std::string> strings[] = {
      {modem.InitCmd(), "ATZ^M"},         {modem.DialCmd(), "ATDT"},
      {modem.DialTerm(), "^M"},           {modem.DialCancel(), "~^M"},
      {modem.HangupCmd(), "+++~~~ATH0^M"}, {modem.ConfigCmd(), std::string(255, 'C')},
      {modem.AnswerCmd(), "ATA^M"},       {modem.OkMsg(), "OK"},
      {modem.ConnectMsg(), "CONNECT"},    {modem.BusyMsg(), "BUSY"},
      {modem.VoiceMsg(), "VOICE"},        {modem.NoCarrierMsg(), "NO CARRIER"},
      {modem.NoDialToneMsg(), "NO DIALTONE"}, {modem.ErrorMsg(), "ERROR"},
      {modem.RingMsg(), std::string(21, 'R')},
  };
  for (const auto& [got, want] : strings) EXPECT_EQ(got, want);
  EXPECT_TRUE(modem.LockDTE());
  const TModemRecord& kept = modem.ModemRecord();
  // The kept record holds the name cut from 40 to 31 characters.
  EXPECT_EQ(kept.Name, std::string(31, 'N'));
  EXPECT_EQ(kept.DefaultBaud, 57600);
  EXPECT_EQ(kept.ErrorTagCount, 2);
  EXPECT_EQ(kept.ErrorTags[1], "ARQ");
  EXPECT_EQ(kept.CompressTagCount, 1);
  EXPECT_EQ(kept.CompressTags[0], "V42BIS");
  // The tags reach the tag properties, where activation takes them from.
  EXPECT_EQ(modem.ErrorCorrectionTags().String(1), "LAPM");
  EXPECT_EQ(modem.ErrorCorrectionTags().String(2), "ARQ");
  EXPECT_EQ(modem.ErrorCorrectionTags().String(3), "");
  EXPECT_EQ(modem.DataCompressionTags().String(1), "V42BIS");
}

TEST(QkModemPropertiesTest, ActivationNeedsAPortAndOperationsAnActiveModem) {
  TQkModem modem;
  try {
    // Activating without a port raises code -1005 and leaves the modem inactive.
    modem.SetModemActive(true);
    ADD_FAILURE() << "no exception";
  } catch (const EPortNotAssigned& e) {
    EXPECT_EQ(e.ErrorCode(), -1005);
    EXPECT_STREQ(e.what(), "ComPort component not assigned");
  }
  EXPECT_FALSE(modem.ModemActive());
  // Answer and Dial raise an exception on an inactive modem, and ConnectSpeed reads 0.
  EXPECT_THROW(modem.Answer(), EModemNotStarted);
  EXPECT_THROW(modem.Dial("1"), EModemNotStarted);
  EXPECT_EQ(modem.ConnectSpeed(), 0);
  modem.SetLoading(true);
  modem.SetModemActive(true);  // nothing while loading
  EXPECT_FALSE(modem.ModemActive());
}

}  // namespace
}  // namespace qp::comm
