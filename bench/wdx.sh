#!/usr/bin/env bash
# Round trip of a WDX variable write and its acknowledgement through the
# HTTP API (wdx/send, then wdx/read until the 0xF0 arrives) against the
# device lab's simulated screen at 115,200 baud, beside the time the two
# frames need on the line. Needs root (the lab publishes ports under /dev).
#
# Usage: bench/wdx.sh [round trips]   (default 200; builds Release in build/bench)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
trips=${1:-200}
bench_build quelor-studio
python3 "$root/bench/wdx_bench.py" "$build/src/main/quelor-studio" "$trips"
