#!/usr/bin/env bash
# What the other nodes spend on one node's writes: three nodes on one PostgreSQL database, no
# realtime client on any of them; N links created through the first node only (8 clients). Prints,
# per 1,000 creates, the CPU the two other nodes used (user+system) and the transactions and rows
# that the database counted for the whole run (pg_stat_database, read after the backends flushed
# their counters). Unlike req/s these counts do not move with the load of a shared machine.
#   bench/scale_out_readback.sh   (BUILD=build N=3000 PORT_BASE=18700)
# Every process it starts is stopped by PID at the end, also on Ctrl-C.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/scratch.sh
source "$here/scratch.sh"
bench_binary
N=${N:-3000}
PORT_BASE=${PORT_BASE:-18700}

say() { printf '[readback %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
scratch_begin readback

say "starting PostgreSQL"
pg_url=$("$root/scripts/pg-test-server" start "$work/pg")
db_url="${pg_url%/*}/bench_readback"
psql -q -v ON_ERROR_STOP=1 "$pg_url" -c "CREATE DATABASE bench_readback" >/dev/null
mkdir -p "$work/shared"
URLS=()
for i in 0 1 2; do
  dir="$work/node$i" port=$((PORT_BASE + i)) u="http://127.0.0.1:$((PORT_BASE + i))"
  mkdir -p "$dir"
  (cd "$dir" && exec "$bin" serve --http="127.0.0.1:$port" --dir="$dir/hx_data" --db="$db_url" \
    --storage-dir="$work/shared" >"$dir/serve.log" 2>&1) &
  PIDS+=($!)
  URLS+=("$u")
  for ((t = 0; t < 300; t++)); do curl -fs "$u/api/health" >/dev/null && break; sleep 0.1; done
  curl -fs "$u/api/health" >/dev/null || { say "$u never became healthy"; exit 1; }
done

ticks() {  # user+system clock ticks of nodes 1 and 2
  local sum=0 p f
  for p in "${PIDS[1]}" "${PIDS[2]}"; do
    read -r -a f <"/proc/$p/stat"
    sum=$((sum + f[13] + f[14]))
  done
  echo "$sum"
}
dbstats() {
  psql -qtA "$pg_url" -c "SELECT xact_commit + xact_rollback, tup_fetched FROM pg_stat_database
                          WHERE datname = 'bench_readback'" | tr '|' ' '
}

sleep 12  # start-up work done and flushed
read -r x0 f0 < <(dbstats)
t0=$(ticks)
say "creating $N links through ${URLS[0]}"
python3 "$here/scale_out_links.py" seed --nodes "${URLS[0]}" --n "$N" --out "$work/ids.txt" >/dev/null
sleep 12  # the other nodes have handled every notification; the backends flushed their counters
t1=$(ticks)
read -r x1 f1 < <(dbstats)
python3 - "$N" "$t0" "$t1" "$(getconf CLK_TCK)" "$x0" "$x1" "$f0" "$f1" <<'EOF'
import sys
n, t0, t1, hz, x0, x1, f0, f1 = (float(a) for a in sys.argv[1:])
k = 1000.0 / n
print("per 1,000 creates: other two nodes' CPU %.2f s; database transactions %.0f; rows fetched %.0f"
      % ((t1 - t0) / hz * k, (x1 - x0) * k, (f1 - f0) * k))
EOF
