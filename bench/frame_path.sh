#!/usr/bin/env bash
# The frame path from the engine to the page: the `spinner` fixture redraws
# 800x480 at 30 and 60 frames a second and 1024x1024 at 30; a client like
# the page's frame loop (preview/frame with the last sequence on one
# keep-alive connection, paced to 60 a second, then without pauses) reads
# for 10 s a pass. Prints the engine's streamed rate beside the client's
# (aim: 0.95 or better up to 60/s), and per delivered frame the bytes the
# engine streamed, the bytes answered over HTTP, what the service read and
# wrote (/proc/<pid>/io) and what it copied in user space (memcpy and
# memmove of 4 KiB or more, counted by a preloaded shim, with allocations
# of 64 KiB or more). Aim: no frame copied on its way, that is at most the
# 8 KiB read buffer per frame, and no frame-sized allocation per frame.
#
# Usage: bench/frame_path.sh   (builds Release in build/bench)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_build quelor-studio
cc -O2 -fno-builtin -shared -fPIC -o "$work/copy_count.so" "$root/bench/copy_count.c" -lpthread
python3 "$root/bench/frame_path_bench.py" "$build/src/main/quelor-studio" "$work/copy_count.so"
