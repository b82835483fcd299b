#!/usr/bin/env bash
# The launcher against the service alone, through the Release bundle under
# Xvfb: launch -> ready text, and quit -> exit. Needs the default ports
# free. Usage: bench/launcher.sh [rounds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="${QS_BUILD:-$root/build/release}"
bench_build bundle
# Debian's own python3, which has python3-xlib for the click.
/usr/bin/python3 -B "$root/bench/launcher_bench.py" "$build/bundle/Quelor-Studio" "${1:-5}"
