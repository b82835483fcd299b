# Sourced by the benchmark scripts (bash, after `set -euo pipefail`):
#   root   the repository
#   build  the Release build they share: $QS_BENCH_BUILD, else build/bench
#          (a script may set another before calling bench_build)
#   bench_build TARGET...   configures $build (Release, no sanitizers, no
#                           tests, warnings not fatal) and builds the targets
#   asan_service TARGET...  the sanitizer build's service ($QS_BINARY when
#                           set), built with the targets when it is missing
#   start_service WORK      the service of $build on a free port, its HOME
#                           and state under WORK; sets `port` and `pid` and
#                           returns once it answers /api/health
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QS_BENCH_BUILD:-"$root/build/bench"}

bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_SANITIZE=OFF -DQS_TESTS=OFF \
    -DQS_WERROR=OFF >/dev/null
  cmake --build "$build" --parallel 3 --target "$@" >/dev/null
}

asan_service() {
  local binary=${QS_BINARY:-"$root/build/asan/src/main/quelor-studio"}
  if [[ ! -x "$binary" ]]; then
    cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=ON >/dev/null
    cmake --build "$root/build/asan" --parallel 3 --target quelor-studio "$@" >/dev/null
  fi
  echo "$binary"
}

start_service() {
  local work=$1
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  HOME="$work" "$build/src/main/quelor-studio" --port "$port" --device-port 0 --tls-port 0 \
    --state-dir "$work/state" >"$work/out" 2>"$work/err" &
  pid=$!
  until curl -sf "http://127.0.0.1:$port/api/health" >/dev/null; do
    kill -0 "$pid"
    sleep 0.1
  done
}
