#include "preview/frames.h"

namespace preview {

void frame_thread(Run& run, const std::shared_ptr<FramePool>&) noexcept { run.clear_frame(); }

}  // namespace preview
