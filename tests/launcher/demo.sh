#!/usr/bin/env bash
# The launcher's road on a machine without a display: Xvfb, a session bus
# and a temporary HOME; prints each status the window shows and Chromium's
# answer before and after the trust click; screenshots go to
# build/launcher-demo/. Builds the Release bundle first. Needs the default
# ports free.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${QS_BUILD:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_WERROR=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target bundle >/dev/null
# The page check runs on the tests' Node.js (scripts/node.sh).
# shellcheck source=../../scripts/node.sh
. "$root/scripts/node.sh"
use_own_node
cd "$root/tests/launcher"
QS_BUNDLE="$build/bundle/Quelor-Studio" QS_NODE_MODULES="$root/tests/node/node_modules" \
  python3 -B demo.py "$root/build/launcher-demo"
