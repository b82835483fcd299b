#!/usr/bin/env bash
# The stand-in engine on two programs of its own, run headless to their end
# (packing not counted): an allocation-heavy one (tables, strings, closures
# and garbage through the Lua state's budget) and a file-heavy one (files
# written, read line by line, renamed and removed, saved atomically over
# the last save, through the sandbox's file functions, under the disk
# budget). Prints the median of each.
# With a second engine (for example one built from an older tree), the two
# run in alternating rounds, each first in every other one, and their
# ratio is printed.
#
# Usage: bench/engine_programs.sh [rounds] [other-engine]   (default 7;
#        builds Release in build/bench)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rounds=${1:-7}
bench_build quelor-lua
python3 "$root/bench/engine_programs_bench.py" "$rounds" "$build/src/main/pc/quelor-lua" ${2:+"$2"}
