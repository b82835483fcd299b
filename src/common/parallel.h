// Independent pieces of one job spread over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace common {

// Runs task(i) for every i in [0, count), each exactly once, on up to four
// threads (the caller's among them, none beyond the machine's cores), and
// returns when all have run. Tasks must not throw: each keeps its own
// outcome for the caller to read afterwards, in whatever order it needs.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace common
