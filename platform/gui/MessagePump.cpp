// The window-message queue of the GUI thread run inside the toolkit loop.
#include "platform/gui/MessagePump.h"

#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <mutex>

#include "platform/WindowMessages.h"

namespace qp::platform {

// What the wake hook needs, shared with threads that may call it while the
// pump is being destroyed: the hook posts only while the pump is alive.
struct MessagePump::Shared {
  std::mutex lock;
  MessagePump* pump = nullptr;
  std::atomic<bool> scheduled{false};
};

namespace {
// Messages handled by one pump before the toolkit gets its turn again.
constexpr int kMessagesPerPump = 64;
}  // namespace

MessagePump::MessagePump(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>()) {
  shared_->pump = this;
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &MessagePump::Pump);
  std::weak_ptr<Shared> weak = shared_;
  SetQueueWakeHook([weak] {
    auto shared = weak.lock();
    if (!shared || shared->scheduled.exchange(true)) return;
    std::lock_guard guard(shared->lock);
    if (shared->pump)
      QMetaObject::invokeMethod(shared->pump, "Pump", Qt::QueuedConnection);
  });
  // Messages queued before the pump existed.
  shared_->scheduled = true;
  QMetaObject::invokeMethod(this, "Pump", Qt::QueuedConnection);
}

MessagePump::~MessagePump() {
  SetQueueWakeHook({});
  std::lock_guard guard(shared_->lock);
  shared_->pump = nullptr;
}

void MessagePump::Pump() {
  shared_->scheduled = false;
  MSG msg;
  int handled = 0;
  while (!quitSeen_ && PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT && msg.hwnd == 0) {
      quitSeen_ = true;
      exitCode_ = static_cast<int>(msg.wParam);
      if (loop_) loop_->exit(exitCode_);
      break;
    }
    DispatchMessage(msg);
    if (++handled == kMessagesPerPump) {
      if (!shared_->scheduled.exchange(true))
        QMetaObject::invokeMethod(this, "Pump", Qt::QueuedConnection);
      break;
    }
  }
  armTimer();
}

void MessagePump::armTimer() {
  auto next = TimeToNextTimer();
  if (!next) {
    timer_.stop();
    return;
  }
  timer_.start(static_cast<int>(std::min<long long>(next->count(), 1 << 30)));
}

int MessagePump::Run() {
  if (!quitSeen_) {
    QEventLoop loop;
    loop_ = &loop;
    Pump();
    if (!quitSeen_) loop.exec();
    loop_ = nullptr;
  }
  quitSeen_ = false;
  return exitCode_;
}

}  // namespace qp::platform
