// The time constants of simulator previews, in one place. Tests shrink
// them; the service uses the defaults.
#pragma once

#include <chrono>

namespace preview {

struct Timing {
  // A closed owner token blocks starts with it this long.
  std::chrono::milliseconds closed_token_life{120'000};
  // Engine packing and the flashing tool's source analysis.
  std::chrono::milliseconds packing_limit{35'000};
  std::chrono::milliseconds analysis_limit{15'000};
  // Connect, read and write limit of one agent call.
  std::chrono::milliseconds agent_call{800};
  // Frame stream: one connection attempt, the pause between attempts, the
  // socket's read and write limit, the phase poll while packing.
  std::chrono::milliseconds frame_connect{300};
  std::chrono::milliseconds frame_retry{100};
  std::chrono::milliseconds frame_io{2'000};
  std::chrono::milliseconds packing_poll{50};
  // Pointer drags: after "down" and after each accepted "move".
  std::chrono::milliseconds drag_down_pause{35};
  std::chrono::milliseconds drag_move_pause{22};
  // Serial-screen input hand-over: how long a pending file is waited for,
  // and how often it is looked at.
  std::chrono::milliseconds input_handover{1'000};
  std::chrono::milliseconds input_poll{25};
  // Scripted checks: the state poll.
  std::chrono::milliseconds check_poll{50};
};

}  // namespace preview
