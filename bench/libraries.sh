#!/usr/bin/env bash
# Library-resolution benchmark: resolves the extension libraries of a
# generated project of 500 Lua files (5 MiB) against a default-library
# snapshot and prints the median time of several runs, then the time to
# scan 8 MiB of unclosed quotes.
#
# Usage: bench/libraries.sh [runs]   (default 5; builds Release in build/bench)
set -euo pipefail

. "$(dirname "$0")/lib.sh"
runs="${1:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bench_build lua_libraries default_libraries lua fetch common
c++ -std=c++20 -O2 -I"$root/src" "$root/bench/libraries_bench.cc" -o "$work/libraries_bench" \
  "$build/src/lua_libraries/liblua_libraries.a" "$build/src/default_libraries/libdefault_libraries.a" \
  "$build/src/lua/liblua.a" "$build/src/fetch/libfetch.a" "$build/src/common/libcommon.a" \
  $(pkg-config --libs libzip libcurl) -lfmt -lssl -lcrypto -pthread

"$work/libraries_bench" "$runs"
