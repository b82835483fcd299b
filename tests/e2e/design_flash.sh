#!/usr/bin/env bash
# Designer flashing through the device-helper API, as the hosted page does
# it, against a running service and lab (scripts/run), with curl and the
# page origin http://127.0.0.1:19066:
#   1. capabilities: available, the "vyx6207" profile, a token, the MCP setup;
#   2. prepare of the demo design (tests/fixtures/design/make_bundle.py),
#      twice: one artifact id, one image build in the tool's call log;
#   3. jobs on the lab's port, followed with job until it ends: "written",
#      the tool wrote the artifact's script.bin, and the device's script
#      area holds the artifact's staging/ files byte for byte;
#   4. one byte appended to the stored script.bin: the next start is refused
#      (the byte is taken off again afterwards);
#   5. when tests/node has its packages: the same bundle through the MCP
#      client (tests/node/mcp_design_demo.mjs).
#
#   tests/e2e/design_flash.sh [main port] [device-helper port]
# The main port defaults to 18765; without a device-helper port the ports
# the service tries for the default main port are asked in turn. The lab
# directory is $QUELOR_LAB (else /tmp/quelor-lab, the lab's own default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
main_port=${1:-18765}
lab=${QUELOR_LAB:-/tmp/quelor-lab}
origin="http://127.0.0.1:19066"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# post OPERATION BODY-FILE [TOKEN]: prints the reply, then its status on a
# line of its own.
post() {
  local auth=()
  [[ -n "${3:-}" ]] && auth=(-H "Authorization: Bearer $3")
  curl -sS -w '\n%{http_code}' -H "Origin: $origin" -H "Content-Type: application/json" "${auth[@]}" \
    --data-binary "@$2" "http://127.0.0.1:$device_port/api/flash/$1"
}
# ok OPERATION BODY-FILE [TOKEN]: the reply of a call that must succeed.
ok() {
  local reply status
  reply=$(post "$@")
  status=${reply##*$'\n'}
  reply=${reply%$'\n'*}
  if [[ "$status" != 200 ]]; then
    echo "$1 answered $status: $reply" >&2
    exit 1
  fi
  printf '%s' "$reply"
}
field() { python3 -c "import json,sys; v=json.load(sys.stdin)$1; print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))"; }
builds() { grep -c '"build", *"filesystem"' "$lab/calls.jsonl" || true; }

echo '{}' >"$work/empty.json"
device_port=${2:-}
if [[ -z "$device_port" ]]; then
  for candidate in 18767 18770 18771; do
    device_port=$candidate
    if curl -sS -o /dev/null -H "Origin: $origin" -H "Content-Type: application/json" -d '{}' \
        "http://127.0.0.1:$candidate/api/flash/capabilities" 2>/dev/null; then
      break
    fi
    device_port=""
  done
  [[ -n "$device_port" ]] || { echo "no device helper answers on 18767, 18770 or 18771" >&2; exit 1; }
fi
[[ -f "$lab/calls.jsonl" ]] || { echo "no lab in $lab (set QUELOR_LAB)" >&2; exit 1; }

capabilities=$(ok capabilities "$work/empty.json")
token=$(echo "$capabilities" | field '["authToken"]')
echo "1. capabilities on port $device_port: available $(echo "$capabilities" | field '["available"]')," \
  "profiles $(echo "$capabilities" | python3 -c "import json,sys; print(', '.join(json.load(sys.stdin)['profiles']))")," \
  "a token of ${#token} hex digits"
echo "   wdxMcpConfig: $(echo "$capabilities" | field '["wdxMcpConfig"]')"

# The demo design under a name of this run, so that its artifact is new.
name="Demo design $(date -u +%Y%m%dT%H%M%S)"
spec=$(python3 -c "import json,sys; print(json.dumps({'design': {'name': sys.argv[1]}}))" "$name")
python3 "$repo/tests/fixtures/design/make_bundle.py" "$work/design.zip" --spec "$spec"
python3 - "$work/design.zip" "$work/prepare.json" <<'EOF'
import base64, json, sys
with open(sys.argv[1], "rb") as f:
    bundle = base64.b64encode(f.read()).decode()
with open(sys.argv[2], "w") as f:
    json.dump({"bundle": bundle, "includedModules": None}, f)
EOF
before=$(builds)
artifact=$(ok prepare "$work/prepare.json" "$token")
id=$(echo "$artifact" | field '["artifactId"]')
again=$(ok prepare "$work/prepare.json" "$token" | field '["artifactId"]')
echo "2. prepare \"$name\": artifact $id, $(echo "$artifact" | field '["fileCount"]') files," \
  "$(echo "$artifact" | field '["scriptBytes"]') bytes of script image"
echo "   prepare again: $([[ "$again" == "$id" ]] && echo "the same id" || echo "ANOTHER id $again");" \
  "image builds in the tool's call log: $(($(builds) - before))"

ports=$(ok ports "$work/empty.json" "$token")
port=$(echo "$ports" | field '["suggestedPort"]')
[[ "$port" != None && "$port" != null ]] || port=$(echo "$ports" | field '["ports"][0]["port_name"]')
identity=$(echo "$ports" | python3 -c "
import json, sys
for p in json.load(sys.stdin)['ports']:
    if p['port_name'] == sys.argv[1]: print(json.dumps(p['identity']))" "$port")
start() {
  python3 -c "import json,sys,uuid; print(json.dumps({'artifactId': sys.argv[1], 'requestId': str(uuid.uuid4()),
    'mode': 'script', 'confirmedFirmware': True, 'port': sys.argv[2], 'portIdentity': json.loads(sys.argv[3])}))" \
    "$id" "$port" "$identity" >"$work/jobs.json"
}
start
job=$(ok jobs "$work/jobs.json" "$token")
job_id=$(echo "$job" | field '["jobId"]')
echo "3. jobs on $port: job $job_id"
echo "{\"jobId\":\"$job_id\"}" >"$work/job.json"
stage=""
while [[ $(echo "$job" | field '["state"]') == running ]]; do
  now=$(echo "$job" | field '["stage"]')
  [[ "$now" != "$stage" ]] && echo "   stage: $now" && stage=$now
  sleep 0.85
  job=$(ok job "$work/job.json" "$token")
done
echo "   state: $(echo "$job" | field '["state"]')$(echo "$job" | field '["error"]' | sed 's/^./, &/')"
script=$(python3 - "$lab/calls.jsonl" <<'EOF'
import json, sys
path = ""
for line in open(sys.argv[1], encoding="utf-8"):
    args = json.loads(line).get("args", [])
    if "flash" in args and "--bin" in args:
        path = args[args.index("--bin") + 1]
print(path)
EOF
)
echo "   the tool flashed --bin $script"
device=$(python3 - "$lab/lab.json" "$port" <<'EOF'
import json, sys
for device in json.load(open(sys.argv[1], encoding="utf-8")).get("devices", []):
    if any(sys.argv[2].endswith(p["name"]) for p in device.get("ports", [])):
        print(device["name"])
EOF
)
python3 - "$(dirname "$script")/staging" "$lab/devices/$device/luadb" <<'EOF'
import filecmp, os, sys
staging, luadb = sys.argv[1:]
names = sorted(os.listdir(staging))
same = sorted(os.listdir(luadb)) == names and all(
    filecmp.cmp(os.path.join(staging, n), os.path.join(luadb, n), shallow=False) for n in names)
print("   devices/%s/luadb/ %s staging/ (%d files)" % (
    os.path.basename(os.path.dirname(luadb)), "holds exactly" if same else "DIFFERS from", len(names)))
EOF

printf 'x' >>"$script"
start
reply=$(post jobs "$work/jobs.json" "$token")
truncate -s -1 "$script"
echo "4. one byte appended to script.bin, jobs again: ${reply##*$'\n'} $(echo "${reply%$'\n'*}" | field '["error"]')"

if [[ -d "$repo/tests/node/node_modules/@modelcontextprotocol" ]]; then
  echo "5. the same bundle through the MCP client:"
  QS_PORT=$main_port QS_FLASH_PORT=$port "$repo/scripts/node" "$repo/tests/node/mcp_design_demo.mjs" "$work/design.zip" | sed 's/^/   /'
else
  echo "5. for the MCP half: npm ci --prefix tests/node, then scripts/node tests/node/mcp_design_demo.mjs"
fi
