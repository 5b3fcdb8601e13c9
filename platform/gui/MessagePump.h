// The message pump of the GUI thread: runs the window-message queue of the
// thread that owns the desktop (platform/WindowMessages.h) inside the
// toolkit's own event loop, so that both kinds of events reach that thread.
//
// Whenever something reaches the thread's queue (a post, a send from
// another thread, a quit, a timer change), the queue's wake hook schedules
// a pump on the toolkit's loop; a single-shot toolkit timer covers the next
// window-layer timer.  A pump serves the waiting sends and dispatches the
// waiting messages.  WM_QUIT ends Run(), which returns its exit code.
// Nested toolkit loops (a modal menu or dialog) keep pumping.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <memory>

namespace qp::platform {

class MessagePump : public QObject {
  Q_OBJECT

 public:
  // Hooks into the calling thread's queue, which must be the GUI thread.
  explicit MessagePump(QObject* parent = nullptr);
  ~MessagePump() override;

  // Runs the toolkit loop until WM_QUIT reaches the thread's queue, and
  // returns the quit's exit code.  A quit that came while Run was not
  // running ends the next Run at once.
  int Run();

  // Serves sends and dispatches messages waiting now (also run by the
  // toolkit loop on its own).
  Q_INVOKABLE void Pump();

  // True once a WM_QUIT was taken and not yet consumed by Run.
  bool QuitSeen() const { return quitSeen_; }

 private:
  struct Shared;
  void armTimer();

  std::shared_ptr<Shared> shared_;
  QTimer timer_;
  QEventLoop* loop_ = nullptr;
  bool quitSeen_ = false;
  int exitCode_ = 0;
};

}  // namespace qp::platform
