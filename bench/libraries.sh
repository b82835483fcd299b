#!/usr/bin/env bash
# Library-resolution benchmark: resolves the extension libraries of a
# generated project of 500 Lua files (5 MiB) against a default-library
# snapshot and prints the median time of several runs, then the time to
# scan 8 MiB of unclosed quotes.
#
# Usage: bench/libraries.sh [runs]   (default 5; builds Release in build/bench)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build/bench"
runs="${1:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_SANITIZE=OFF -DQS_TESTS=OFF >/dev/null 2>&1
ninja -C "$build" -j3 design_flash default_libraries lua fetch common >/dev/null
c++ -std=c++20 -O2 -I"$repo/src" "$here/libraries_bench.cc" -o "$work/libraries_bench" \
  "$build/src/design_flash/libdesign_flash.a" "$build/src/default_libraries/libdefault_libraries.a" \
  "$build/src/lua/liblua.a" "$build/src/fetch/libfetch.a" "$build/src/common/libcommon.a" \
  $(pkg-config --libs libzip libcurl) -lfmt -lssl -lcrypto -pthread

"$work/libraries_bench" "$runs"
