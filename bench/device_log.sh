#!/usr/bin/env bash
# Device-log throughput: a lab device logs the start-up marker line every
# millisecond at 6,000,000 baud; a device-log session reads it for 10 s
# (polled at the page's 750 ms) and its readyCount is set beside the count
# the stand-in tool delivers when run directly on the same device for the
# same time. The ratio should stay at 0.95 or above. Needs root (the lab
# publishes its port under /dev).
#
# Usage: bench/device_log.sh [seconds]   (default 10; builds Release in
#                                         build/bench, or in $QS_BENCH_BUILD)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
seconds=${1:-10}
bench_build quelor-studio
python3 "$root/bench/device_log_bench.py" "$build/src/main/quelor-studio" "$seconds"
