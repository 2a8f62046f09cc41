#!/usr/bin/env bash
# HTTP benchmark: the host's server (bench_http_server: standard request chain, a JSON route and the
# public directory route) against nginx serving the same 1 KiB file, both in one run, with wrk:
# 64 connections, 10 s each. While our server is measured, 5,000 further idle keep-alive
# connections are held open, and its resident memory is sampled.
#   bench/http_vs_nginx.sh            (BUILD=build by default; DURATION=10s; CONNS=64; IDLE=5000)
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

# wrk run -> "req/s p50 p99" (latencies in ms)
run_wrk() {
  local url="$1" out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$url")"
  echo "$out" > "$work/last-wrk.txt"
  local rps p50 p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }'
}

# Warm-up of both sides.
wrk -t1 -c8 -d2s "http://127.0.0.1:$OUR_PORT/1k.bin" >/dev/null
wrk -t1 -c8 -d2s "http://127.0.0.1:$NGINX_PORT/1k.bin" >/dev/null

rss_before="$(rss_kib "$our_pid")"
secs="${DURATION%s}"
"$server_bin" --idle-clients "$IDLE" --target "127.0.0.1:$OUR_PORT" --seconds "$((secs * 2 + 6))" --path /1k.bin > "$work/idle.log" 2>&1 &
idle_pid=$!
for _ in $(seq 1 300); do grep -q "opened" "$work/idle.log" 2>/dev/null && break; sleep 0.1; done
rss_peak="$(rss_kib "$our_pid")"
( while kill -0 "$our_pid" 2>/dev/null; do r="$(rss_kib "$our_pid")"; echo "$r"; sleep 0.5; done ) > "$work/rss.log" &
sampler=$!

read -r our_file_rps our_file_p50 our_file_p99 < <(run_wrk "http://127.0.0.1:$OUR_PORT/1k.bin")
read -r our_json_rps our_json_p50 our_json_p99 < <(run_wrk "http://127.0.0.1:$OUR_PORT/api/bench/json")
wait "$idle_pid" && idle_ok=1 || idle_ok=0
idle_pid=""
kill "$sampler" 2>/dev/null || true
rss_peak="$(sort -n "$work/rss.log" | tail -1)"

read -r ng_file_rps ng_file_p50 ng_file_p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT/1k.bin")
read -r ng_json_rps ng_json_p50 ng_json_p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT/api/bench/json")

growth_mib="$(awk -v a="$rss_before" -v b="$rss_peak" 'BEGIN {printf "%.1f", (b - a) / 1024}')"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

cat <<REPORT

### HTTP server vs nginx ($(date -u +%Y-%m-%d), $(nproc) cores, wrk -t$THREADS -c$CONNS -d$DURATION --latency)

| target | server | req/s | p50 ms | p99 ms |
|---|---|---:|---:|---:|
| 1 KiB file | ours | $our_file_rps | $our_file_p50 | $our_file_p99 |
| 1 KiB file | nginx | $ng_file_rps | $ng_file_p50 | $ng_file_p99 |
| JSON route | ours | $our_json_rps | $our_json_p50 | $our_json_p99 |
| JSON (nginx \`return 200\`) | nginx | $ng_json_rps | $ng_json_p50 | $ng_json_p99 |

- file: ours/nginx req/s = $(ratio "$our_file_rps" "$ng_file_rps") (target >= 0.80); p99 ours/nginx = $(ratio "$our_file_p99" "$ng_file_p99") (target <= 2.00)
- idle keep-alive connections held during our runs: $(head -1 "$work/idle.log" | sed 's/^idle: //'); $(tail -1 "$work/idle.log" | sed 's/^idle: //')
- our RSS: $((rss_before / 1024)) MiB before the idle connections, peak $((rss_peak / 1024)) MiB during the runs: growth $growth_mib MiB (target < 200)
REPORT
[[ "$idle_ok" == 1 ]] || echo "WARNING: not every idle connection survived" >&2
