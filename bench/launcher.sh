#!/usr/bin/env bash
# The launcher against the service alone, through the Release bundle under
# Xvfb: launch -> ready text, and quit -> exit. Needs the default ports
# free. Usage: bench/launcher.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QS_BUILD:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_WERROR=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target bundle >/dev/null
# Debian's own python3, which has python3-xlib for the click.
/usr/bin/python3 -B "$root/bench/launcher_bench.py" "$build/bundle/Quelor-Studio" "${1:-5}"
