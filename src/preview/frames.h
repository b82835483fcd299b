// The simulator's frame stream: the frame thread of a run keeps the newest
// frame record in the run's latest frame slot.
#pragma once

#include <memory>

#include "preview/run.h"

namespace preview {

class FramePool;

// The body of a run's frame thread; never throws.
void frame_thread(Run& run, const std::shared_ptr<FramePool>& pool) noexcept;

}  // namespace preview
