// The time source of a file-transfer session: deadlines, statistics and
// pauses. The system clock is monotonic and safe to share between
// threads; tests use a fake one that moves only when told to, so
// time-outs and retries cost no real waiting.
#pragma once

#include <chrono>

namespace device_files {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Gives the thread away for `length`.
  virtual void sleep(duration length) = 0;
  // Waits `length` without giving the thread away: for pauses far below
  // the scheduler's granularity, which a sleep would overshoot.
  virtual void spin(duration length) = 0;
  // Lets other threads run once.
  virtual void yield() = 0;
};

// The steady clock of the machine.
Clock& system_clock();

}  // namespace device_files
