#!/usr/bin/env bash
# Download benchmark from the workspace page: the lab's demo project with
# 4 MiB of SD resources written to a lab board at 6,000,000 baud, five times
# from the page (the click on "开始下载" to the success notice) alternating
# with five downloads through the API as bench/flash_job.sh makes them
# (flash/start, then flash/job every 50 ms until "written"), with the same
# request the page sent. Reports both medians, their ratio and their
# difference; the page's extra time should stay within one 850 ms poll plus
# the dialog's own requests. The lab publishes its port under /dev: run as
# root.
#
# Usage: bench/page_download.sh [rounds]   (default 5; builds Release in
# build/bench unless QS_BINARY names a binary)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
"$root/scripts/install-deps"
if [[ -z "${QS_BINARY:-}" ]]; then
  bench_build quelor-studio
  export QS_BINARY="$build/src/main/quelor-studio"
fi
cd "$root/tests/node"
"$root/scripts/node" "$root/bench/page_download.mjs" "${1:-5}"
