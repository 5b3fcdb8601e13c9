// The local delivery thread: a store pass every interval until it is told
// to stop.
#include "server/delivery/LocalServer.h"

#include <memory>
#include <string>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "platform/DebugOutput.h"
#include "server/host/ServerControl.h"
#include "store/LocalDelivery.h"
#include "store/StoreError.h"

namespace qp {

namespace {

std::mutex instanceLock;
std::unique_ptr<TLocalServer> instance;

}  // namespace

TLocalServer::TLocalServer(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { Execute(); }) {}

TLocalServer::~TLocalServer() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TLocalServer::Terminate() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
}

void TLocalServer::Execute() {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(mutex_);
      wake_.wait_for(guard, interval_, [this] { return terminated_.load(); });
      if (terminated_) return;
    }
    try {
      LocalDeliveryPass([this] { return StopAll.load() || terminated_.load(); });
    } catch (const std::exception&) {
      // The table could not be used: this pass ends, the next one tries again.
      LogCaught(kLogISP, "Local delivery pass");
    }
    ++passes_;
  }
}

void StartLocalServer() {
  std::lock_guard<std::mutex> guard(instanceLock);
  if (LocalRunning.load()) return;
  instance = std::make_unique<TLocalServer>();
  LocalRunning = true;
  platform::OutputDebugString("Local server process created.\r\n");
}

void StopLocalServer() {
  std::unique_ptr<TLocalServer> stopping;
  {
    std::lock_guard<std::mutex> guard(instanceLock);
    stopping = std::move(instance);
  }
  // Stopping only joins the thread, which ends its pass by itself.
  stopping.reset();
  LocalRunning = false;
  platform::OutputDebugString("Local server process destroyed.\r\n");
}

}  // namespace qp
