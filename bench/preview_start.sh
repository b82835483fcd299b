#!/usr/bin/env bash
# Simulator start: `start` with a fresh owner token, then `status` (with a
# screenshot) every 10 ms until the screen has a width, for a project of
# 200 Lua files (2 MiB) and 8 MiB of resources; beside it, on the same
# files as the run lays them out, the three steps a start cannot avoid run
# directly: the flashing tool's analysis, the engine's packing, and the
# headless engine until its agent socket answers a screenshot with a width.
# Prints both medians and their ratio (aim: the service within 1.5x).
# Then the engine's part (packing and headless to the first screen) through
# the service's child-process runner, in the box a preview starts it in and
# without it, alternating rounds: the box's cost (aim: under 5%).
#
# Usage: bench/preview_start.sh [rounds]   (default 5; builds Release in build/bench)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rounds=${1:-5}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bench_build quelor-studio process common
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/engine_start_bench.cc" -o "$work/engine_start_bench" \
  "$build/src/process/libprocess.a" "$build/src/common/libcommon.a" -lfmt -lcrypto -lseccomp -pthread
python3 "$root/bench/preview_start_bench.py" "$build/src/main/quelor-studio" "$rounds" "$work/engine_start_bench"
