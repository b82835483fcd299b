#!/usr/bin/env bash
# Designer preparation on a cache hit: a 30 MiB design bundle (a few hundred
# Lua and PNG files) is prepared through the device-helper API twice; the
# second call builds nothing but hashes everything again. It is reported
# beside an anchor measured in the same run: `base64 -d` of the same request
# text, `unzip -t` of the bundle and `sha256sum` of every file the call must
# hash (the tool, the installed image twice, script.bin and the staged
# files). Aim: the cache hit within 2x of the anchor.
#
# Usage: bench/design_prepare.sh [rounds]   (default 5; builds Release in
#                                            build/bench, or in $QS_BENCH_BUILD)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rounds=${1:-5}
bench_build quelor-studio
python3 "$root/bench/design_prepare_bench.py" "$build/src/main/quelor-studio" "$rounds"
