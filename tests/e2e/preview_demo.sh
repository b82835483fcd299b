#!/usr/bin/env bash
# Runs the `counter` fixture in the simulator of a running service (as
# scripts/run starts it) and writes its screen to counter.png.
#   tests/e2e/preview_demo.sh [port]      (default 18765)
set -euo pipefail
port=${1:-18765}
here=$(cd "$(dirname "$0")" && pwd)
api="http://127.0.0.1:$port/api/source-workspace"
origin="Origin: http://127.0.0.1:$port"
post() { curl -sS -H "$origin" -H "Content-Type: application/json" -d "$2" "$api/$1"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

zip=$(mktemp --suffix=.zip)
trap 'rm -f "$zip"' EXIT
(cd "$here/../fixtures/projects/counter" && python3 -c "
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z: z.write('main.lua')" "$zip")
id=$(curl -sS -H "$origin" -H "Content-Type: application/zip" --data-binary "@$zip" "$api/import" | field '["id"]')
token=$(python3 -c "import secrets; print(secrets.token_hex(16))")
echo "project $id"
post start "{\"id\":\"$id\",\"preview\":\"$token\"}" | field '["phase"]'
for _ in $(seq 100); do
  status=$(post status "{\"id\":\"$id\",\"screenshot\":true}")
  phase=$(echo "$status" | field '["phase"]')
  width=$(echo "$status" | field '["screen"].get("width", 0)')
  [[ "$phase" == running && "$width" != 0 ]] && break
  sleep 0.2
done
echo "phase $phase, validation $(echo "$status" | field '["validation"]["status"]')"
echo "$status" | python3 -c "import base64,json,sys; open('counter.png','wb').write(base64.b64decode(json.load(sys.stdin)['screen']['data']))"
echo "screen written to counter.png"
post stop "{\"id\":\"$id\"}"; echo
