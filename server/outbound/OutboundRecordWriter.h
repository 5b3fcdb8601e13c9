// Writes the outcome of a pass's sessions back into their records on a
// thread of its own, through a table handle of its own, while the pass goes
// on with the next session: the record writes no longer wait between two
// sessions.  At most one record is handed over at a time (the next waits
// until the writer has taken it up and written it), so a killed process can
// lose no more than the one record whose session has just ended, as before.
// A record's new lines reach the table file at once and the disk every
// kFlushEvery records and when the writer is done; the pass may hand the
// next record over while the writer waits for the disk.  Once an outcome
// cannot be written the writer says so (Failed), and the pass sends no
// further message: as after a kill, only that record's message may go out
// again at the next pass.  The writer also closes
// the connections of finished sessions, after the record it is writing:
// it says their QUIT and closes them, so that the pass waits neither for
// the server to be woken by the QUIT nor for a close that lingers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace qp {

class TStoreTable;

// One Internet recipient line the pass handled: as it stood waiting (in
// the form BuildRecLine gives it) and as the pass leaves it.
struct TRecipientOutcome {
  std::string waiting;
  std::string now;
};

// What one record's handling left to write.
struct TRecordOutcome {
  long id = 0;
  long recNo = 0;
  std::vector<TRecipientOutcome> internetLines;
};

// Goes to the record of id: straight to recNo, where it stood, or by its id
// on the ID tag (selected on messages) when another record stands there
// now.  False when it is gone.
bool GoToRecord(TStoreTable& messages, long id, long recNo);

class TOutboundRecordWriter {
 public:
  static constexpr int kFlushEvery = 100;
  // Connections a record of many domains leaves before its record is
  // handed over: at this many the writer ends them without waiting.
  static constexpr std::size_t kCloseBatch = 8;

  explicit TOutboundRecordWriter(const std::string& dataPath);
  // Writes what is still handed over, flushes and joins the thread.
  ~TOutboundRecordWriter();
  TOutboundRecordWriter(const TOutboundRecordWriter&) = delete;
  TOutboundRecordWriter& operator=(const TOutboundRecordWriter&) = delete;

  // Hands a record over; waits while the one before is still being written.
  void Write(TRecordOutcome outcome);
  // Waits until every record handed over is in the table file.
  void WaitWritten();
  // True once a record's outcome could not be written (a full disk, a
  // failed seek): the pass sends no further message, since what it sends
  // now could not be marked either.
  bool Failed() const { return failed_.load(); }
  // Closes Fd on the writer's thread once it has written the record it is
  // given next (or when it is done, or kCloseBatch connections wait),
  // saying QUIT on it first when sayQuit.
  void CloseLater(platform::UniqueFd Fd, bool sayQuit = false);
  // Says QUIT at once, on the calling thread, on the connections still
  // waiting to be ended that are to say it; the writer closes them later
  // as before.  A server that serves one connection after another is then
  // free for the next.
  void QuitWaiting();
  // Ends on the calling thread, at once, the connections to address still
  // waiting to be closed: those to say QUIT say it, and their server's
  // close is awaited, within bound for them all.  A server that takes one
  // connection per client is then free for the next one.
  void EndWaiting(const std::string& address, std::chrono::milliseconds bound);

 private:
  void Run();
  void WriteOne(const TRecordOutcome& outcome);
  void WriteLines(const TRecordOutcome& outcome);
  void End();
  void Written();
  void FlushWritten();

  std::unique_ptr<TStoreTable> messages_;
  int unflushed_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<TRecordOutcome> pending_;
  struct TClosing {
    platform::UniqueFd fd;
    bool sayQuit = false;
    bool quitSaid = false;
    void SayQuitOnce();
  };
  static void CloseAll(std::vector<TClosing>& closing);
  void EndTaken(std::unique_lock<std::mutex>& lock, std::vector<TClosing>& closing);

  std::vector<TClosing> closing_;
  bool writing_ = false;  // a record taken up is not yet in the table file
  bool endingTaken_ = false;  // the writer is ending connections it took
  bool stop_ = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace qp
