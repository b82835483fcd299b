// What the launcher's core needs of a window system: a view it draws into
// and a main loop it runs on. The GTK layer implements both; tests use a
// recording view and a manual loop with a settable clock.
//
// Threads: every View member and Loop::repeat/now are called on the main
// thread only. Loop::post may be called from any thread; it is the one way
// a completion on another thread reaches the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace launcher {

enum class Button { local, studio, safari, log, quit };
inline constexpr Button kButtons[] = {Button::local, Button::studio, Button::safari, Button::log,
                                      Button::quit};

class View {
 public:
  virtual ~View() = default;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_status(const std::string& status) = 0;
  virtual void set_button(Button button, const std::string& title, bool enabled) = 0;
  // Brings the window to the front as the key window.
  virtual void present() = 0;
  // The pending quit is answered: the window closes and the application
  // ends.
  virtual void close() = 0;
  // Opens a URL (http, https or file) with the desktop's default handler.
  virtual void open(const std::string& uri) = 0;
};

// A repeating timer; destroying the handle stops it.
class Timer {
 public:
  virtual ~Timer() = default;
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Loop() = default;
  // Runs `task` on the main thread soon. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Calls `tick` on the main thread every `interval` until the handle is
  // destroyed.
  virtual std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval,
                                        std::function<void()> tick) = 0;
  // The monotonic clock the 15-second rule counts on.
  virtual Clock::time_point now() = 0;
};

}  // namespace launcher
