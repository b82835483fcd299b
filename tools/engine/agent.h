// The agent-control socket: TCP on 127.0.0.1 only; one request line per
// connection (at most 64 KiB), one answer line, then close; a frame
// subscription keeps its connection and streams PCF2 records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screen.h"

namespace engine {

struct PointerEvent {
  std::string type;
  int x = 0;
  int y = 0;
};

class Agent {
 public:
  // `frame_counts`: log once a second the frames and bytes streamed (for
  // benchmarks; the project's log is no place for it otherwise).
  Agent(Screen& screen, int max_fps, bool frame_counts)
      : screen_(screen), max_fps_(max_fps), frame_counts_(frame_counts) {}
  ~Agent();

  // Binds 127.0.0.1:`port`; false when that fails.
  bool start(std::uint16_t port);

  // Pointer events taken by the agent, for the Lua thread.
  std::vector<PointerEvent> take_events();
  // A descriptor readable while events are pending (for the Lua wait).
  int wake_fd() const { return wake_[0]; }

 private:
  void accept_loop();
  void serve(int client);
  std::string answer(const std::string& line, bool& subscribe);
  void stream(int client);

  Screen& screen_;
  const int max_fps_;
  const bool frame_counts_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<PointerEvent> events_;  // guarded by lock_
  int clients_ = 0;                   // guarded by lock_: connection threads running
  std::condition_variable ended_;
};

}  // namespace engine
