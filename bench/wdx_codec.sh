#!/usr/bin/env bash
# WDX codec benchmark: a seeded stream of 100,000 frames (payloads of 0 to
# 1,024 bytes, 0 to 8 noise bytes between frames, 1 % with a damaged CRC)
# split by three readers fed 1,024 bytes at a time (the C++
# wdx::protocol::take_frames, WDX.parser() in Node, and the same in
# headless Chromium on /web/js/wdx.js as the service serves it), then the
# same frames built again with build_frame and WDX.frame. Five passes
# each; medians in frames/s and MB/s, and the ratios to C++ (aim for
# Chromium's split: 0.25 or better). Fails when the readers disagree on the
# frame count or the SHA-256 over the frames.
#
# Usage: bench/wdx_codec.sh [passes]   (default 5)
# The C++ reader is compiled here with -O2 from the protocol sources; the
# service only serves the script, so any build of it will do: $QS_BINARY,
# else build/asan's (built when missing).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
passes="${1:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$root/scripts/install-deps"
binary=$(asan_service)
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -o "$work/wdx_codec_bench" "$root/bench/wdx_codec_bench.cc" \
  "$root/src/wdx/protocol.cc" "$root/src/common/error.cc" "$root/src/common/sha256.cc" "$root/src/common/random.cc" \
  -lfmt -lssl -lcrypto -pthread
node "$root/bench/wdx_codec.mjs" "$work/wdx_codec_bench" "$binary" "$passes"
