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
    test::PeerSocket listener("the exchanger", "127.0.0.1", 0);
    std::vector<TGivenUp> closed;
    TOpenedAhead ahead([&](platform::UniqueFd fd, bool sayQuit) { closed.push_back({std::move(fd), sayQuit}); });
    ahead.Open("mx.test", "127.0.0.1", listener.port());
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    Send(server, c.greeting);
    if (!c.rest.empty()) {
      EXPECT_EQ(Received(server), "");
      Send(server, c.rest);
    }
    ahead.Greet();
    ahead.Greet();  // never a second HELO
    EXPECT_EQ(Received(server, c.answered ? 10s : 300ms), c.answered ? kHelloLine : "");
    TOpenedConnection taken = ahead.Take("mx.test", "127.0.0.1");
    ASSERT_TRUE(taken.fd.valid());
    EXPECT_EQ(taken.greeting, c.answered ? "220 mx ready" : "");
    EXPECT_EQ(taken.helloSent, c.answered);
    // What the pass did not take waits for the session.
    EXPECT_EQ(Received(taken.fd.get()), c.answered ? "" : c.greeting + c.rest);
    EXPECT_TRUE(closed.empty());
    ::close(server);
  }
}

// A connection that no session takes goes to the closer.  Its server gets
// a QUIT at once when its last word (the greeting, or the answer to HELO)
// is there; one that has HELO unanswered is given up with the QUIT left to
// the closer; one that has said nothing, or refused, is left without a
// word.
TEST(OpenedAheadTest, AConnectionNotTakenIsLeftWithAQuitOnlyAfterTheServersWord) {
  enum class TEnd { TakenForAnother, OtherOpened, PassEnded };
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
    test::PeerSocket listener("the exchanger", "127.0.0.1", 0);
    test::PeerSocket other("another exchanger", "127.0.0.1", 0);
    std::vector<TGivenUp> closed;
    std::optional<TOpenedAhead> ahead(std::in_place, [&](platform::UniqueFd fd, bool sayQuit) {
      closed.push_back({std::move(fd), sayQuit});
    });
    ahead->Open("mx.test", "127.0.0.1", listener.port());
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    Send(server, c.greeting);
    const bool hello = c.heard.starts_with(kHelloLine);
    std::string heard = Received(server, hello ? 10s : 300ms);
    if (c.answersHello) Send(server, "250 mx\r\n");
    switch (c.end) {
      case TEnd::TakenForAnother:
        EXPECT_FALSE(ahead->Take("mx2.test", "127.0.0.1").fd.valid());
        break;
      case TEnd::OtherOpened:
        ahead->Open("mx2.test", "127.0.0.1", other.port());
        ::close(other.Accept());
        break;
      case TEnd::PassEnded:
        ahead.reset();
        break;
    }
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].sayQuit, c.quitLater);
    closed.clear();  // closes the one given up
    EXPECT_EQ(heard + Received(server), c.heard);
    ::close(server);
  }
}

// The opener waits up to a minute for a greeting; nothing the pass does
// waits for it.  Asked twice for one host, it makes one connection.
TEST(OpenedAheadTest, NeitherTakingNorEndingWaitsForAGreetingThatDoesNotCome) {
  enum class TEnd { Taken, OtherOpened, PassEnded };
  const struct {
    const char* name;
    TEnd end;
  } cases[] = {{"taken", TEnd::Taken}, {"another host opened", TEnd::OtherOpened}, {"pass ended", TEnd::PassEnded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerSocket listener("a silent exchanger", "127.0.0.1", 0);
    test::PeerSocket other("another exchanger", "127.0.0.1", 0);
    std::vector<TGivenUp> closed;
    std::optional<TOpenedAhead> ahead(std::in_place, [&](platform::UniqueFd fd, bool sayQuit) {
      closed.push_back({std::move(fd), sayQuit});
    });
    ahead->Open("mx.test", "127.0.0.1", listener.port());
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    ahead->Open("mx.test", "127.0.0.1", listener.port());
    EXPECT_FALSE(listener.ConnectionWaiting(300)) << "a second connection to the same host";
    const auto start = std::chrono::steady_clock::now();
    switch (c.end) {
      case TEnd::Taken: {
        TOpenedConnection taken = ahead->Take("mx.test", "127.0.0.1");
        EXPECT_TRUE(taken.fd.valid());
        EXPECT_EQ(taken.greeting, "");
        EXPECT_FALSE(taken.helloSent);
        break;
      }
      case TEnd::OtherOpened:
        ahead->Open("mx2.test", "127.0.0.1", other.port());
        ::close(other.Accept());
        break;
      case TEnd::PassEnded:
        ahead.reset();
        break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(closed.size(), c.end == TEnd::Taken ? 0u : 1u);
    for (const TGivenUp& given : closed) EXPECT_FALSE(given.sayQuit);
    closed.clear();
    EXPECT_EQ(Received(server), "");
    ::close(server);
  }
}

// A connect refused by the host keeps its error for the session that takes
// it (the session connects again to a host that refused the connection
// opened ahead); reading the connection would have taken it.
TEST(OpenedAheadTest, ARefusedConnectKeepsItsErrorForTheSession) {
  int port = 0;
  {
    test::PeerSocket closed("a port nobody listens on", "127.0.0.1", 0);
    port = closed.port();
  }
  std::vector<TGivenUp> given;
  TOpenedAhead ahead([&](platform::UniqueFd fd, bool sayQuit) { given.push_back({std::move(fd), sayQuit}); });
  ahead.Open("mx.test", "127.0.0.1", port);
  std::this_thread::sleep_for(200ms);  // the opener has seen the refusal
  ahead.Greet();
  TOpenedConnection taken = ahead.Take("mx.test", "127.0.0.1");
  // A connect without blocking learns of the refusal later, even on loopback.
  ASSERT_TRUE(taken.fd.valid());
  int error = 0;
  socklen_t length = sizeof error;
  ASSERT_EQ(::getsockopt(taken.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_TRUE(given.empty());
}

}  // namespace
}  // namespace qp
