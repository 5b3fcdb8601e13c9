// The MX resolver against real name servers on port 53 of loopback
// addresses of this test's own: dnsmasq (mx-host entries), unbound (local
// data), a scripted python3-dnslib server for answers no real server
// gives (malformed ones, a pointer above offset 255, a CNAME first), and a
// socket that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "inet/MXResolver.h"
#include "tests/inet/InetPeers.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Seconds a query waits for the peer's answer: the peers answer at once, so
// only a hang reaches it, not a machine with every core busy.
constexpr int kAnswerWait = 30;

std::vector<std::string> Exchanges(const std::vector<TMXRec>& Records) {
  std::vector<std::string> out;
  for (const TMXRec& r : Records) out.push_back(std::to_string(r.Preference) + " " + r.Exchange);
  return out;
}

// Asks until Server answers at all (bounded): the peers need a moment
// after they start.
bool WaitForAnswers(const std::string& Server, const std::string& Domain) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<TMXRec> list;
    try {
      GetMXRecords(Domain, list, Server, 1);
      return true;
    } catch (const EResolverError&) {
      return true;  // an answer, even a refusal
    } catch (const dns::ESocketError&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

// A name with an address record only has no exchangers (and is no error);
// a name the server does not know is code 3.
void ExpectNoExchangersAndNoSuchName(const std::string& Address) {
  std::vector<TMXRec> list;
  GetMXRecords("plain.example.test", list, Address, kAnswerWait);
  EXPECT_TRUE(list.empty());
  try {
    GetMXRecords("missing.example.test", list, Address, kAnswerWait);
    ADD_FAILURE() << "no error";
  } catch (const EResolverError& e) {
    EXPECT_STREQ(e.what(), "Error code 3");
  }
}

class ScriptedServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    address_ = new std::string(test::ownLoopback(2));
    server_ = new test::ChildProcess({"/usr/bin/python3", test::peerScript("dnsserver.py").string(), *address_});
    ASSERT_TRUE(test::waitForOutput(*server_, "ready")) << server_->output();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete address_;
  }
  static std::vector<TMXRec> Ask(const std::string& Domain) {
    std::vector<TMXRec> list;
    GetMXRecords(Domain, list, *address_, kAnswerWait);
    return list;
  }
  // Asks for Domain's exchangers into list with the resolver's log on;
  // the log.
  static std::string AskLogged(const std::string& Domain, std::vector<TMXRec>& list) {
    test::TempDir dir;
    const fs::path logFile = dir.path() / "resolver.log";
    {
      TMXResolver resolver(Domain);
      resolver.Result = &list;
      resolver.DNSServer = *address_;
      resolver.TimeOut = kAnswerWait;
      resolver.LogFileName = logFile.string();
      resolver.Resolve();
    }
    return test::readFile(logFile);
  }
  static inline std::string* address_ = nullptr;
  static inline test::ChildProcess* server_ = nullptr;
};

TEST_F(ScriptedServer, WellFormedAnswers) {
  EXPECT_EQ(Exchanges(Ask("three.example.test")),
            (std::vector<std::string>{"10 a.mx.test.", "20 b.mx.test.", "30 c.mx.test."}));
  EXPECT_EQ(Exchanges(Ask("cname.example.test")),
            (std::vector<std::string>{"10 mx-a.real.test.", "20 mx-b.real.test.", "20 mx-c.real.test."}));
  EXPECT_EQ(Exchanges(Ask("highptr.example.test")),
            (std::vector<std::string>{"5 mx2.highptr.example.test.", "10 mx1.highptr.example.test."}));
  EXPECT_TRUE(Ask("txt.example.test").empty());
}

// A query or answer lost on the way costs a few seconds, not the wait: the
// query goes again, with the same identifier, until the answer comes.
TEST_F(ScriptedServer, ALostQueryIsSentAgain) {
  std::vector<TMXRec> list;
  const auto start = std::chrono::steady_clock::now();
  const std::string log = AskLogged("dropfirst.example.test", list);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kAnswerWait));
  EXPECT_EQ(Exchanges(list), (std::vector<std::string>{"10 mx.after.test."}));
  EXPECT_NE(log.find("Sending query again\r\n"), std::string::npos) << log;
}

TEST_F(ScriptedServer, TruncatedAnswerIsReadAsFarAsItGoesAndLogged) {
  std::vector<TMXRec> list;
  const std::string log = AskLogged("tcpartial.example.test", list);
  EXPECT_EQ(Exchanges(list), (std::vector<std::string>{"10 mx1.test."}));
  for (const char* line : {"Opening connection", "Sending query", "Response truncated", "Closing connection"})
    EXPECT_NE(log.find(std::string(line) + "\r\n"), std::string::npos) << line;
}

TEST_F(ScriptedServer, UnusableAnswersRaise) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"wrongid", "IDs of response and query differ"},
      {"notresponse", "This is not response"},
      {"nxdomain", "Error code 3"},
      {"truncated", "The answer ends inside a record"},
      {"tcempty", "Response truncated before any MX record"},
      {"loop", "Bad compression pointer in the answer"},
      {"forward", "Bad compression pointer in the answer"},
      {"outofrange", "Bad compression pointer in the answer"},
      {"rdlong", "Record data longer than its length"},
      {"longlabel", "Bad label in the answer"},
      {"longname", "Name too long in the answer"},
      {"question", "The answer's question differs from the query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Ask(std::string(c.name) + ".example.test");
      ADD_FAILURE() << "no error";
    } catch (const EResolverError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(MXResolver, SilentServerTimesOutWith10060) {
  const std::string address = test::ownLoopback(3);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << errno;
  std::vector<TMXRec> list;
  const auto start = std::chrono::steady_clock::now();
  try {
    GetMXRecords("example.test", list, address, 1);
    ADD_FAILURE() << "no error";
  } catch (const dns::ESocketError& e) {
    EXPECT_STREQ(e.what(), "Winsock error no 10060");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);  // the one-second wait, with room for a loaded machine
  ::close(fd);
}

TEST(MXResolver, BadNameIsRefusedBeforeAnythingIsSent) {
  std::vector<TMXRec> list;
  EXPECT_THROW(GetMXRecords(std::string(64, 'a') + ".test", list, "127.0.0.1", 1), EResolverError);
  EXPECT_THROW(GetMXRecords("a..test", list, "127.0.0.1", 1), EResolverError);
}

TEST(MXResolver, AgainstDnsmasq) {
  const std::string address = test::ownLoopback(4);
  test::ChildProcess dnsmasq({"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                              "--no-hosts", "--port=53", "--listen-address=" + address, "--bind-interfaces",
                              "--pid-file", "--user=root", "--local=/example.test/",
                              "--mx-host=three.example.test,mx3.example.test,30",
                              "--mx-host=three.example.test,mx1.example.test,10",
                              "--mx-host=three.example.test,mx2.example.test,20",
                              "--host-record=plain.example.test,127.9.9.9"});
  ASSERT_TRUE(WaitForAnswers(address, "plain.example.test")) << dnsmasq.output();
  std::vector<TMXRec> list;
  GetMXRecords("three.example.test", list, address, kAnswerWait);
  EXPECT_EQ(Exchanges(list), (std::vector<std::string>{"10 mx1.example.test.", "20 mx2.example.test.",
                                                       "30 mx3.example.test."}));
  ExpectNoExchangersAndNoSuchName(address);
}

// Count unbound records of MX for Domain, each with a long exchange name.
std::string ManyExchangers(const std::string& Domain, int Count) {
  std::string lines;
  for (int i = 1; i <= Count; ++i)
    lines += "  local-data: \"" + Domain + ". MX " + std::to_string(i) + " exchanger-" + std::to_string(i) +
             ".with-a-long-name." + Domain + ".\"\n";
  return lines;
}

TEST(MXResolver, AgainstUnbound) {
  const std::string address = test::ownLoopback(5);
  test::TempDir dir;
  const fs::path conf = dir.path() / "unbound.conf";
  test::writeFile(conf, "server:\n"
                        "  interface: " + address + "\n"
                        "  port: 53\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n"
                        "  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n"
                        "  directory: \"" + dir.path().string() + "\"\n"
                        "  logfile: \"\"\n  verbosity: 0\n"
                        "  local-zone: \"example.test.\" static\n"
                        "  local-data: \"three.example.test. MX 20 b.mx.example.test.\"\n"
                        "  local-data: \"three.example.test. MX 10 a.mx.example.test.\"\n"
                        "  local-data: \"three.example.test. MX 20 c.mx.example.test.\"\n"
                        "  local-data: \"plain.example.test. A 127.9.9.9\"\n" +
                        ManyExchangers("many.example.test", 40) +
                        "remote-control:\n  control-enable: no\n");
  test::ChildProcess unbound({"/usr/sbin/unbound", "-d", "-c", conf.string()});
  ASSERT_TRUE(WaitForAnswers(address, "plain.example.test")) << unbound.output();
  std::vector<TMXRec> list;
  GetMXRecords("three.example.test", list, address, kAnswerWait);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Exchange, "a.mx.example.test.");
  EXPECT_EQ(list[1].Preference, 20);
  EXPECT_EQ(list[2].Preference, 20);
  ExpectNoExchangersAndNoSuchName(address);
  // Too many to fit the datagram: unbound sets TC and leaves them all out,
  // which must not read as a domain without exchangers.
  try {
    GetMXRecords("many.example.test", list, address, kAnswerWait);
    ADD_FAILURE() << "no error; " << list.size() << " exchangers";
  } catch (const EResolverError& e) {
    EXPECT_STREQ(e.what(), "Response truncated before any MX record");
  }
}

}  // namespace
}  // namespace qp
