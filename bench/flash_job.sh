#!/usr/bin/env bash
# Flash job benchmark: the lab's demo project with 4 MiB of SD resources
# flashed through the service onto a lab device at 6,000,000 baud, from the
# flash/start reply to "written", beside the same work done directly (the
# stand-in tool's flash, the 3 s pause, connect, upload and restart).
# The lab publishes its port under /dev, so run as root.
#
# Usage: bench/flash_job.sh [rounds]   (builds Release in build/release)
set -euo pipefail

. "$(dirname "$0")/lib.sh"
build="${QS_BUILD:-$root/build/release}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bench_build quelor-studio device_files serial common
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/resource_upload_bench.cc" -o "$work/resource_upload_bench" \
  "$build/src/device_files/libdevice_files.a" "$build/src/serial/libserial.a" "$build/src/common/libcommon.a" \
  -lfmt -lssl -lcrypto -pthread
python3 -B "$root/bench/flash_job_bench.py" "$build/src/main/quelor-studio" "$work/resource_upload_bench" "${1:-3}"
