#!/usr/bin/env bash
# The simulator stage of an acceptance task beside the work it cannot
# avoid, measured in one run against a real Release service:
#  stage:  `wdx-screen` with the basic suite submitted straight to
#          /api/mcp/call, `get_wdx_acceptance` polled every 20 ms until
#          "simulation_passed";
#  anchor: the same files laid out as a preview lays them out, then the
#          tool's analysis, the engine's packing of app/ (main.lua being the
#          mock script followed by the project's text) and the headless
#          engine until the fourth case's marker line.
# Prints both medians and their ratio (aim: within 1.15x).
#
# Usage: bench/acceptance_sim.sh [rounds]   (default 5; builds Release in build/bench)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rounds=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_build quelor-studio wdx_acceptance
libs=("$build"/src/{wdx_acceptance,project,resource_targets,wdx,common}/lib*.a)
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/acceptance_harness.cc" -o "$work/acceptance_harness" \
  -Wl,--start-group "${libs[@]}" -Wl,--end-group \
  $(pkg-config --libs libzip icu-uc zlib) -lfmt -lboost_regex -lssl -lcrypto -pthread
python3 "$root/bench/acceptance_sim_bench.py" "$build/src/main/quelor-studio" "$work/acceptance_harness" "$rounds"
