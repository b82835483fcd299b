#!/usr/bin/env bash
# Resource upload benchmark: uploads 256 MiB (random bytes) through the
# HTTP API of a running service in 4 MiB chunks, as the workspace page
# does, and times it against `sha256sum` of the same bytes on the same
# machine, in several rounds (new bytes each round, the anchor and the
# upload back to back), and prints the medians. The upload appends and
# hashes every chunk as it comes and flushes the blob before the rename.
# Aim: the upload within 1.5x of `sha256sum`.
#
# Usage: bench/resources.sh [MiB] [rounds]   (default 256 and 5; builds
# Release in $QS_BENCH_BUILD, else build/bench)
set -euo pipefail

. "$(dirname "$0")/lib.sh"
mib="${1:-256}"
rounds="${2:-5}"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT

bench_build quelor-studio

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/blob"
start_service "$work"

# One keep-alive connection, 4 MiB chunks read from the file as they go.
cat >"$work/upload.py" <<'PY'
import hashlib, http.client, json, os, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
size = os.path.getsize(path)
with open(path, "rb") as f:
    digest = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else None
if digest is None:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    digest = h.hexdigest()
origin = f"http://127.0.0.1:{port}"
conn = http.client.HTTPConnection("127.0.0.1", port)
start = time.monotonic()
offset = 0
# One buffer for every chunk, as a page reuses its read buffer.
room = memoryview(bytearray(4 * 1024 * 1024))
with open(path, "rb") as f:
    while offset < size:
        f.seek(offset)
        chunk = room[:f.readinto(room)]
        conn.request("POST", "/api/source-workspace/resources/chunk", body=chunk, headers={
            "Origin": origin, "Content-Type": "application/octet-stream", "X-Studio-Sha256": digest,
            "X-Studio-Size": str(size), "X-Studio-Offset": str(offset)})
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            sys.exit(f"chunk at {offset}: {reply.status} {body!r}")
        offset = json.loads(body)["offset"]
print(f"{time.monotonic() - start:.3f}")
PY

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
hashes=() uploads=() ratios=()
for round in $(seq "$rounds"); do
  # New bytes each round, so no upload finds its blob already cached.
  printf '%08d' "$round" | dd of="$work/blob" conv=notrunc status=none
  start=$(date +%s.%N)
  sha256sum "$work/blob" >/dev/null
  end=$(date +%s.%N)
  hash_s=$(echo "$end - $start" | bc -l)
  upload_s=$(python3 "$work/upload.py" "$port" "$work/blob")
  find "$work" -path "*/source-assets/*" -type f -delete
  printf 'round %d: sha256sum %.3f s, upload %.3f s, ratio %.2f\n' "$round" "$hash_s" "$upload_s" \
    "$(echo "$upload_s / $hash_s" | bc -l)"
  hashes+=("$hash_s") uploads+=("$upload_s") ratios+=("$(echo "$upload_s / $hash_s" | bc -l)")
done

hash_s=$(printf '%s\n' "${hashes[@]}" | median)
upload_s=$(printf '%s\n' "${uploads[@]}" | median)
printf 'bytes:             %d MiB in 4 MiB chunks, %d rounds, medians\n' "$mib" "$rounds"
printf 'sha256sum:         %.3f s (%.0f MiB/s)\n' "$hash_s" "$(echo "$mib / $hash_s" | bc -l)"
printf 'upload:            %.3f s (%.0f MiB/s)\n' "$upload_s" "$(echo "$mib / $upload_s" | bc -l)"
printf 'ratio upload/hash: %.2f (median of the rounds; aim <= 1.5)\n' "$(printf '%s\n' "${ratios[@]}" | median)"
