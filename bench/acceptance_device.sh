#!/usr/bin/env bash
# The device stage of a hardware acceptance task beside the work it cannot
# avoid, measured in one run against a real Release service on a lab rig
# (a board whose main-chip port takes the flash and whose second port is a
# WDX screen at 115,200 baud), with `wdx-screen` and the 16 cases of
# tests/fixtures/acceptance/full.json:
#  stage:  a hardware task submitted to /api/mcp/call, `get_wdx_acceptance`
#          polled every 20 ms, from the first poll showing "flashing" to the
#          first showing "passed";
#  anchor: `start_project_flash` with the same five arguments (the project
#          imported into the workspace first) and `get_flash_job` every
#          50 ms until "written"; plus the 2 s the stage gives the device to
#          start; plus the 16 frames exchanged directly with the screen
#          (send a frame, read until its answer, next).
# Prints both medians, their ratio (aim: within 1.3x) and each side's time
# per case. Needs root (the lab publishes ports under /dev).
#
# Usage: bench/acceptance_device.sh [rounds]   (default 3; builds Release in build/bench)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rounds=${1:-3}
bench_build quelor-studio
python3 "$root/bench/acceptance_device_bench.py" "$build/src/main/quelor-studio" "$rounds"
