#!/usr/bin/env bash
# Dispatcher benchmark: requests per second and p50/p99 latency through vestrak-dispatch (handed
# its listener by systemd-socket-activate, as the socket unit does) against the same program
# listening itself, with wrk, a new connection per request ("Connection: close"), at 1, 16 and 64
# connections. Both run side by side in one run and take turns: one Vestrak listens on port 3000,
# another registers with the dispatcher, which listens on 127.0.0.1:3001.
#
#   bench/dispatch_bench.sh [BUILD_DIR]        (default: build)
#
# Each figure is the median of ROUNDS runs (default 3) of DURATION seconds (default 5), the two
# taking turns in an order that rotates from round to round. Goals: at 16 and 64 connections the
# dispatcher's rate at least 0.8 x direct and its p99 at most 1.5 x direct. Needs root (the
# dispatcher's socket must be root's, in a folder only root may write); runs in a network
# namespace of its own. Exit status 0 when every goal is met, 1 when one is missed, 2 when the run
# itself failed.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "dispatch_bench: run it as root (the dispatcher's socket must be root's)" >&2
  exit 2
fi
if [[ -z "${VESTRAK_BENCH_NETNS:-}" ]]; then
  exec env VESTRAK_BENCH_NETNS=1 unshare -n -- "$(readlink -f "$0")" "$@"
fi

build_dir="${1:-build}"
duration="${DURATION:-5}"
rounds="${ROUNDS:-3}"
binary="$build_dir/app/vestrak"
dispatcher="$(readlink -f "$build_dir/dispatch/vestrak-dispatch" 2>/dev/null || true)"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

fail() { echo "dispatch_bench: $*" >&2; exit 2; }
for tool in wrk python3 systemd-socket-activate setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
done
[[ -x "$binary" ]] || fail "no built binary at $binary (build it first: scripts/build.sh)"
[[ -x "$dispatcher" ]] || fail "no built dispatcher at $build_dir/dispatch/vestrak-dispatch"

ip link set lo up
echo "10000 65000" > /proc/sys/net/ipv4/ip_local_port_range

work="$(mktemp -d -t vestrak-dispatch-bench.XXXXXX)"
chmod 755 "$work"
direct_pid="" registered_pid="" dispatcher_pid=""
stop_pid() {  # pid
  [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$registered_pid"
  stop_pid "$direct_pid"
  stop_pid "$dispatcher_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

direct_port=3000
dispatch_port=3001
settings=$'[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n'
body='var horos={error:"ERR-0"};'

# --- The dispatcher under the nobody user, as the service's dynamic user would be.
mkdir -m 755 "$work/run"
cp "$dispatcher" "$work/vestrak-dispatch"  # one the nobody user may run wherever the build lies
systemd-socket-activate --listen="127.0.0.1:$dispatch_port" --listen="$work/run/dispatch" \
  --fdname=vestrak-dispatch setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$work/vestrak-dispatch" \
  >"$work/dispatch.log" 2>&1 &
dispatcher_pid=$!

start_vestrak() {  # name [environment...] -> pid in started_pid
  local name=$1
  shift
  mkdir -p "$work/$name/app" "$work/$name/xdg"
  mkdir -m 700 "$work/$name/run"
  cp "$binary" "$work/$name/app/vestrak"
  printf '%s' "$settings" > "$work/$name/app/Vestrak.ini"
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/$name/run" XDG_CONFIG_DIRS="$work/$name/xdg" \
    XDG_CONFIG_HOME="$work/$name/config" "$@" "$work/$name/app/vestrak" </dev/null >"$work/$name.log" 2>&1 &
  started_pid=$!
}
for _ in $(seq 100); do [[ -S "$work/run/dispatch" ]] && break; sleep 0.05; done
[[ -S "$work/run/dispatch" ]] || fail "the dispatcher did not start: $(cat "$work/dispatch.log")"
start_vestrak direct VESTRAK_DISPATCH_SOCKET="$work/run/none"
direct_pid=$started_pid
start_vestrak registered VESTRAK_DISPATCH_SOCKET="$work/run/dispatch"
registered_pid=$started_pid

answer() {  # port -> the body, or nothing
  python3 - "$1" <<'PY' 2>/dev/null || true
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as s:
    s.sendall(b"GET /?studyUID=1.2.3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
print(data.partition(b"\r\n\r\n")[2].decode())
PY
}
for port in $direct_port $dispatch_port; do
  for _ in $(seq 200); do [[ "$(answer "$port")" == "$body" ]] && break; sleep 0.05; done
  [[ "$(answer "$port")" == "$body" ]] || fail "port $port does not answer: $(cat "$work"/*.log)"
done

source "$(dirname "$(readlink -f "$0")")/wrk_figures.sh"
declare -A result rps_runs p50_runs p99_runs

echo "== Throughput, ${rounds} rounds of ${duration} s each, new connection per request"
printf '%-12s %-9s %5s %12s %9s %9s %8s\n' connections path round req/s p50-ms p99-ms errors
paths=(direct dispatch)
for conns in 1 16 64; do
  for ((round = 0; round < rounds; round++)); do
    for turn in 0 1; do
      path=${paths[(turn + round) % 2]}
      port=$direct_port
      [[ $path == dispatch ]] && port=$dispatch_port
      read -r rps p50 p99 errors <<<"$(measure "$port" "$conns")"
      rps_runs[$path.$conns]+=" $rps"; p50_runs[$path.$conns]+=" $p50"; p99_runs[$path.$conns]+=" $p99"
      printf '%-12s %-9s %5s %12.0f %9.3f %9.3f %8s\n' "$conns" "$path" "$((round + 1))" "$rps" "$p50" "$p99" "$errors"
    done
  done
  for path in "${paths[@]}"; do
    # shellcheck disable=SC2086
    result[$path.$conns]="$(median ${rps_runs[$path.$conns]}) $(median ${p50_runs[$path.$conns]}) $(median ${p99_runs[$path.$conns]})"
    read -r rps p50 p99 <<<"${result[$path.$conns]}"
    printf '%-12s %-9s %5s %12.0f %9.3f %9.3f\n' "$conns" "$path" median "$rps" "$p50" "$p99"
  done
done

echo
echo "== Summary (medians)"
printf '%-12s %12s %12s %8s %10s %10s %8s\n' connections direct-rps dispatch-rps ratio direct-p99 dispatch-p99 ratio
missed=0
for conns in 1 16 64; do
  read -r drps _ dp99 <<<"${result[direct.$conns]}"
  read -r xrps _ xp99 <<<"${result[dispatch.$conns]}"
  rate_ratio="$(awk -v a="$xrps" -v b="$drps" 'BEGIN { printf "%.2f", a / b }')"
  p99_ratio="$(awk -v a="$xp99" -v b="$dp99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf '%-12s %12.0f %12.0f %8s %10.3f %10.3f %8s\n' "$conns" "$drps" "$xrps" "$rate_ratio" "$dp99" "$xp99" "$p99_ratio"
  if [[ $conns -ne 1 ]]; then
    goal() {  # description condition
      if awk "BEGIN { exit !($2) }"; then echo "met     $1"; else echo "MISSED  $1"; missed=1; fi
    }
    goal "$conns connections: rate through the dispatcher >= 0.8 x direct ($rate_ratio)" "$rate_ratio >= 0.8"
    goal "$conns connections: p99 through the dispatcher <= 1.5 x direct ($p99_ratio)" "$p99_ratio <= 1.5"
  fi
done
for pid in "$direct_pid" "$registered_pid" "$dispatcher_pid"; do
  kill -0 "$pid" 2>/dev/null || { echo "MISSED  a process ended during the run"; missed=1; }
done
exit "$missed"
