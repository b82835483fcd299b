# Sourced by scripts/run and scripts/launch: starts the device lab (as
# root) and the local stand-in of the download origin with the default
# libraries of tools/origin/default-libraries, unless QUELOR_STUDIO_CLI is
# already set, and exports what the service needs. Adds the steps that undo
# this to the caller's `cleanup` array; sets lab_started to true when it
# started the lab.
lab_started=false
start_stand_ins() {
  local root=$1
  [[ -n "${QUELOR_STUDIO_CLI:-}" ]] && return 0
  if [[ $(id -u) -eq 0 ]]; then
    eval "$("$root/tools/lab/lab" start)"
    cleanup+=("'$root/tools/lab/lab' stop >/dev/null")
    lab_started=true
  else
    echo "Not root: the device lab (ports under /dev) is not started." >&2
  fi
  if [[ -z "${QUELOR_STUDIO_DOWNLOAD_ORIGIN:-}" ]]; then
    local origin_log origin_pid ready=""
    origin_log=$(mktemp)
    python3 "$root/tools/origin/serve.py" --libs "$root/tools/origin/default-libraries" >"$origin_log" 2>&1 &
    origin_pid=$!
    cleanup+=("kill $origin_pid 2>/dev/null; rm -f '$origin_log'")
    # Until it is ready or has ended (30 s at most, for a busy machine).
    for _ in $(seq 600); do
      ready=$(grep -m1 '^READY ' "$origin_log" || true)
      [[ -n "$ready" ]] || ! kill -0 "$origin_pid" 2>/dev/null && break
      sleep 0.05
    done
    [[ -n "$ready" ]] && export QUELOR_STUDIO_DOWNLOAD_ORIGIN="${ready#READY }"
  fi
  return 0
}
