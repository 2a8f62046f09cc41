#!/usr/bin/env bash
# Records API benchmark: `linkpipe serve` over a data file with 10,000 links, wrk with 64
# connections, each figure against a baseline measured in the same run:
#   view by id (random ids)            vs GET /api/health of the same server   target >= 0.5x
#   list, perPage 30, sort -created    vs raw SQLite: the same count + page    target >= 0.7x
#   list, filter status="completed"    vs raw SQLite: the same count + page    target >= 0.7x
#   create (POST JSON)                 vs raw SQLite single-row autocommit     target >= 0.6x
# The raw baselines run with the server stopped, with 2 threads (the list) or one connection (the
# inserts), the host's connection parameters and the statements the API prepares.
# SERVER=linkpipe (default) measures `linkpipe serve`; SERVER=host measures the host's router in
# bench_records_api serve, which runs non-blocking anonymous routes on the I/O threads.
#   bench/records_api.sh   (BUILD=build, DURATION=10s, CONNS=64, THREADS=2, PORT=18093, SERVER=linkpipe)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
BUILD="${BUILD:-$root/build}"
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-64}"
THREADS="${THREADS:-2}"
PORT="${PORT:-18093}"
SERVER="${SERVER:-linkpipe}"
RAW_THREADS="${RAW_THREADS:-$(nproc)}"
bin="$BUILD/linkpipe"
helper="$BUILD/bench/bench_records_api"
command -v wrk >/dev/null || { echo "missing wrk: run scripts/install-deps --bench" >&2; exit 1; }
for f in "$bin" "$helper"; do [[ -x "$f" ]] || { echo "missing $f: build the tree first" >&2; exit 1; }; done

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
data="$work/hx_data"
db="$data/data.db"
base="http://127.0.0.1:$PORT"
secs="${DURATION%s}"

(cd "$work" && "$bin" migrate up --dir="$data" >/dev/null)
"$helper" seed "$db" 10000
"$helper" ids "$db" 200 > "$work/ids"
# Every round starts from this copy, so each one sees exactly the 10,000 seeded links.
cp -a "$data" "$work/pristine"
restore() { rm -rf "$data"; cp -a "$work/pristine" "$data"; }

start_server() {
  if [[ "$SERVER" == host ]]; then
    "$helper" serve "$data" "127.0.0.1:$PORT" > "$work/server.log" 2>&1 &
  else
    (cd "$work" && exec "$bin" serve --http="127.0.0.1:$PORT" --dir="$data" > "$work/server.log" 2>&1) &
  fi
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$base/api/health" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server did not come up" >&2; cat "$work/server.log" >&2; exit 1
}
stop_server() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

# Lua for wrk: views of random ids; creates with a JSON body.
{
  echo "ids = {}"
  while read -r id; do echo "table.insert(ids, \"$id\")"; done < "$work/ids"
  cat <<'LUA'
request = function()
  return wrk.format("GET", "/api/collections/links/records/" .. ids[math.random(#ids)])
end
LUA
} > "$work/view.lua"
cat > "$work/create.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"initial_url":"https://example.com/bench","status":"pending","completed_phases":["route_fetcher"]}'
LUA

to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000; printf "%.2f", n }'
}
# "req/s p99ms non2xx" of one wrk run.
run_wrk() {
  local out rps p99 bad
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  echo "$rps $(to_ms "$p99") ${bad:-0}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Each round measures every pair back to back (the server's side, then the raw side with the
# server stopped), so both sides of a ratio see the same background load; the report gives every
# round and the median ratio.
ROUNDS="${ROUNDS:-3}"
rows=""
: > "$work/ratios"
for r in $(seq 1 "$ROUNDS"); do
  restore
  start_server
  wrk -t1 -c8 -d2s "$base/api/health" >/dev/null
  wrk -t1 -c8 -d2s -s "$work/view.lua" "$base" >/dev/null
  read -r -a health < <(run_wrk "$base/api/health")
  read -r -a view < <(run_wrk -s "$work/view.lua" "$base")
  read -r -a list < <(run_wrk "$base/api/collections/links/records?perPage=30&sort=-created")
  read -r -a filtered < <(run_wrk "$base/api/collections/links/records?filter=status%3D%22completed%22")
  stop_server
  raw_list="$("$helper" raw-list "$db" "$secs" "$RAW_THREADS")"
  raw_filtered="$("$helper" raw-list "$db" "$secs" "$RAW_THREADS" filter)"
  raw_insert="$("$helper" raw-insert "$db" "$secs")"
  start_server
  read -r -a create < <(run_wrk -s "$work/create.lua" "$base/api/collections/links/records")
  stop_server
  rv="$(ratio "${view[0]}" "${health[0]}")"; rl="$(ratio "${list[0]}" "$raw_list")"
  rf="$(ratio "${filtered[0]}" "$raw_filtered")"; rc="$(ratio "${create[0]}" "$raw_insert")"
  echo "$rv $rl $rf $rc" >> "$work/ratios"
  rows+="| $r | view by id | ${view[0]} | ${view[1]} | ${view[2]} | GET /api/health | ${health[0]} | $rv |"$'\n'
  rows+="| $r | list perPage 30, sort -created | ${list[0]} | ${list[1]} | ${list[2]} | raw count + page | $raw_list | $rl |"$'\n'
  rows+="| $r | list filter status=\"completed\" | ${filtered[0]} | ${filtered[1]} | ${filtered[2]} | raw count + page | $raw_filtered | $rf |"$'\n'
  rows+="| $r | create | ${create[0]} | ${create[1]} | ${create[2]} | raw autocommit insert | $raw_insert | $rc |"$'\n'
done
median() { cut -d' ' -f"$1" "$work/ratios" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cat <<REPORT

### Records API, server $SERVER ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), wrk -t$THREADS -c$CONNS -d$DURATION; raw list with $RAW_THREADS threads)

| round | operation | API req/s | p99 ms | non-2xx | baseline | baseline ops/s | ratio |
|---|---|---:|---:|---:|---|---:|---:|
$rows
Median ratios over $ROUNDS rounds: view/health $(median 1) (target >= 0.5); list/raw $(median 2) (target >= 0.7);
filtered list/raw $(median 3) (target >= 0.7); create/raw $(median 4) (target >= 0.6).
REPORT
