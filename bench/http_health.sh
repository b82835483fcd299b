#!/usr/bin/env bash
# Throughput and latency of GET /api/health, alone and while 64 slow
# operations (ZIP imports of a large archive, kept busy) occupy the
# blocking pool: the health answer must not wait behind the pool.
# Needs wrk (Debian package). Usage: bench/http_health.sh [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
seconds=${1:-10}
bench_build quelor-studio
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
start_service "$work"

echo "== /api/health alone"
wrk -t2 -c32 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|50%|90%|99%'

# 64 concurrent slow operations: each imports a 24 MiB project (random,
# incompressible) that the pool must unpack, check and hash, over and over.
python3 - "$port" "$seconds" <<'PY' &
import io, os, socket, sys, threading, time, zipfile
port, seconds = int(sys.argv[1]), float(sys.argv[2]) + 2
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
    z.writestr("main.lua", "print(1)\n")
    z.writestr("data/blob.bin", os.urandom(24 * 1024 * 1024))
body = buffer.getvalue()
def hammer():
    end = time.time() + seconds
    while time.time() < end:
        with socket.create_connection(("127.0.0.1", port)) as s:
            head = (f"POST /api/source-workspace/import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    f"Origin: http://127.0.0.1:{port}\r\nContent-Type: application/zip\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
            s.sendall(head + body)
            while s.recv(65536):
                pass
threads = [threading.Thread(target=hammer) for _ in range(64)]
for t in threads: t.start()
for t in threads: t.join()
PY
load=$!
sleep 1
echo "== /api/health while 64 imports keep the pool busy"
wrk -t2 -c32 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|50%|90%|99%'
wait $load
