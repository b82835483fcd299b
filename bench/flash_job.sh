#!/usr/bin/env bash
# Flash job benchmark: the lab's demo project with 4 MiB of SD resources
# flashed through the service onto a lab device at 6,000,000 baud, from the
# flash/start reply to "written", beside the same work done directly (the
# stand-in tool's flash, the 3 s pause, connect, upload and restart).
# The lab publishes its port under /dev, so run as root.
#
# Usage: bench/flash_job.sh [rounds]   (builds Release in build/release)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${QS_BUILD:-$repo/build/release}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_WERROR=OFF >/dev/null
cmake --build "$build" --parallel 4 --target quelor-studio device_files serial common >/dev/null
c++ -std=c++20 -O2 -I"$repo/src" "$here/resource_upload_bench.cc" -o "$work/resource_upload_bench" \
  "$build/src/device_files/libdevice_files.a" "$build/src/serial/libserial.a" "$build/src/common/libcommon.a" \
  -lfmt -lssl -lcrypto -pthread
python3 -B "$here/flash_job_bench.py" "$build/src/main/quelor-studio" "$work/resource_upload_bench" "${1:-3}"
