/*
 * Implements the Clock interface on the machine's steady clock and hands out one shared instance,
 * built on first use, which holds no data of its own.
 */
#include "device_files/clock.h"

#include <thread>

namespace device_files {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(duration length) override { std::this_thread::sleep_for(length); }
  void spin(duration length) override {
    const auto until = std::chrono::steady_clock::now() + length;
    // Busy-waits on purpose and keeps a core occupied, so it suits very short lengths.
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  void yield() override { std::this_thread::yield(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace device_files
