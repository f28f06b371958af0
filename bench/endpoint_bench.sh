#!/usr/bin/env bash
# Endpoint benchmark: requests per second and p50/p99 latency of the browser endpoint with wrk,
# a new connection per request as browsers make them here ("Connection: close"), at 1, 16 and 64
# concurrent connections, beside nginx serving the same 26-byte body with the same headers on
# another loopback port and the machine's ceiling (bench_epoll_answerer: a bare two-thread epoll
# server sending Vestrak's own answer bytes). Counts the system calls per request of each (all
# threads, strace -f -c, 1,000 requests one after another on new connections), and measures
# Vestrak again with a viewer host set, so that every request also hands a study to the opener.
# Also checks that the settings file stays valid throughout, compares Vestrak's resident memory
# after 100,000 requests with its size after the first 1,000, and counts its threads and memory
# with 1,000 idle connections open (each has sent the first byte of a request) and its threads
# throughout.
#
#   bench/endpoint_bench.sh [BUILD_DIR]        (default: build; runs BUILD_DIR/app/vestrak)
#
# Each rate and latency is the median of ROUNDS runs (default 3) of DURATION seconds (default 5),
# the servers taking turns within a round. REQUESTS: requests for the memory check (100000).
# As root it runs in a network namespace of its own, so port 3000 of the machine is left alone.
# Exit status 0 when every goal is met, 1 when one is missed, 2 when the run itself failed.
set -euo pipefail

if [[ $(id -u) -eq 0 && -z "${VESTRAK_BENCH_NETNS:-}" ]]; then
  exec env VESTRAK_BENCH_NETNS=1 unshare -n -- "$(readlink -f "$0")" "$@"
fi

build_dir="${1:-build}"
duration="${DURATION:-5}"
rounds="${ROUNDS:-3}"
requests="${REQUESTS:-100000}"
warmup=1000
binary="$build_dir/app/vestrak"
ceiling_binary="$build_dir/bench/bench_epoll_answerer"
idle_connections=1000
# Both ends of the idle connections and wrk's sockets live in this shell's children.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

fail() { echo "endpoint_bench: $*" >&2; exit 2; }
for tool in wrk nginx python3 strace; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
done
[[ -x "$binary" ]] || fail "no built binary at $binary (build it first: scripts/build.sh)"
[[ -x "$ceiling_binary" ]] || fail "no built ceiling at $ceiling_binary (build it first: scripts/build.sh)"

if [[ -n "${VESTRAK_BENCH_NETNS:-}" ]]; then
  ip link set lo up
  # Every request takes a new connection; a wider port range in this namespace keeps the
  # ephemeral ports from running out during the longer runs.
  echo "10000 65000" > /proc/sys/net/ipv4/ip_local_port_range
fi

work="$(mktemp -d -t vestrak-bench.XXXXXX)"
vestrak_pid="" nginx_pid="" checker_pid="" sampler_pid="" ceiling_pid="" viewer_pid=""
stop_pid() {  # pid signal
  [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null || return 0
  kill "-$2" "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$sampler_pid" TERM
  stop_pid "$checker_pid" TERM
  stop_pid "$vestrak_pid" TERM
  stop_pid "$nginx_pid" QUIT
  stop_pid "$ceiling_pid" TERM
  stop_pid "$viewer_pid" TERM
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

vestrak_port=3000
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port="$(free_port)"
ceiling_port="$(free_port)"
body='var horos={error:"ERR-0"};'
settings=$'[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n'

python3 - "$vestrak_port" <<'EOF' || fail "port 3000 is taken on this machine (run as root to get a namespace of its own)"
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
EOF

# --- Vestrak, in a folder of its own with an empty host, so it answers the 26-byte "ERR-0".
mkdir -p "$work/app" "$work/run" "$work/xdg"
chmod 700 "$work/run"
cp "$binary" "$work/app/vestrak"
printf '%s' "$settings" > "$work/app/Vestrak.ini"
printf '%s' "$settings" > "$work/settings.expected"
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_DIRS="$work/xdg" \
  XDG_CONFIG_HOME="$work/config" "$work/app/vestrak" </dev/null >"$work/vestrak.log" 2>&1 &
vestrak_pid=$!

# --- nginx as the invoking user, with its own configuration and every path in the work folder.
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user $(id -un) $(id -gn);"
cat > "$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type text/javascript;
      add_header Cache-control no-cache;
      add_header Expires "Sat, 1 Jan 2000 00:00:00 +0000";
      return 200 '$body';
    }
  }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  -g 'daemon off;' </dev/null >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!

# Both must answer the same body before anything is measured.
python3 - "$vestrak_port" "$nginx_port" "$body" <<'EOF' || { cat "$work/vestrak.log" >&2; fail "a server did not start"; }
import http.client, sys, time
ports, body = sys.argv[1:3], sys.argv[3].encode()
for port in ports:
    deadline = time.monotonic() + 20
    while True:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
            conn.request("GET", "/?studyUID=1.2.3", headers={"Connection": "close"})
            answer = conn.getresponse().read()
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"nothing answers on port {port}")
            time.sleep(0.1)
    if answer != body:
        sys.exit(f"port {port} answered {answer!r}, not {body!r}")
EOF

# --- The ceiling sends Vestrak's own answer, byte for byte.
python3 - "$vestrak_port" "$work/answer.bin" <<'EOF' || fail "could not record Vestrak's answer"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /?studyUID=1.2.3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
open(sys.argv[2], "wb").write(data)
EOF
"$ceiling_binary" "$ceiling_port" "$work/answer.bin" </dev/null >"$work/ceiling.log" 2>&1 &
ceiling_pid=$!

# --- The settings file, read every 2 ms for the whole run; every read must be the whole file.
cat > "$work/check_settings.py" <<'EOF'
import signal, sys, time
path, expected, result = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
reads = bad = 0
running = True
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
while running:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        data = repr(e)
    reads += 1
    if data != expected:
        bad += 1
        if bad <= 3:
            print(f"settings file not valid: {data!r}", file=sys.stderr)
    time.sleep(0.002)
open(result, "w").write(f"{reads} {bad}\n")
EOF
python3 "$work/check_settings.py" "$work/app/Vestrak.ini" "$work/settings.expected" \
  "$work/settings.result" &
checker_pid=$!

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$vestrak_pid/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$vestrak_pid/status"; }

# --- Vestrak's thread count every 100 ms for the whole run; the largest is judged.
( max=0
  while [[ -r /proc/$vestrak_pid/status ]]; do
    n="$(threads 2>/dev/null || echo 0)"
    (( n > max )) && max=$n && echo "$max" > "$work/threads.max"
    sleep 0.1
  done ) &
sampler_pid=$!

# Stops wrk's thread after the number of answers given as the first argument and leaves the file
# named by the second; wrk itself would sleep out its whole duration, so it gets SIGINT then.
cat > "$work/count.lua" <<'EOF'
local limit, flag, done = 0, nil, 0
function init(args) limit, flag = tonumber(args[1]), args[2] end
function response(status, headers, body)
  done = done + 1
  if done == limit then
    wrk.thread:stop()
    io.open(flag, "w"):close()
  end
end
EOF
send_requests() {  # count -> the number of requests wrk made
  rm -f "$work/count.done"
  wrk -t1 -c16 -d300s -H "Connection: close" -s "$work/count.lua" \
    "http://127.0.0.1:$vestrak_port/?studyUID=1.2.3" -- "$1" "$work/count.done" \
    > "$work/wrk-count.log" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null && [[ ! -e "$work/count.done" ]]; do sleep 0.05; done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || fail "wrk failed: $(cat "$work/wrk-count.log")"
  grep -Eo '^ *[0-9]+ requests in' "$work/wrk-count.log" | awk '{ print $1 }'
}

echo "== Memory: $warmup requests, then $((requests - warmup)) more (16 connections)"
done_first="$(send_requests "$warmup")"
rss_first="$(rss_kib)"
done_rest="$(send_requests "$((requests - warmup))")"
rss_last="$(rss_kib)"
echo "VmRSS after $done_first requests: $rss_first KiB; after $((done_first + done_rest)): $rss_last KiB"

echo "== Idle connections: $idle_connections opened and held, then closed"
sleep 1
rss_idle="$(rss_kib)" threads_idle="$(threads)"
descriptors() { find "/proc/$vestrak_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
descriptors_idle="$(descriptors)"
# Holds the connections until told to stop; the figures are taken while they are all open.
python3 - "$vestrak_port" "$idle_connections" "$work/idle.ready" "$work/idle.stop" <<'EOF2' &
import os, socket, sys, time
port, count, ready, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(count)]
# The first byte of a request: the server takes each connection now and waits for the rest
# (without data the system would hold it back for a second).
for s in held:
    s.sendall(b"G")
open(ready, "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    time.sleep(0.05)
for s in held:
    s.close()
EOF2
holder_pid=$!
while kill -0 "$holder_pid" 2>/dev/null && [[ ! -e "$work/idle.ready" ]]; do sleep 0.05; done
[[ -e "$work/idle.ready" ]] || fail "could not open $idle_connections connections"
# Measured once the server holds them all (its descriptors grow by one per connection).
for _ in $(seq 50); do
  (( $(descriptors) >= descriptors_idle + idle_connections )) && break
  sleep 0.1
done
(( $(descriptors) >= descriptors_idle + idle_connections )) || fail "Vestrak did not take the idle connections"
sleep 0.5
rss_held="$(rss_kib)" threads_held="$(threads)"
touch "$work/idle.stop"
wait "$holder_pid" || true
echo "idle: VmRSS $rss_idle KiB, $threads_idle threads; with $idle_connections idle connections: VmRSS $rss_held KiB, $threads_held threads"

# --- Throughput and latency, Vestrak and nginx in turn at each level.
source "$(dirname "$(readlink -f "$0")")/wrk_figures.sh"
declare -A result rps_runs p50_runs p99_runs
record() {  # key rps p50 p99 -> appends one run
  rps_runs[$1]+=" $2"; p50_runs[$1]+=" $3"; p99_runs[$1]+=" $4"
}
settle() {  # key -> result[key] = "median-rps median-p50 median-p99"
  # shellcheck disable=SC2086
  result[$1]="$(median ${rps_runs[$1]}) $(median ${p50_runs[$1]}) $(median ${p99_runs[$1]})"
}

echo "== Throughput, ${rounds} rounds of ${duration} s per server, new connection per request"
printf '%-12s %-8s %5s %12s %9s %9s %8s\n' connections server round req/s p50-ms p99-ms errors
servers=(vestrak nginx ceiling)
for conns in 1 16 64; do
  for ((round = 0; round < rounds; round++)); do
    for turn in 0 1 2; do
      server=${servers[(turn + round) % 3]}
      port=$vestrak_port
      [[ $server == nginx ]] && port=$nginx_port
      [[ $server == ceiling ]] && port=$ceiling_port
      read -r rps p50 p99 errors <<<"$(measure "$port" "$conns")"
      record "$server.$conns" "$rps" "$p50" "$p99"
      printf '%-12s %-8s %5s %12.0f %9.3f %9.3f %8s\n' "$conns" "$server" "$((round + 1))" "$rps" "$p50" "$p99" \
        "$errors"
    done
  done
  for server in "${servers[@]}"; do
    settle "$server.$conns"
    read -r rps p50 p99 <<<"${result[$server.$conns]}"
    printf '%-12s %-8s %5s %12.0f %9.3f %9.3f\n' "$conns" "$server" median "$rps" "$p50" "$p99"
  done
done

# --- System calls per request, over all threads, 1,000 requests one after another.
cat > "$work/sequential.py" <<'EOF'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /?studyUID=1.2.3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(request)
    while s.recv(65536):
        pass
    s.close()
EOF
syscalls_per_request() {  # port pid... -> calls per request
  local port=$1 args=() pid
  shift
  for pid in "$@"; do args+=(-p "$pid"); done
  python3 "$work/sequential.py" "$port" 100   # warm-up, not counted
  strace -f -c -o "$work/strace.out" "${args[@]}" 2>/dev/null &
  local tracer=$!
  sleep 1
  python3 "$work/sequential.py" "$port" 1000
  sleep 0.5
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  awk '$NF == "total" { printf "%.1f", $(NF-2) / 1000 }' "$work/strace.out"
}
echo "== System calls per request (strace -f -c, 1,000 requests one after another)"
syscalls_vestrak="$(syscalls_per_request "$vestrak_port" "$vestrak_pid")"
# shellcheck disable=SC2046
syscalls_nginx="$(syscalls_per_request "$nginx_port" "$nginx_pid" $(pgrep -P "$nginx_pid"))"
syscalls_ceiling="$(syscalls_per_request "$ceiling_port" "$ceiling_pid")"
echo "vestrak $syscalls_vestrak, nginx $syscalls_nginx, ceiling $syscalls_ceiling"

stop_pid "$checker_pid" TERM
checker_pid=""
read -r reads bad < "$work/settings.result"

# --- Again with a viewer host set: every request also hands its UID to the study opener, whose
# runs reach a viewer stand-in that finds every study.
viewer_port="$(free_port)"
cat > "$work/viewer.py" <<'EOF'
import sys
from xmlrpc.server import SimpleXMLRPCServer
server = SimpleXMLRPCServer(("127.0.0.1", int(sys.argv[1])), logRequests=False)
for name in ("findObject", "retrieve", "DisplayStudy"):
    server.register_function(lambda params: {"error": "0"}, name)
server.serve_forever()
EOF
python3 "$work/viewer.py" "$viewer_port" </dev/null >"$work/viewer.log" 2>&1 &
viewer_pid=$!
printf '[horos]\r\nhost=127.0.0.1\r\nport=%s\r\nnode=\r\n' "$viewer_port" > "$work/app/Vestrak.ini"
python3 "$work/sequential.py" "$vestrak_port" 10
echo "== Throughput with a viewer host set"
for conns in 16 64; do
  for ((round = 0; round < rounds; round++)); do
    read -r rps p50 p99 errors <<<"$(measure "$vestrak_port" "$conns")"
    record "host.$conns" "$rps" "$p50" "$p99"
    printf '%-12s %-8s %5s %12.0f %9.3f %9.3f %8s\n' "$conns" "v+host" "$((round + 1))" "$rps" "$p50" "$p99" "$errors"
  done
  settle "host.$conns"
  read -r rps p50 p99 <<<"${result[host.$conns]}"
  printf '%-12s %-8s %5s %12.0f %9.3f %9.3f\n' "$conns" "v+host" median "$rps" "$p50" "$p99"
done

echo "== Summary"
printf '| %s | %s | %s | %s | %s | %s | %s |\n' connections Vestrak nginx ceiling "Vestrak / nginx" \
  "Vestrak / ceiling" "p99 Vestrak / nginx"
printf '|---|---|---|---|---|---|---|\n'
for conns in 1 16 64; do
  read -r v_rps _ v_p99 <<<"${result[vestrak.$conns]}"
  read -r n_rps _ n_p99 <<<"${result[nginx.$conns]}"
  read -r c_rps _ _ <<<"${result[ceiling.$conns]}"
  printf '| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f / %.2f ms |\n' "$conns" "$v_rps" "$n_rps" "$c_rps" \
    "$(awk -v a="$v_rps" -v b="$n_rps" 'BEGIN { print a / b }')" \
    "$(awk -v a="$v_rps" -v b="$c_rps" 'BEGIN { print a / b }')" "$v_p99" "$n_p99"
done
for conns in 16 64; do
  read -r h_rps _ h_p99 <<<"${result[host.$conns]}"
  printf '| %s, host set | %.0f | | | | | %.2f ms |\n' "$conns" "$h_rps" "$h_p99"
done
printf 'system calls per request: Vestrak %s, nginx %s, ceiling %s\n' "$syscalls_vestrak" "$syscalls_nginx" \
  "$syscalls_ceiling"
alive=yes
kill -0 "$vestrak_pid" 2>/dev/null || alive=no
leftovers="$(cd "$work/app" && ls -A | grep -Ev '^(vestrak|Vestrak\.ini)$' || true)"

stop_pid "$sampler_pid" TERM
sampler_pid=""
threads_max="$(cat "$work/threads.max" 2>/dev/null || echo 0)"

echo "== Goals"
missed=0
goal() {  # verdict text
  if [[ $1 == 1 ]]; then echo "met:    $2"; else echo "MISSED: $2"; missed=1; fi
}
read -r v_rps _ _ <<<"${result[vestrak.1]}"
read -r n_rps _ _ <<<"${result[nginx.1]}"
goal "$(awk -v a="$v_rps" -v b="$n_rps" 'BEGIN { print (a >= 0.9 * b) }')" \
  "1 connection: at least 0.9 x nginx's rate ($(printf '%.0f' "$v_rps") vs $(printf '%.0f' "$n_rps") req/s)"
for conns in 16 64; do
  read -r v_rps _ v_p99 <<<"${result[vestrak.$conns]}"
  read -r n_rps _ n_p99 <<<"${result[nginx.$conns]}"
  read -r c_rps _ _ <<<"${result[ceiling.$conns]}"
  goal "$(awk -v a="$v_rps" -v b="$n_rps" 'BEGIN { print (a >= b) }')" \
    "$conns connections: at least nginx's rate ($(printf '%.0f' "$v_rps") vs $(printf '%.0f' "$n_rps") req/s)"
  goal "$(awk -v a="$v_p99" -v b="$n_p99" 'BEGIN { print (a <= 1.2 * b) }')" \
    "$conns connections: p99 at most 1.2 x nginx's (${v_p99} vs ${n_p99} ms)"
  goal "$(awk -v a="$v_rps" -v b="$c_rps" 'BEGIN { print (a >= 0.9 * b) }')" \
    "$conns connections: at least 0.9 x the ceiling ($(printf '%.0f' "$v_rps") vs $(printf '%.0f' "$c_rps") req/s)"
done
goal "$(awk -v a="$syscalls_vestrak" 'BEGIN { print (a <= 10) }')" \
  "at most 10 system calls per request over all threads ($syscalls_vestrak; nginx $syscalls_nginx)"
goal "$(( threads_max <= 8 ))" "at most 8 threads throughout (at most $threads_max seen)"
goal "$(( threads_held <= 8 ))" "at most 8 threads with $idle_connections idle connections ($threads_held)"
goal "$(( rss_held <= rss_idle + 5120 ))" \
  "$idle_connections idle connections: at most 5 MB above idle ($rss_idle KiB -> $rss_held KiB, $(( (rss_held - rss_idle) / 1024 )) MB)"
goal "$(awk -v a="$rss_first" -v b="$rss_last" 'BEGIN { print (b <= a * 1.10) }')" \
  "memory within 10% ($rss_first KiB -> $rss_last KiB, $(awk -v a="$rss_first" -v b="$rss_last" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }'))"
goal "$([[ $bad -eq 0 && $reads -gt 0 ]] && echo 1 || echo 0)" \
  "settings file valid throughout ($reads reads, $bad not valid)"
goal "$([[ -z $leftovers ]] && echo 1 || echo 0)" \
  "no stray files beside the settings file${leftovers:+ (found: $(echo $leftovers))}"
goal "$([[ $alive == yes ]] && echo 1 || echo 0)" "Vestrak still running at the end"
exit "$missed"
