// The serial-screen session ticker: a thread that calls wdx::Wdx::tick on
// App's session holder every 80 ms, so a session's port is drained between
// requests and an idle session ends on time. It holds App only weakly (it
// never keeps App alive) and ends when App is gone or `stop` is called;
// `stop` (or the destructor) joins it, and must run before App is
// released at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "main/app.h"

namespace service {

class WdxTicker {
 public:
  static constexpr std::chrono::milliseconds kPeriod{80};

  explicit WdxTicker(std::weak_ptr<App> app);
  ~WdxTicker() { stop(); }
  WdxTicker(const WdxTicker&) = delete;
  WdxTicker& operator=(const WdxTicker&) = delete;

  // Ends the thread and waits for it. Idempotent.
  void stop();

 private:
  void loop(std::weak_ptr<App> app);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once the members above exist
};

}  // namespace service
