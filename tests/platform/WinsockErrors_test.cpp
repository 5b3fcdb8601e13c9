// The errno -> Winsock number table and the Winsock error texts.
#include "platform/WinsockErrors.h"

#include <netdb.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace qp::platform {
namespace {

TEST(WinsockErrorsTest, ErrnoValues) {
  // Each pair is an errno value and the Winsock number it must map to; ECONNRESET and EPIPE both
  // give 10054, and 0 stays 0.
  const std::pair<int, int> cases[] = {
      {0, 0},               {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},  {EAGAIN, 10035},
      {ECONNRESET, 10054},  {EPIPE, 10054},        {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {ENOTCONN, 10057},   {ENOTSOCK, 10038},
      {EINTR, 10004},       {EBADF, 10009},        {EACCES, 10013},     {EINVAL, 10022},
      {EMFILE, 10024},      {EINPROGRESS, 10036},  {ECONNABORTED, 10053}, {EMSGSIZE, 10040},
  };
  // Streaming err names the failing errno when an expectation fails.
  for (const auto& [err, code] : cases) EXPECT_EQ(winsockErrorFromErrno(err), code) << err;
  // lastWinsockError must read the current errno, so setting ECONNREFUSED must give 10061.
  errno = ECONNREFUSED;
  EXPECT_EQ(lastWinsockError(), 10061);
}

TEST(WinsockErrorsTest, AddressLookupFailures) {
  // A zero lookup result maps to 0, and EAI_NONAME, EAI_AGAIN and EAI_FAIL map to 11001, 11002 and
  // 11003.
  EXPECT_EQ(winsockErrorFromAddrInfo(0), 0);
  EXPECT_EQ(winsockErrorFromAddrInfo(EAI_NONAME), 11001);
  EXPECT_EQ(winsockErrorFromAddrInfo(EAI_AGAIN), 11002);
  EXPECT_EQ(winsockErrorFromAddrInfo(EAI_FAIL), 11003);
}

TEST(WinsockErrorsTest, Texts) {
  EXPECT_EQ(winsockErrorText(10054), "[10054] Connection reset by peer");
  EXPECT_EQ(winsockErrorText(10060), "[10060] Connection timed out");
  EXPECT_EQ(winsockErrorText(10061), "[10061] Connection refused");
  EXPECT_EQ(winsockErrorText(11001), "[11001] Host not found");
  EXPECT_EQ(winsockErrorText(10000), "[0] No Error");
  // A code with no table entry falls back to "Error #" and its number, whether it lies outside the
  // range (12345) or in a gap (10010).
  EXPECT_EQ(winsockErrorText(12345), "Error #12345");
  EXPECT_EQ(winsockErrorText(10010), "Error #10010");
  // The table holds 52 texts: 10000, 10004 ... 10024, 10035-10071,
  // 10091-10094 and 11001-11004.
  int withText = 0;
  for (int code = 10000; code <= 11010; ++code) {
    // rfind from position 0 tests the prefix only, so this counts each code in the range whose
    // text came from the table.
    if (winsockErrorText(code).rfind("Error #", 0) != 0) ++withText;
  }
  EXPECT_EQ(withText, 52);
}

}  // namespace
}  // namespace qp::platform
