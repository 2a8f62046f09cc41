#!/usr/bin/env bash
# HTTP benchmark: the host's server (bench_http_server: standard request chain, a JSON route and the
# public directory route) against nginx serving the same 1 KiB file, both in one run, with wrk:
# 64 connections, 10 s per run, the two sides alternating for ROUNDS rounds on the file, then the
# JSON route once each. Throughout, 5,000 further idle keep-alive connections are held open
# against our server, and its resident memory is sampled. Besides wrk's figures, the CPU time each
# server spent per request is reported (steadier than req/s on a shared machine).
#   bench/http_vs_nginx.sh   (BUILD=build, DURATION=10s, CONNS=64, THREADS=2, IDLE=5000, ROUNDS=2)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
BUILD="${BUILD:-$root/build}"
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-64}"
THREADS="${THREADS:-2}"
IDLE="${IDLE:-5000}"
OUR_PORT="${OUR_PORT:-18080}"
NGINX_PORT="${NGINX_PORT:-18081}"
server_bin="$BUILD/bench/bench_http_server"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
[[ -x "$server_bin" ]] || { echo "missing $server_bin: build the tree first" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
our_pid=""; nginx_pid=""; idle_pid=""
cleanup() {
  [[ -n "$idle_pid" ]] && kill "$idle_pid" 2>/dev/null || true
  [[ -n "$our_pid" ]] && kill "$our_pid" 2>/dev/null && wait "$our_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/public" "$work/nginx/logs"
chmod 755 "$work" "$work/public"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$work/public/1k.bin"
chmod 644 "$work/public/1k.bin"
json='{"count":3,"items":[1,2,3],"message":"hello from the benchmark","status":"completed"}'

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
user root;
daemon off;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 180s;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/public;
    location = /api/bench/json { default_type application/json; return 200 '$json\n'; }
  }
}
CONF

nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
"$server_bin" --addr "127.0.0.1:$OUR_PORT" --dir "$work/public" --log-db "$work/auxiliary.db" > "$work/server.log" 2>&1 &
our_pid=$!

wait_up() {
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/1k.bin" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2; cat "$work/server.log" "$work/nginx/logs/error.log" >&2 || true; exit 1
}
wait_up "$OUR_PORT"
wait_up "$NGINX_PORT"
cmp <(curl -fsS "http://127.0.0.1:$OUR_PORT/1k.bin") <(curl -fsS "http://127.0.0.1:$NGINX_PORT/1k.bin")

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# CPU time (clock ticks) used so far by the given processes.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }'
}
# One wrk run against a URL: prints "req/s p50ms p99ms cpu-us-per-request" (the server's CPU).
run_wrk() {
  local url="$1"; shift
  local c0 c1 out rps p50 p99 n
  c0="$(cpu_ticks "$@")"
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$url")"
  c1="$(cpu_ticks "$@")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  n="$(awk '/requests in/ {print $1}' <<<"$out")"
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") $(awk -v c=$((c1 - c0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", c * 1e6 / hz / n}')"
}

nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
ROUNDS="${ROUNDS:-2}"

# Warm-up of both sides.
wrk -t1 -c8 -d2s "http://127.0.0.1:$OUR_PORT/1k.bin" >/dev/null
wrk -t1 -c8 -d2s "http://127.0.0.1:$NGINX_PORT/1k.bin" >/dev/null

# The idle keep-alive connections stay open against our server for the whole measurement.
rss_before="$(rss_kib "$our_pid")"
secs="${DURATION%s}"
"$server_bin" --idle-clients "$IDLE" --target "127.0.0.1:$OUR_PORT" --seconds "$(( secs * (2 * ROUNDS + 2) + 10 ))" --path /1k.bin > "$work/idle.log" 2>&1 &
idle_pid=$!
for _ in $(seq 1 300); do grep -q "opened" "$work/idle.log" 2>/dev/null && break; sleep 0.1; done
( while kill -0 "$our_pid" 2>/dev/null; do rss_kib "$our_pid"; sleep 0.5; done ) > "$work/rss.log" &
sampler=$!

# The two sides alternate so that both see the same background load.
rows=""
declare -a of nf
for r in $(seq 1 "$ROUNDS"); do
  read -r -a of < <(run_wrk "http://127.0.0.1:$OUR_PORT/1k.bin" "$our_pid")
  read -r -a nf < <(run_wrk "http://127.0.0.1:$NGINX_PORT/1k.bin" $nginx_pids)
  rows+="| 1 KiB file, round $r | ours | ${of[0]} | ${of[1]} | ${of[2]} | ${of[3]} |"$'\n'
  rows+="| 1 KiB file, round $r | nginx | ${nf[0]} | ${nf[1]} | ${nf[2]} | ${nf[3]} |"$'\n'
  echo "${of[*]} ${nf[*]}" >> "$work/file-rounds"
done
read -r -a oj < <(run_wrk "http://127.0.0.1:$OUR_PORT/api/bench/json" "$our_pid")
read -r -a nj < <(run_wrk "http://127.0.0.1:$NGINX_PORT/api/bench/json" $nginx_pids)
rows+="| JSON route | ours | ${oj[0]} | ${oj[1]} | ${oj[2]} | ${oj[3]} |"$'\n'
rows+="| JSON (nginx \`return 200\`) | nginx | ${nj[0]} | ${nj[1]} | ${nj[2]} | ${nj[3]} |"$'\n'

wait "$idle_pid" && idle_ok=1 || idle_ok=0
idle_pid=""
kill "$sampler" 2>/dev/null || true
rss_peak="$(sort -n "$work/rss.log" | tail -1)"
growth_mib="$(awk -v a="$rss_before" -v b="$rss_peak" 'BEGIN {printf "%.1f", (b - a) / 1024}')"
# Over all rounds: total req/s ratio, mean p99 ratio, CPU-per-request ratio (nginx / ours).
summary="$(awk '{ orps += $1; nrps += $5; op99 += $3; np99 += $7; ocpu += $4; ncpu += $8; n++ }
  END { printf "%.2f %.2f %.2f", orps / nrps, op99 / np99, ncpu / ocpu }' "$work/file-rounds")"
read -r rps_ratio p99_ratio cpu_ratio <<<"$summary"

cat <<REPORT

### HTTP server vs nginx ($(date -u +%Y-%m-%d), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), wrk -t$THREADS -c$CONNS -d$DURATION --latency)

| target | server | req/s | p50 ms | p99 ms | server CPU µs/request |
|---|---|---:|---:|---:|---:|
$rows
- 1 KiB file over $ROUNDS alternating rounds: req/s ours/nginx = $rps_ratio (target >= 0.80); p99 ours/nginx = $p99_ratio (target <= 2.00); CPU per request nginx/ours = $cpu_ratio
- idle keep-alive connections held against our server throughout: $(head -1 "$work/idle.log" | sed 's/^idle: //'); $(tail -1 "$work/idle.log" | sed 's/^idle: //')
- our RSS: $((rss_before / 1024)) MiB before the idle connections, peak $((rss_peak / 1024)) MiB during the runs: growth $growth_mib MiB (target < 200)
REPORT
[[ "$idle_ok" == 1 ]] || echo "WARNING: not every idle connection survived" >&2
