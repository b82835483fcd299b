#!/usr/bin/env bash
# Device upload benchmark: uploads one file (default 4 MiB) to a simulated
# device of the lab at 115,200 and at 6,000,000 baud and prints bytes per
# second beside the line rate and the protocol's ceiling. The lab publishes
# its port under /dev, so run as root. At 115,200 baud 4 MiB take about
# eight minutes; pass a smaller size for a quick look.
#
# Usage: bench/device_upload.sh [bytes] [baud...]   (builds Release in build/bench)
set -euo pipefail

. "$(dirname "$0")/lib.sh"
size="${1:-4194304}"
shift || true
bauds=("$@")
[ ${#bauds[@]} -gt 0 ] || bauds=(115200 6000000)
work="$(mktemp -d)"
lab="$root/tools/lab/lab"
port="usbserial-bench$$"
key="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
trap 'python3 "$lab" stop --dir "$work/lab" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

bench_build device_files serial common
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/device_upload_bench.cc" -o "$work/device_upload_bench" \
  "$build/src/device_files/libdevice_files.a" "$build/src/serial/libserial.a" "$build/src/common/libcommon.a" \
  -lfmt -lssl -lcrypto -pthread

cat > "$work/desc.json" <<JSON
{"devices": [{"name": "bench", "bootDelayMs": 0,
  "ports": [{"name": "$port", "protocols": ["storage"]}],
  "storage": {"key": "$key", "capacity": {"sd": 1073741824}}}]}
JSON
python3 "$lab" start --desc "$work/desc.json" --dir "$work/lab" >/dev/null
for baud in "${bauds[@]}"; do
  "$work/device_upload_bench" "/dev/cu.$port" "$key" "$baud" "$size"
done
