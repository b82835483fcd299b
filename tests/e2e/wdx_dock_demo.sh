#!/usr/bin/env bash
# A walk through the "模拟主控 MCU" dock for newcomers: builds what is
# missing, starts a device lab with one serial screen on /dev/cu.wdxdemo
# (tools/lab/demo/wdx-dock.json with tests/fixtures/wdx/demo.wdx.json) and
# the service on free ports (scripts/run is left alone), then drives
# headless Chromium on a harness page of the service's origin. Prints each
# step; screenshots, the two downloads and the AI hand-off text go to
# build/demo/wdx-dock/. Needs root (the lab publishes its port under /dev).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
[[ $(id -u) -eq 0 ]] || { echo "run as root: the lab publishes its port under /dev" >&2; exit 1; }
"$repo/scripts/install-deps"
build="$repo/build/asan"
if [[ ! -x "$build/src/main/quelor-studio" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=ON >/dev/null
fi
cmake --build "$build" --target quelor-studio -- -j3 >/dev/null
out="$repo/build/demo/wdx-dock"
mkdir -p "$out"
QS_BINARY="$build/src/main/quelor-studio" "$repo/scripts/node" "$repo/tests/e2e/wdx_dock_demo.mjs" "$out"
