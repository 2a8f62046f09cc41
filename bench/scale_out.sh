#!/usr/bin/env bash
# One node on SQLite, one node on PostgreSQL, three nodes on one PostgreSQL database, in one run:
#   create, view, list req/s (wrk with the kit's Lua scripts from ../shared/bench/lua; against
#   three nodes, one wrk per node at once with the connections split between them, summed), and
#   links/s for LINKS links walked (create, advance, advance, each through a random node) by
#   CLIENTS clients against an origin that answers after DELAY_MS (bench/scale_out_links.py).
# PostgreSQL is a throw-away server of scripts/pg-test-server (loopback, fsync off), a fresh
# database per setup; the three nodes share one --storage-dir.
#   bench/scale_out.sh   (BUILD=build DURATION=5s CONNS=48 SEED_N=2000 LINKS=1000 CLIENTS=64
#                         DELAY_MS=200 SETUPS="sqlite1 pg1 pg3" PORT_BASE=18600 LUA=../shared/bench/lua)
# Every process it starts is stopped by PID at the end, also on Ctrl-C.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/scratch.sh
source "$here/scratch.sh"
bench_binary
DURATION=${DURATION:-5s}
CONNS=${CONNS:-48}
SEED_N=${SEED_N:-2000}
LINKS=${LINKS:-1000}
CLIENTS=${CLIENTS:-64}
DELAY_MS=${DELAY_MS:-200}
SETUPS=${SETUPS:-sqlite1 pg1 pg3}
PORT_BASE=${PORT_BASE:-18600}
LUA=${LUA:-$root/../shared/bench/lua}
for f in create.lua view.lua report.lua; do
  [[ -f "$LUA/$f" ]] || { echo "missing $LUA/$f (set LUA to the kit's lua folder)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk not found (apt-get install -y wrk)" >&2; exit 1; }

say() { printf '[scale-out %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
scratch_begin scale-out

cat "$LUA/create.lua" "$LUA/report.lua" >"$work/create.lua"
cat "$LUA/view.lua" "$LUA/report.lua" >"$work/view.lua"
cp "$LUA/report.lua" "$work/list.lua"

say "starting PostgreSQL"
pg_url=$("$root/scripts/pg-test-server" start "$work/pg")
pg_base=${pg_url%/*}
psql_exec() { psql -q -v ON_ERROR_STOP=1 "$pg_url" -c "$1" >/dev/null; }

# start_nodes SETUP: starts its nodes, fills URLS (comma-separated) and NODE_URLS.
start_nodes() {
  local setup=$1 n=1 db=() storage=() i
  case "$setup" in
    sqlite1) ;;
    pg1) psql_exec "CREATE DATABASE bench_pg1"; db=(--db="$pg_base/bench_pg1") ;;
    pg3) n=3; psql_exec "CREATE DATABASE bench_pg3"; db=(--db="$pg_base/bench_pg3")
         mkdir -p "$work/$setup/shared"; storage=(--storage-dir="$work/$setup/shared") ;;
  esac
  NODE_URLS=()
  # The nodes start one after the other (each waits for the one before to answer).
  for ((i = 0; i < n; i++)); do
    local dir="$work/$setup/node$i" port=$((PORT_BASE + i)) u="http://127.0.0.1:$((PORT_BASE + i))" t
    mkdir -p "$dir"
    (cd "$dir" && exec "$bin" serve --http="127.0.0.1:$port" --dir="$dir/hx_data" "${db[@]}" "${storage[@]}" \
      >"$dir/serve.log" 2>&1) &
    PIDS+=($!)
    NODE_URLS+=("$u")
    for ((t = 0; t < 300; t++)); do curl -fs "$u/api/health" >/dev/null && break; sleep 0.1; done
    curl -fs "$u/api/health" >/dev/null || { say "$u never became healthy"; exit 1; }
  done
  URLS=$(IFS=,; echo "${NODE_URLS[*]}")
  (cd "$work/$setup/node0" && "$bin" superuser upsert bench@example.com bench-password-1 \
    --dir="$work/$setup/node0/hx_data" "${db[@]}" >/dev/null)
  local auth token
  auth=$(curl -s "${NODE_URLS[0]}/api/collections/_superusers/auth-with-password" \
    -H 'Content-Type: application/json' -d '{"identity":"bench@example.com","password":"bench-password-1"}')
  token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$auth") ||
    { say "superuser login failed: $auth"; exit 1; }
  curl -fs "${NODE_URLS[0]}/api/collections/fetcher_router/records" -H "Authorization: $token" \
    -H 'Content-Type: application/json' -d '{"domain":"*","fetcher":"direct_access"}' >/dev/null ||
    { say "writing the catch-all route failed"; exit 1; }
}

stop_nodes() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}

# run_wrk SCENARIO: req/s over every node at once (connections split), p99 of the slowest node.
run_wrk() {
  local sc=$1 n=${#NODE_URLS[@]} i pids=() reqs=0 us=0 p99=0 bad=0
  local c=$((CONNS / n))
  for ((i = 0; i < n; i++)); do
    local u=${NODE_URLS[$i]} w
    case "$sc" in
      create) w=(-s "$work/create.lua" "$u") ;;
      view) w=(-s "$work/view.lua" "$u" -- "$work/ids-$SETUP.txt") ;;
      list) w=(-s "$work/list.lua" "$u/api/collections/links/records?perPage=30&sort=-created") ;;
    esac
    timeout 120 wrk -t1 -c"$c" -d"$DURATION" --timeout 10s "${w[@]}" >"$work/wrk-$i.out" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  for ((i = 0; i < n; i++)); do
    read -r _ r d q e s < <(grep BENCH_RESULT "$work/wrk-$i.out" || echo "BENCH_RESULT 0 1 0 1 1")
    reqs=$((reqs + r)); ((d > us)) && us=$d; ((q > p99)) && p99=$q; bad=$((bad + e + s))
  done
  python3 -c "print('%.0f %.1f %d' % ($reqs / ($us / 1e6), $p99 / 1000, $bad))"
}

declare -A RESULT
for SETUP in $SETUPS; do
  say "$SETUP: starting"
  start_nodes "$SETUP"
  python3 "$here/scale_out_links.py" seed --nodes "$URLS" --n "$SEED_N" --out "$work/ids-$SETUP.txt"
  for sc in view list create; do
    RESULT[$SETUP.$sc]=$(run_wrk "$sc")
    say "$SETUP $sc: ${RESULT[$SETUP.$sc]} (req/s, p99 ms, bad replies)"
  done
  line=$(python3 "$here/scale_out_links.py" links --nodes "$URLS" --links "$LINKS" --clients "$CLIENTS" \
    --delay-ms "$DELAY_MS" | grep LINKS_RESULT)
  RESULT[$SETUP.links]=$(awk '{print $4, $3, $5}' <<<"$line")
  say "$SETUP links: ${RESULT[$SETUP.links]} (links/s, s, failed requests)"
  stop_nodes
done

echo
echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);"
echo "wrk -t1, $CONNS connections in all (split over the nodes), $DURATION; $SEED_N seeded links;"
echo "links: $LINKS links, $CLIENTS clients, origin answering after $DELAY_MS ms."
echo
echo "| setup | create req/s (p99 ms) | view req/s (p99 ms) | list req/s (p99 ms) | links/s (s for $LINKS) |"
echo "|---|---|---|---|---|"
for SETUP in $SETUPS; do
  row="| $SETUP"
  for sc in create view list; do
    read -r r p b <<<"${RESULT[$SETUP.$sc]}"
    row+=" | $r ($p)"; ((b > 0)) && row+=" ($b bad!)"
  done
  read -r l s f <<<"${RESULT[$SETUP.links]}"
  row+=" | $l ($s) |"
  echo "$row"
done
if [[ " $SETUPS " == *" pg1 "* && " $SETUPS " == *" pg3 "* ]]; then
  python3 -c "print('\nthree nodes / one node (PostgreSQL), links/s: %.2f' % (${RESULT[pg3.links]%% *} / ${RESULT[pg1.links]%% *}))"
fi
