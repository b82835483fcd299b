#!/usr/bin/env bash
# The MCP bridge's cost beside a direct call to the service, measured in one
# run against a real Release service:
#  (a) mean time of get_wdx_protocol through one bridge session beside POSTs
#      of the same call body straight to /api/mcp/call on one keep-alive
#      connection (aim: within 1.5x);
#  (b) submit_source_draft of a 23 MiB project named by archive_path through
#      the bridge beside one POST of the same prepared call body (aim: within
#      1.3x: reading, base64 and forwarding beside the service's own import
#      and store).
#
# Usage: bench/mcp_bridge.sh [calls] [submissions]   (defaults 1000 and 3;
# builds Release in build/bench). Besides the times it prints the CPU time
# of each process per call, which a loaded machine disturbs less.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
calls=${1:-1000}
rounds=${2:-3}
bench_build quelor-studio
python3 "$root/bench/mcp_bridge_bench.py" "$build/src/main/quelor-studio" "$calls" "$rounds"
