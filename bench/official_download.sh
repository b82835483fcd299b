#!/usr/bin/env bash
# Official image download benchmark: the origin stand-in serves one image of
# 24,117,248 bytes (the largest the service accepts); a small driver runs
# download_official_soc five times cold (empty image store) and five times
# as a store hit, beside curl + sha256sum of the same URL (cold) and
# sha256sum of the stored image (hit), timed in the same run. Prints the
# medians and both ratios (service / bare tools).
#
# Usage: bench/official_download.sh [runs]   (default 5; builds Release in build/bench)
set -euo pipefail

. "$(dirname "$0")/lib.sh"
runs="${1:-5}"
size=24117248
work="$(mktemp -d)"
origin_pid=""
trap '[ -n "$origin_pid" ] && kill "$origin_pid" 2>/dev/null; rm -rf "$work"' EXIT

bench_build flash
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/official_download_bench.cc" -o "$work/official_download_bench" \
  -Wl,--start-group "$build"/src/*/lib*.a -Wl,--end-group \
  $(pkg-config --libs libzip libcurl sqlite3 icu-uc icu-i18n zlib) -lboost_regex -lfmt -lssl -lcrypto -pthread

name="Quelor-SoC_V1035_Vyx5303_103.soc"
cat > "$work/firmware.json" <<JSON
{"resources": [{"name": "Vyx5303", "children": [{"name": "quelor_Vyx5303", "versions": [
  {"files": [{"name": "$name", "size": $size, "path": "bench/$name"}]}]}]}]}
JSON
python3 -B "$root/tools/origin/serve.py" --port 0 --firmware "$work/firmware.json" > "$work/origin.out" &
origin_pid=$!
until grep -q READY "$work/origin.out" 2>/dev/null; do
  kill -0 "$origin_pid"
  sleep 0.1
done
origin="$(sed -n 's/^READY //p' "$work/origin.out")"
sha="$(curl -s --noproxy '*' "$origin/__stats" | python3 -c "import json,sys; print(json.load(sys.stdin)['images']['bench/$name']['sha256'])")"
url="$origin/files/bench/Quelor%2DSoC%5FV1035%5FVyx5303%5F103%2Esoc"

service="$("$work/official_download_bench" "$url" "$name" "$sha" "$size" "$work/state" "$runs")"
stored="$work/state/official-firmware/$sha.soc"

# The bare tools, timed the same way: one line of seconds per run.
python3 - "$url" "$stored" "$runs" "$service" <<'PY'
import statistics, subprocess, sys, time
url, stored, runs, service = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def timed(command):
    start = time.monotonic()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start
cold = statistics.median(timed(f"curl -s --noproxy '*' '{url}' | sha256sum") for _ in range(runs))
hit = statistics.median(timed(f"sha256sum '{stored}'") for _ in range(runs))
ours = dict(part.split("=") for part in service.split())
print(f"service: cold={float(ours['cold']):.4f}s hit={float(ours['hit']):.4f}s")
print(f"tools:   cold={cold:.4f}s (curl + sha256sum) hit={hit:.4f}s (sha256sum)")
print(f"ratio:   cold={float(ours['cold']) / cold:.2f} (aim <= 1.2) hit={float(ours['hit']) / hit:.2f} (aim <= 1.1)")
PY
