// The connection the outbound pass opens ahead of its next session, against
// a plain loopback listener that says what each case needs: the opener
// answers the greeting with HELO only when it has come whole, one "220 "
// line and nothing after it (the pass's own Greet answers one that became
// whole later); the session takes the connection with the greeting read,
// and neither it nor the end of the pass waits for a greeting that does not
// come; one not taken goes to the closer, after a QUIT when the server's
// last word lets the client go on, or with the QUIT left to the closer
// when HELO is still unanswered.
#include "server/outbound/OpenedAhead.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/server/PeerSocket.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

// Sends text and waits (bounded) until the other end has taken it in: its
// acknowledgement has emptied this end's send queue.
void Send(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  int unacknowledged = 1;
  for (int i = 0; i < 500 && ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0; ++i)
    std::this_thread::sleep_for(10ms);
}

// What has come on fd within a wait for its first byte (nothing when
// nothing has).
std::string Received(int fd, std::chrono::milliseconds wait = 300ms) {
  std::string text;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    wait = 50ms;
  }
  return text;
}

// What the closer was given.
struct TGivenUp {
  platform::UniqueFd fd;
  bool sayQuit = false;
};

constexpr const char* kHelloLine = "HELO Quillpost\r\n";

// How a connection's time ahead ends.
enum class TEnd { Taken, TakenForAnother, OtherOpened, PassEnded };

// The pass's side of a case: connections opened ahead to a listener (or to
// another), and what the closer was given.
struct TAheadRig {
  test::PeerSocket listener{"the exchanger", "127.0.0.1", 0};
  test::PeerSocket other{"another exchanger", "127.0.0.1", 0};
  std::vector<TGivenUp> closed;
  std::chrono::milliseconds holdLimit = TOpenedAhead::kHoldLimit;
  std::optional<TOpenedAhead> ahead{std::in_place,
                                    [this](platform::UniqueFd fd, bool sayQuit) {
                                      closed.push_back({std::move(fd), sayQuit});
                                    },
                                    holdLimit};

  void Open() { ahead->Open("mx.test", "127.0.0.1", listener.port()); }
  // Opens ahead to the listener; the server's end of the connection.
  int OpenAndAccept() {
    Open();
    return listener.Accept();
  }
  // Ends the connection's time ahead as end says; what was taken.
  TOpenedConnection End(TEnd end) {
    switch (end) {
      case TEnd::Taken:
        return ahead->Take("mx.test", "127.0.0.1");
      case TEnd::TakenForAnother:
        return ahead->Take("mx2.test", "127.0.0.1");
      case TEnd::OtherOpened:
        ahead->Open("mx2.test", "127.0.0.1", other.port());
        ::close(other.Accept());
        break;
      case TEnd::PassEnded:
        ahead.reset();
        break;
    }
    return {};
  }
};

TEST(OpenedAheadTest, OnlyAWholeGreetingIsAnsweredWithHello) {
  const struct {
    const char* name;
    std::string greeting;  // what the server sends first
    std::string rest;      // and after the opener has looked
    bool answered;         // HELO went out and the greeting was taken
  } cases[] = {
      {"one line", "220 mx ready\r\n", "", true},
      {"whole only later", "220 mx re", "ady\r\n", true},
      {"many lines", "220-mx\r\n220 mx ready\r\n", "", false},
      {"not whole yet", "220 mx re", "", false},
      {"a refusal", "421 4.7.0 busy\r\n", "", false},
      {"more after it", "220 mx ready\r\n250 early\r\n", "", false},
      {"nothing yet", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAheadRig rig;
    const int server = rig.OpenAndAccept();
    ASSERT_GE(server, 0);
    Send(server, c.greeting);
    if (!c.rest.empty()) {
      EXPECT_EQ(Received(server), "");
      Send(server, c.rest);
    }
    rig.ahead->Greet();
    rig.ahead->Greet();  // never a second HELO
    EXPECT_EQ(Received(server, c.answered ? 10s : 300ms), c.answered ? kHelloLine : "");
    TOpenedConnection taken = rig.End(TEnd::Taken);
    ASSERT_TRUE(taken.fd.valid());
    EXPECT_EQ(taken.greeting, c.answered ? "220 mx ready" : "");
    EXPECT_EQ(taken.helloSent, c.answered);
    // What the pass did not take waits for the session.
    EXPECT_EQ(Received(taken.fd.get()), c.answered ? "" : c.greeting + c.rest);
    EXPECT_TRUE(rig.closed.empty());
    ::close(server);
  }
}

// A connection that no session takes goes to the closer.  Its server gets
// a QUIT at once when its last word (the greeting, or the answer to HELO)
// is there; one that has HELO unanswered is given up with the QUIT left to
// the closer; one that has said nothing, or refused, is left without a
// word.
TEST(OpenedAheadTest, AConnectionNotTakenIsLeftWithAQuitOnlyAfterTheServersWord) {
  const struct {
    const char* name;
    std::string greeting;
    bool answersHello;  // the server answers the opener's HELO
    TEnd end;
    std::string heard;  // what the server heard from the pass
    bool quitLater;     // the closer is to say the QUIT
  } cases[] = {
      {"taken for another host, HELO unanswered", "220 mx\r\n", false, TEnd::TakenForAnother, kHelloLine, true},
      {"another host opened, HELO answered", "220 mx\r\n", true, TEnd::OtherOpened,
       std::string(kHelloLine) + "QUIT\r\n", false},
      {"pass ended, HELO answered", "220 mx\r\n", true, TEnd::PassEnded, std::string(kHelloLine) + "QUIT\r\n",
       false},
      {"pass ended after a greeting of many lines", "220-mx\r\n220 mx\r\n", false, TEnd::PassEnded, "QUIT\r\n",
       false},
      {"pass ended before the greeting", "", false, TEnd::PassEnded, "", false},
      {"pass ended after a refusal", "421 4.7.0 busy\r\n", false, TEnd::PassEnded, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAheadRig rig;
    const int server = rig.OpenAndAccept();
    ASSERT_GE(server, 0);
    Send(server, c.greeting);
    const bool hello = c.heard.starts_with(kHelloLine);
    std::string heard = Received(server, hello ? 10s : 300ms);
    if (c.answersHello) Send(server, "250 mx\r\n");
    EXPECT_FALSE(rig.End(c.end).fd.valid());
    ASSERT_EQ(rig.closed.size(), 1u);
    EXPECT_EQ(rig.closed[0].sayQuit, c.quitLater);
    rig.closed.clear();  // closes the one given up
    EXPECT_EQ(heard + Received(server), c.heard);
    ::close(server);
  }
}

// The opener waits up to a minute for a greeting; nothing the pass does
// waits for it.  Asked twice for one host, it makes one connection.
TEST(OpenedAheadTest, NeitherTakingNorEndingWaitsForAGreetingThatDoesNotCome) {
  const struct {
    const char* name;
    TEnd end;
  } cases[] = {{"taken", TEnd::Taken}, {"another host opened", TEnd::OtherOpened}, {"pass ended", TEnd::PassEnded}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    TAheadRig rig;
    const int server = rig.OpenAndAccept();
    ASSERT_GE(server, 0);
    rig.Open();
    EXPECT_FALSE(rig.listener.ConnectionWaiting(300)) << "a second connection to the same host";
    const auto start = std::chrono::steady_clock::now();
    TOpenedConnection taken = rig.End(end);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(taken.fd.valid(), end == TEnd::Taken);
    EXPECT_EQ(taken.greeting, "");
    EXPECT_FALSE(taken.helloSent);
    EXPECT_EQ(rig.closed.size(), end == TEnd::Taken ? 0u : 1u);
    for (const TGivenUp& given : rig.closed) EXPECT_FALSE(given.sayQuit);
    rig.closed.clear();
    EXPECT_EQ(Received(server), "");
    ::close(server);
  }
}

// A connection held longer than the hold limit is not handed to its
// session (its server may be about to drop it as idle): it is given up,
// with a QUIT since its server has answered HELO, and the session
// connects afresh.
TEST(OpenedAheadTest, AConnectionHeldPastTheLimitIsGivenUp) {
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    bool taken;
  } cases[] = {{"within the limit", TOpenedAhead::kHoldLimit, true}, {"past the limit", 200ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAheadRig rig{.holdLimit = c.limit};
    const int server = rig.OpenAndAccept();
    ASSERT_GE(server, 0);
    Send(server, "220 mx\r\n");
    EXPECT_EQ(Received(server, 10s), kHelloLine);
    Send(server, "250 mx\r\n");
    std::this_thread::sleep_for(300ms);  // the time held: past the shorter limit
    TOpenedConnection taken = rig.End(TEnd::Taken);
    EXPECT_EQ(taken.fd.valid(), c.taken);
    EXPECT_EQ(rig.closed.size(), c.taken ? 0u : 1u);
    rig.closed.clear();
    EXPECT_EQ(Received(server), c.taken ? "" : "QUIT\r\n");
    ::close(server);
  }
}

// A connect refused by the host keeps its error for the session that takes
// it (the session connects again to a host that refused the connection
// opened ahead); reading the connection would have taken it.
TEST(OpenedAheadTest, ARefusedConnectKeepsItsErrorForTheSession) {
  // An address of this process's own, where nothing listens.
  const std::string nobody = test::reservedLoopbackNet() + ".2";
  TAheadRig rig;
  rig.ahead->Open("mx.test", nobody, 25);
  std::this_thread::sleep_for(200ms);  // the opener has seen the refusal
  rig.ahead->Greet();
  TOpenedConnection taken = rig.ahead->Take("mx.test", nobody);
  // A connect without blocking learns of the refusal later, even on loopback.
  ASSERT_TRUE(taken.fd.valid());
  pollfd ended{taken.fd.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1) << "the connect neither failed nor was made";
  int error = 0;
  socklen_t length = sizeof error;
  ASSERT_EQ(::getsockopt(taken.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_TRUE(rig.closed.empty());
}

}  // namespace
}  // namespace qp
