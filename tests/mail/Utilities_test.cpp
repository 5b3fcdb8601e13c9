// The temporary file stream and the time-out counter.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mail/TempFileStream.h"
#include "mail/TimeCounter.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

// TMPDIR points at a private directory. The stream's file must lie there, start with "ms" and
// exist only while the stream lives. When both streams are gone the directory must be empty.
TEST(TempFileStream, FileLivesAsLongAsTheStream) {
  test::TempDir dir;
  const char* previous = std::getenv("TMPDIR");
  // The value is copied because setenv may overwrite the storage the getenv pointer refers to.
  const std::string saved = previous ? previous : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string name;
  {
    TTempFileStream stream;
    name = stream.FileName();
    EXPECT_EQ(std::filesystem::path(name).parent_path(), dir.path());
    // rfind at position 0 returning 0 is a prefix test on the file name.
    EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("ms", 0), 0u) << name;
    EXPECT_TRUE(std::filesystem::exists(name));
    stream << "DATA\r\n";
    stream.seekg(0);
    std::string line;
    std::getline(stream, line);
    // The CR comes back, showing the stream does not translate line ends.
    EXPECT_EQ(line, "DATA\r");
    // A second stream alive at the same time must get its own file, and both files go at the end
    // of the block.
    TTempFileStream other;
    EXPECT_NE(other.FileName(), name);
  }
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  if (previous)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(TempFileStream, DeletedFileIsIgnored) {
  auto stream = std::make_unique<TTempFileStream>();
  // The file is removed behind the stream's back, and destroying the stream must not throw.
  std::filesystem::remove(stream->FileName());
  EXPECT_NO_THROW(stream.reset());
}

// The default time-out is 60. From 3, the third manual tick brings Remaining to zero and sets
// Expired; the one-hour interval keeps the timer from ticking on its own.
TEST(TimeCounter, ExpiresOnTheTickThatReachesZero) {
  TTimeCounter counter;
  EXPECT_EQ(counter.TimeOut(), 60);
  counter.SetTimeOut(3);
  counter.SetInterval(std::chrono::hours(1));  // ticks by hand only
  counter.Start();
  EXPECT_EQ(counter.Remaining(), 3);
  counter.TimerTick();
  counter.TimerTick();
  EXPECT_FALSE(counter.Expired());
  counter.TimerTick();
  EXPECT_TRUE(counter.Expired());
  counter.Stop();
  // Start reloads Remaining but leaves Expired to the user.
  counter.Start();
  EXPECT_EQ(counter.Remaining(), 3);
  EXPECT_TRUE(counter.Expired());
  counter.SetExpired(false);
  EXPECT_FALSE(counter.Expired());
}

TEST(TimeCounter, TimerTicksUntilStopped) {
  TTimeCounter counter;
  counter.SetInterval(std::chrono::milliseconds(10));
  counter.SetTimeOut(2);
  counter.Start();
  // The 30-second limit stops the wait from hanging if the counter never expires. With a 10 ms
  // interval and a time-out of 2, expiry is expected after about 20 ms.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!counter.Expired() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(counter.Expired());
  counter.Stop();
  EXPECT_FALSE(counter.Enabled());
  const int stopped = counter.Remaining();
  // 60 ms is six intervals, so any tick after Stop would change Remaining.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(counter.Remaining(), stopped);
}

}  // namespace
}  // namespace qp
