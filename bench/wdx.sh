#!/usr/bin/env bash
# Round trip of a WDX variable write and its acknowledgement through the
# HTTP API (wdx/send, then wdx/read until the 0xF0 arrives) against the
# device lab's simulated screen at 115,200 baud, beside the time the two
# frames need on the line. Needs root (the lab publishes ports under /dev).
#
# Usage: bench/wdx.sh [round trips]   (default 200; builds Release in build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trips=${1:-200}
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_SANITIZE=OFF -DQS_TESTS=OFF >/dev/null
cmake --build "$build" --target quelor-studio -- -j3 >/dev/null
python3 "$root/bench/wdx_bench.py" "$build/src/main/quelor-studio" "$trips"
