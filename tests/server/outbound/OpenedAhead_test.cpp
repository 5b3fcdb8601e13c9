// The connection the outbound pass opens ahead of its next session, against
// a plain loopback listener that says what each case needs: the greeting
// is answered with HELO only when it has come whole, one "220 " line and
// nothing after it; the session takes the connection with the greeting
// read; one not taken goes to the closer, after a QUIT when the server's
// last word is there.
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

// What has come on fd within a short wait (nothing when nothing has).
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

// A connect is made once the listener has accepted it, and Send waits
// until what the server says is at the pass's end.
TEST(OpenedAheadTest, OnlyAWholeGreetingIsAnsweredWithHello) {
  const struct {
    const char* name;
    std::string greeting;  // what the server has sent
    bool answered;         // HELO went out and the greeting was taken
  } cases[] = {
      {"one line", "220 mx ready\r\n", true},
      {"many lines", "220-mx\r\n220 ready\r\n", false},
      {"not whole yet", "220 mx re", false},
      {"a refusal", "421 4.7.0 busy\r\n", false},
      {"more after it", "220 mx ready\r\n250 early\r\n", false},
      {"nothing yet", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerSocket listener("the exchanger", "127.0.0.1", 0);
    std::vector<platform::UniqueFd> closed;
    TOpenedAhead ahead([&](platform::UniqueFd fd) { closed.push_back(std::move(fd)); });
    ahead.Open("mx.test", "127.0.0.1", listener.port());
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    Send(server, c.greeting);
    ahead.Greet();
    ahead.Greet();  // never a second HELO
    EXPECT_EQ(Received(server), c.answered ? "HELO Quillpost\r\n" : "");
    TOpenedConnection taken = ahead.Take("mx.test", "127.0.0.1");
    ASSERT_TRUE(taken.fd.valid());
    EXPECT_EQ(taken.greeting, c.answered ? "220 mx ready" : "");
    EXPECT_EQ(taken.helloSent, c.answered);
    // What the pass did not take waits for the session.
    EXPECT_EQ(Received(taken.fd.get()), c.answered ? "" : c.greeting);
    EXPECT_TRUE(closed.empty());
    ::close(server);
  }
}

// A connection that no session takes goes to the closer, and its server
// gets a QUIT when its last word (the greeting, or the answer to HELO) is
// there; one that has said nothing, or refused, is left without a word.
TEST(OpenedAheadTest, AConnectionNotTakenIsLeftWithAQuitOnlyAfterTheServersWord) {
  enum class TEnd { TakenForAnother, OtherOpened, PassEnded };
  const struct {
    const char* name;
    std::string greeting;
    bool greeted;       // the pass answered the greeting with HELO
    TEnd end;
    std::string heard;  // what the server heard, up to the close
  } cases[] = {
      {"taken for another host", "220 mx\r\n", false, TEnd::TakenForAnother, "QUIT\r\n"},
      {"another host opened", "220 mx\r\n", false, TEnd::OtherOpened, "QUIT\r\n"},
      {"pass ended after HELO was answered", "220 mx\r\n", true, TEnd::PassEnded, "HELO Quillpost\r\nQUIT\r\n"},
      {"pass ended before the greeting", "", false, TEnd::PassEnded, ""},
      {"pass ended after a refusal", "421 4.7.0 busy\r\n", false, TEnd::PassEnded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerSocket listener("the exchanger", "127.0.0.1", 0);
    test::PeerSocket other("another exchanger", "127.0.0.1", 0);
    std::vector<platform::UniqueFd> closed;
    std::optional<TOpenedAhead> ahead(std::in_place, [&](platform::UniqueFd fd) { closed.push_back(std::move(fd)); });
    ahead->Open("mx.test", "127.0.0.1", listener.port());
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    Send(server, c.greeting);
    std::string heard;
    if (c.greeted) {
      ahead->Greet();
      heard = Received(server);
      Send(server, "250 mx\r\n");
    }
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
    closed.clear();  // closes the one given up
    EXPECT_EQ(heard + Received(server), c.heard);
    ::close(server);
  }
}

}  // namespace
}  // namespace qp
