#!/usr/bin/env bash
# HTTPS benchmark: `linkpipe serve --https` (the operator's certificate pair from the data
# directory; the full request chain with its request log) against nginx (1 worker) answering the
# same health JSON, both with the same ECDSA P-256 certificate, in one run on loopback:
#   - TLS handshakes per second: every request on a new connection (wrk, "Connection: close");
#   - keep-alive req/s of GET /api/health over HTTPS;
#   - for reference, the same over plain HTTP (a second `serve --http` and a plain nginx listener),
#     which separates what TLS costs from what the request chain costs.
# The servers are pinned to CPU 0 and wrk to CPU 1 (PIN=0 to turn that off); the two sides
# alternate per scenario so that both see the same background load.
#   bench/https_vs_nginx.sh   (BUILD=build, DURATION=8s, CONNS=32, PIN=1, PORT_BASE=18580)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
BUILD="${BUILD:-$root/build}"
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
DURATION="${DURATION:-8s}"
CONNS="${CONNS:-32}"
PIN="${PIN:-1}"
PORT_BASE="${PORT_BASE:-18580}"
OUR_PORT=$PORT_BASE
NGINX_PORT=$((PORT_BASE + 1))
OUR_PLAIN=$((PORT_BASE + 2))
NGINX_PLAIN=$((PORT_BASE + 3))
bin="$BUILD/linkpipe"

for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
[[ -x "$bin" ]] || { echo "missing $bin: build the tree first" >&2; exit 1; }
pin_srv=(); pin_wrk=()
if [[ $PIN == 1 ]]; then pin_srv=(taskset -c 0); pin_wrk=(taskset -c 1); fi

work="$(mktemp -d)"
our_pid=""; nginx_pid=""; plain_pid=""
cleanup() {
  [[ -n "$our_pid" ]] && kill "$our_pid" 2>/dev/null && wait "$our_pid" 2>/dev/null || true
  [[ -n "$plain_pid" ]] && kill "$plain_pid" 2>/dev/null && wait "$plain_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data/tls" "$work/plain" "$work/run" "$work/nginx/logs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/data/tls/key.pem" \
  -out "$work/data/tls/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
json='{"message":"API is healthy.","code":200,"data":{}}'

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
user root;
daemon off;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 180s;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $work/data/tls/cert.pem;
    ssl_certificate_key $work/data/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /api/health { default_type application/json; return 200 '$json\n'; }
  }
  server {
    listen 127.0.0.1:$NGINX_PLAIN;
    location = /api/health { default_type application/json; return 200 '$json\n'; }
  }
}
CONF

"${pin_srv[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
(cd "$work/run" && exec "${pin_srv[@]}" "$bin" serve "--https=127.0.0.1:$OUR_PORT" "--dir=$work/data") \
  > "$work/server.log" 2>&1 &
our_pid=$!
(cd "$work/run" && exec "${pin_srv[@]}" "$bin" serve "--http=127.0.0.1:$OUR_PLAIN" "--dir=$work/plain") \
  > "$work/plain.log" 2>&1 &
plain_pid=$!

wait_up() {
  for _ in $(seq 1 100); do
    curl -fsS --cacert "$work/data/tls/cert.pem" --resolve "localhost:$1:127.0.0.1" -o /dev/null \
      "https://localhost:$1/api/health" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2; cat "$work/server.log" "$work/nginx/logs/error.log" >&2 || true; exit 1
}
wait_up "$OUR_PORT"
wait_up "$NGINX_PORT"
for port in "$OUR_PLAIN" "$NGINX_PLAIN"; do
  for _ in $(seq 1 100); do curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health" 2>/dev/null && break; sleep 0.1; done
done

# One wrk run: prints "req/s p99" (extra wrk arguments after the URL).
run_wrk() {
  local url="$1"; shift
  local out
  out="$("${pin_wrk[@]}" wrk -t1 -c"$CONNS" -d"$DURATION" --latency "$@" "$url")"
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")"
}

ours="https://127.0.0.1:$OUR_PORT/api/health"
theirs="https://127.0.0.1:$NGINX_PORT/api/health"
"${pin_wrk[@]}" wrk -t1 -c8 -d1s "$ours" >/dev/null
"${pin_wrk[@]}" wrk -t1 -c8 -d1s "$theirs" >/dev/null

read -r oh oh99 < <(run_wrk "$ours" -H "Connection: close")
read -r nh nh99 < <(run_wrk "$theirs" -H "Connection: close")
read -r ok ok99 < <(run_wrk "$ours")
read -r nk nk99 < <(run_wrk "$theirs")
read -r op op99 < <(run_wrk "http://127.0.0.1:$OUR_PLAIN/api/health")
read -r np np99 < <(run_wrk "http://127.0.0.1:$NGINX_PLAIN/api/health")
proto="$(echo | openssl s_client -connect "127.0.0.1:$OUR_PORT" -servername localhost 2>/dev/null | awk '/^New, / {sub(",", "", $2); print $2 ", " $NF; exit}')"

cat <<REPORT

### HTTPS vs nginx ($(date -u +%Y-%m-%d), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), PIN=$PIN, wrk -t1 -c$CONNS -d$DURATION; ours negotiates $proto)

| scenario | server | req/s | p99 |
|---|---|---:|---:|
| new connection per request (TLS handshakes/s) | ours | $oh | $oh99 |
| new connection per request (TLS handshakes/s) | nginx | $nh | $nh99 |
| keep-alive GET /api/health | ours | $ok | $ok99 |
| keep-alive GET /api/health | nginx | $nk | $nk99 |
| keep-alive GET /api/health, plain HTTP (reference) | ours | $op | $op99 |
| keep-alive GET /api/health, plain HTTP (reference) | nginx | $np | $np99 |

- handshakes ours/nginx = $(awk -v a="$oh" -v b="$nh" 'BEGIN {printf "%.2f", a / b}') (target >= 0.80); keep-alive ours/nginx = $(awk -v a="$ok" -v b="$nk" 'BEGIN {printf "%.2f", a / b}') (target >= 0.80); plain HTTP ours/nginx = $(awk -v a="$op" -v b="$np" 'BEGIN {printf "%.2f", a / b}')
REPORT
