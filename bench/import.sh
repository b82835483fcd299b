#!/usr/bin/env bash
# Import benchmark: times importing two projects (validation, unpacking,
# inference, then storing with flushes) against `unzip -t` of the same
# archive on the same machine, and prints the ratios: a 60 MiB mix of a few
# hundred files, and a Lua-heavy project (300 Lua files, about 36 MB of
# text, and 22 binary files of 1 MiB). Aim: import within 1.0x of `unzip -t`.
# Then the lying archive: an end record that claims 1 or 2,000 entries
# (or a ZIP64 one that claims 1) over a central directory of 1.2 M records
# (about 61 MB), four refused at once. Aim: each refused in under 0.1 s,
# with under 16 MiB of growth. Then 2,900 end records in the tail of a
# 2,048-record archive, locating its directory or nothing (each declaring
# 65,535 entries), four refused at once, with the same aims.
#
# Usage: bench/import.sh [runs]   (default 5; builds Release in
# $QS_BENCH_BUILD, else build/bench)
set -euo pipefail

. "$(dirname "$0")/lib.sh"
runs="${1:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

command -v unzip >/dev/null || { echo "bench/import.sh needs unzip" >&2; exit 1; }

bench_build project resource_targets common
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/import_bench.cc" -o "$work/import_bench" \
  "$build/src/project/libproject.a" "$build/src/resource_targets/libresource_targets.a" \
  "$build/src/project/libproject.a" "$build/src/common/libcommon.a" \
  $(pkg-config --libs libzip icu-uc zlib) -lfmt -lssl -lcrypto -pthread

# One project: the import's phases beside `unzip -t`, medians of the runs.
measure() {
  local label=$1 zip=$2
  echo "$label: $(du -m "$zip" | cut -f1) MiB, $(unzip -Z1 "$zip" | wc -l) entries"
  read -r prepare store import < <("$work/import_bench" "$zip" "$runs" "$work" | tr -s ' =' '  ' |
    awk '{print $2, $4, $6}')
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    unzip -tqq "$zip"
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc -l)")
  done
  local unzip_t
  unzip_t=$(printf '%s\n' "${times[@]}" | sort -g | awk -v n="$runs" 'NR == int(n / 2) + 1')
  printf '  unzip -t:           %.3f s\n' "$unzip_t"
  printf '  import (prepare):   %.3f s\n' "$prepare"
  printf '  import (store):     %.3f s\n' "$store"
  printf '  import (total):     %.3f s\n' "$import"
  printf '  ratio import/unzip: %.2f (prepare alone %.2f; aim <= 1.0)\n' \
    "$(echo "$import / $unzip_t" | bc -l)" "$(echo "$prepare / $unzip_t" | bc -l)"
}

python3 "$root/bench/make_project.py" "$work/project.zip"
python3 "$root/bench/make_project.py" "$work/lua-heavy.zip" lua-heavy
measure "mix (assets and some Lua)" "$work/project.zip"
measure "Lua-heavy (300 Lua files, 22 binaries)" "$work/lua-heavy.zip"

# The lying archive, four at once.
for claim in "1" "2000" "1 zip64"; do
  read -r _ slowest _ growth _ message < <("$work/import_bench" lying $claim | tr '=' ' ')
  label="claims ${claim% *}"
  [[ "$claim" == *zip64 ]] && label="ZIP64 record claims ${claim% *}"
  printf 'lying archive (%s, 1.2 M records, 61 MB directory), four at once:\n' "$label"
  printf '  slowest refusal: %.4f s (aim < 0.1), growth: %.1f MiB (aim < 16), message: %s\n' \
    "$slowest" "$growth" "$message"
done

for kind in one-directory nowhere; do
  read -r _ slowest _ growth _ message < <("$work/import_bench" ends "$kind" | tr '=' ' ')
  printf '2,900 end records locating %s, four at once:\n' "${kind/one-/one }"
  printf '  slowest refusal: %.4f s (aim < 0.1), growth: %.1f MiB (aim < 16), message: %s\n' \
    "$slowest" "$growth" "$message"
done
