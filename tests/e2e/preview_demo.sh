#!/usr/bin/env bash
# Runs fixtures in the simulator of a running service (as scripts/run starts
# it): `counter` with its screen written to counter.png (status screenshot)
# and counter-frame.png (a frame record turned by tools/engine/pcf2png.py),
# a click, then `slider` with a drag, `wdx-preview` with a serial-screen
# frame, and `bad-entry` and `syntax` failing their source check.
#   tests/e2e/preview_demo.sh [port]      (default 18765)
set -euo pipefail
port=${1:-18765}
here=$(cd "$(dirname "$0")" && pwd)
api="http://127.0.0.1:$port/api/source-workspace"
origin="Origin: http://127.0.0.1:$port"
post() { curl -sS -H "$origin" -H "Content-Type: application/json" -d "$2" "$api/$1"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

import() {
  (cd "$here/../fixtures/projects/$1" && python3 -c "
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for top, _, files in os.walk('.'):
        for f in sorted(files): z.write(os.path.join(top, f))" "$work/$1.zip")
  curl -sS -H "$origin" -H "Content-Type: application/zip" --data-binary "@$work/$1.zip" "$api/import" | field '["id"]'
}
# Polls status until the phase is final, or running with a screen drawn.
settle() {
  for _ in $(seq 150); do
    status=$(post status "{\"id\":\"$1\",\"screenshot\":true}")
    phase=$(echo "$status" | field '["phase"]')
    width=$(echo "$status" | field '["screen"].get("width", 0)')
    [[ "$phase" != packing && ( "$phase" != running || "$width" != 0 ) ]] && break
    sleep 0.2
  done
}
logs() { post status "{\"id\":\"$1\",\"screenshot\":false}" | python3 -c "
import json, sys
for line in json.load(sys.stdin)['logs']:
    if '$2' in line: print('   ', line)"; }
token=$(python3 -c "import secrets; print(secrets.token_hex(16))")

id=$(import counter)
echo "counter: project $id"
run=$(post start "{\"id\":\"$id\",\"preview\":\"$token\"}" | field '["runId"]')
settle "$id"
echo "phase $phase, validation $(echo "$status" | field '["validation"]["status"]')"
echo "$status" | python3 -c "import base64,json,sys; open('counter.png','wb').write(base64.b64decode(json.load(sys.stdin)['screen']['data']))"
echo "screen written to counter.png"
curl -sS -H "$origin" -H "Content-Type: application/json" -d "{\"id\":\"$id\",\"runId\":\"$run\"}" \
  -o "$work/frame.pcf2" "$api/preview/frame"
echo "preview/frame: $(stat -c %s "$work/frame.pcf2") bytes beginning $(head -c 4 "$work/frame.pcf2")"
"$here/../../tools/engine/pcf2png.py" "$work/frame.pcf2" counter-frame.png
sequence=$(python3 -c "import struct,sys; print(struct.unpack('<I', open(sys.argv[1],'rb').read()[4:8])[0])" "$work/frame.pcf2")
code=$(curl -sS -o /dev/null -w '%{http_code}' -H "$origin" -H "Content-Type: application/json" \
  -d "{\"id\":\"$id\",\"runId\":\"$run\",\"sequence\":$sequence}" "$api/preview/frame")
echo "the same frame asked again with sequence $sequence: $code"
echo "click on the button: $(post click "{\"id\":\"$id\",\"runId\":\"$run\",\"x\":160,\"y\":120}")"
sleep 1
logs "$id" studio_state
post stop "{\"id\":\"$id\"}" >/dev/null
settle "$id"
echo "stop: $phase"

id=$(import slider)
run=$(post start "{\"id\":\"$id\",\"preview\":\"$token\"}" | field '["runId"]')
settle "$id"
echo "slider: drag (10,120) to (70,60): $(post drag "{\"id\":\"$id\",\"runId\":\"$run\",\"fromX\":10,\"fromY\":120,\"x\":70,\"y\":60}")"
sleep 1
logs "$id" studio_state

id=$(import wdx-preview)
run=$(post start "{\"id\":\"$id\",\"preview\":\"$token\"}" | field '["runId"]')
settle "$id"
echo "wdx-preview: frame AA 55 01 00 01 8F FE E4: $(post preview/wdx "{\"id\":\"$id\",\"preview\":\"$token\",\"runId\":\"$run\",\"frame\":\"AA 55 01 00 01 8F FE E4\"}")"
sleep 1
logs "$id" STUDIO_WDX
post stop "{\"id\":\"$id\"}" >/dev/null

for name in bad-entry syntax; do
  id=$(import "$name")
  post start "{\"id\":\"$id\"}" >/dev/null
  settle "$id"
  echo "$name: $phase, validation $(echo "$status" | field '["validation"]["status"]')"
  echo "$status" | python3 -c "
import json, sys
status = json.load(sys.stdin)
for e in status['validation']['syntaxErrors']: print('    syntax error:', e)
for line in status['logs'][-2:]: print('   ', line)"
done
