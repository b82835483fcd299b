#!/usr/bin/env bash
# How long the port listing takes (POST wdx/ports) with the stand-in tool
# and 16 simulated ports, beside a bare run of the tool's serial list: the
# service's own share (classifying, /dev scan, JSON, HTTP) must stay small
# next to the tool's run. Needs root (the lab publishes ports under /dev).
#
# Usage: bench/ports.sh [listings]   (default 100; builds Release in build/bench,
#                                     or in $QS_BENCH_BUILD)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
listings=${1:-100}
bench_build quelor-studio
python3 "$root/bench/ports_bench.py" "$build/src/main/quelor-studio" "$listings"
