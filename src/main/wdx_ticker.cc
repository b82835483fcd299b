/*
 * Alternates one session tick with a wait that stop can cut short.
 */
#include "main/wdx_ticker.h"

namespace service {

WdxTicker::WdxTicker(std::weak_ptr<App> app) : thread_([this, app = std::move(app)] { loop(app); }) {}

void WdxTicker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WdxTicker::loop(std::weak_ptr<App> app) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Unlocked during the tick, so stop can set the flag meanwhile.
    lock.unlock();
    {
      auto strong = app.lock();
      if (!strong) return;
      strong->wdx.tick();  // never throws, never waits for a request
    }
    lock.lock();
    // The predicate is tested before waiting, so a stop during the tick is not missed.
    wake_.wait_for(lock, kPeriod, [this] { return stopping_; });
  }
}

}  // namespace service
