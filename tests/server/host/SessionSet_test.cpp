// The owner of a server's threads: closing the sessions' connections ends
// them on their own path, every thread is joined, and a handle a session
// has closed is never shut down in another's place.
#include "server/host/SessionSet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/LogWriter.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int fds[2] = {-1, -1};
};

// A session that reads until its connection ends, then closes its handle.
void readUntilClosed(int handle) {
  char byte;
  while (::read(handle, &byte, 1) > 0) {
  }
  ::close(handle);
}

TEST(SessionSetTest, CloseAllEndsBlockedSessionsAndJoinAllJoinsThem) {
  TSessionSet set("test server", kLogSMTP);
  SocketPair first, second;
  set.StartSession(first.fds[0], &readUntilClosed);
  set.StartSession(second.fds[0], &readUntilClosed);
  first.fds[0] = second.fds[0] = -1;  // the sessions own them now
  EXPECT_FALSE(set.JoinAll(100ms)) << "the sessions wait for their clients";
  EXPECT_EQ(set.LiveCount(), 2);

  set.CloseAll();
  EXPECT_TRUE(set.JoinAll(30s));
  EXPECT_EQ(set.LiveCount(), 0);
  char byte;
  EXPECT_EQ(::read(first.fds[1], &byte, 1), 0) << "the client sees the connection end";
}

TEST(SessionSetTest, SessionsStartedWhileClosingAreClosedUntilReopen) {
  TSessionSet set("test server", kLogSMTP);
  set.CloseAll();
  SocketPair late;
  set.StartSession(late.fds[0], &readUntilClosed);
  late.fds[0] = -1;
  EXPECT_TRUE(set.JoinAll(30s));

  set.Reopen();
  SocketPair open;
  set.StartSession(open.fds[0], &readUntilClosed);
  open.fds[0] = -1;
  EXPECT_FALSE(set.JoinAll(100ms)) << "after Reopen a session runs until its client goes";
  ::shutdown(open.fds[1], SHUT_WR);
  EXPECT_TRUE(set.JoinAll(30s));
}

// A session that has closed its handle but not yet ended: the number may
// already belong to another connection, which CloseAll must leave alone.
TEST(SessionSetTest, CloseAllNeverTouchesAHandleNumberTakenAgain) {
  TSessionSet set("test server", kLogSMTP);
  SocketPair old;
  std::promise<void> closed;
  std::promise<void> release;
  auto released = release.get_future().share();
  set.StartSession(old.fds[0], [&closed, released](int handle) {
    ::close(handle);
    closed.set_value();
    released.wait();
  });
  int number = old.fds[0];
  old.fds[0] = -1;
  closed.get_future().wait();

  SocketPair reused;  // takes the lowest free numbers: the closed one
  ASSERT_EQ(reused.fds[0], number);
  set.CloseAll();
  ASSERT_EQ(::write(reused.fds[1], "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(reused.fds[0], &byte, 1), 1) << "the new connection still works";
  release.set_value();
  EXPECT_TRUE(set.JoinAll(30s));
}

TEST(SessionSetTest, ThreadsThatEndedAreJoinedAsNewOnesStart) {
  TSessionSet set("test server", kLogSMTP);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) set.Start([&ran] { ++ran; });
  EXPECT_TRUE(set.JoinAll(30s));
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(set.LiveCount(), 0);
}

}  // namespace
}  // namespace qp
