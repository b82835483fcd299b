#!/usr/bin/env bash
# Workspace page frame benchmark: the spinner fixture redrawing its whole
# screen at 800x480 (30 and 60 times a second, the engine's maxFps raised to
# 60) and at 1024x1024 (30 a second), each for 10 s with the workspace page
# open in headless Chromium. Reports the frames the page painted per second
# (distinct sequence numbers its preview/frame requests carried), the
# frames the engine streamed per second (its once-a-second I/engine lines,
# read through status), their ratio (aim: 0.9 or better at 30 a second),
# and the status requests per second while binary frames flow.
#
# Usage: bench/page_frames.sh [seconds]   (default 10)
# Uses $QS_BINARY, else build/asan's service (built when missing).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
"$root/scripts/install-deps"
QS_BINARY=$(asan_service quelor-lua)
export QS_BINARY
cd "$root/tests/node"
node "$root/bench/page_frames.mjs" "${1:-10}"
