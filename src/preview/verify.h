// Scripted interaction checks: click on the simulated screen, wait, and
// compare the state the project logs ("studio_state" lines) with expected
// values, step by step.
//
// Runs on the blocking pool; holds the run's pointer lock (try_lock) for
// the whole scenario, so page input and other checks of the run are
// refused meanwhile. Takes no other lock across an engine call.
#pragma once

#include "common/json.h"
#include "preview/run.h"

namespace preview {

inline constexpr std::size_t kMaxSteps = 32;
inline constexpr std::int64_t kMaxScenarioWaitMs = 45'000;

// The check report {"execution", "passed", "runId", "skipped", "steps"};
// throws common::Error for an invalid step list or a run that cannot be
// checked.
common::json verify(Run& run, const common::json& steps);

// Whether `actual` is equivalent to `expected` (numbers by value, objects
// with the same members, arrays element by element).
bool equivalent(const common::json& actual, const common::json& expected);

}  // namespace preview
