#!/usr/bin/env bash
# What the request log costs: GET /api/health against the real server with the request log on
# (the default) and off (logs.maxDays 0 through the settings API), for one or more binaries in the
# same run, so a change can be compared with the build before it. The rounds interleave every
# binary and both modes; the server is pinned to one core and wrk to the other.
#   bench/request_log.sh [BINARY...]   (default: $BUILD/linkpipe; ROUNDS=3, DURATION=10s, CONNS=64,
#                                       SERVER_CPU=0, WRK_CPU=1, PORT=18190)
# Keep the binaries outside /tmp: one started from there runs in development mode (every entry
# printed to the console), which is not what is measured.
# Prints one line per run (with the rows in _logs afterwards: every request must be stored) and a
# table of medians: req/s, and the server's CPU time per request (user + system, from /proc), the
# steadier figure on a shared machine.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
BUILD="${BUILD:-$root/build}"
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-64}"
SERVER_CPU="${SERVER_CPU:-0}"
WRK_CPU="${WRK_CPU:-1}"
PORT="${PORT:-18190}"

bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || bins=("$BUILD/linkpipe")
for tool in wrk curl sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps --bench" >&2; exit 1; }
done
for b in "${bins[@]}"; do [[ -x "$b" ]] || { echo "missing $b: build it first" >&2; exit 1; }; done

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # binary, data dir
  taskset -c "$SERVER_CPU" "$1" serve --http "127.0.0.1:$PORT" --dir "$2" > "$2.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$PORT/api/health" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server $1 did not start" >&2; cat "$2.out" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

# The request log off: retention 0 through the settings API, as a superuser.
log_off() {  # binary, data dir
  "$1" superuser upsert bench@example.com bench-password-123 --dir "$2" > /dev/null
  local token
  token=$(curl -fsS "http://127.0.0.1:$PORT/api/collections/_superusers/auth-with-password" \
    -H 'Content-Type: application/json' \
    -d '{"identity":"bench@example.com","password":"bench-password-123"}' |
    sed 's/.*"token":"\([^"]*\)".*/\1/')
  curl -fsS -o /dev/null -X PATCH "http://127.0.0.1:$PORT/api/settings" -H "Authorization: $token" \
    -H 'Content-Type: application/json' -d '{"logs":{"maxDays":0}}'
}

# User + system CPU ticks of a process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

declare -A results cpus
for round in $(seq 1 "$ROUNDS"); do
  for i in "${!bins[@]}"; do
    for mode in on off; do
      dir="$work/d$i-$mode-$round"
      start "${bins[$i]}" "$dir"
      [[ $mode == off ]] && log_off "${bins[$i]}" "$dir"
      cpu0=$(cpu_ticks "$pid")
      out=$(taskset -c "$WRK_CPU" wrk -t1 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$PORT/api/health")
      rps=$(awk '/Requests\/sec/ {printf "%d", $2}' <<< "$out")
      reqs=$(awk '/requests in/ {print $1}' <<< "$out")
      # Let the log writer store what it holds (3 s quiet time), then count the CPU it all took.
      sleep 4
      cpu1=$(cpu_ticks "$pid")
      us=$(awk -v a="$cpu0" -v b="$cpu1" -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%.1f", (b - a) / hz * 1e6 / n}')
      stop
      rows=$(sqlite3 "$dir/auxiliary.db" 'SELECT count(*) FROM _logs' 2>/dev/null || echo "?")
      echo "round $round  bin $i (${bins[$i]})  log $mode: $rps req/s, $us µs CPU/request, $reqs requests, $rows rows in _logs"
      results["$i-$mode"]+="$rps "
      cpus["$i-$mode"]+="$us "
      rm -rf "$dir" "$dir.out"
    done
  done
done

median() { tr ' ' '\n' <<< "$1" | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| binary | log on: req/s | log off: req/s | on/off | log on: µs CPU/req | log off: µs CPU/req | the log's CPU/req |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for i in "${!bins[@]}"; do
  on=$(median "${results[$i-on]}")
  off=$(median "${results[$i-off]}")
  con=$(median "${cpus[$i-on]}")
  coff=$(median "${cpus[$i-off]}")
  echo "| ${bins[$i]} | $on | $off | $(awk -v a="$on" -v b="$off" 'BEGIN {printf "%.2f", a / b}') |" \
    "$con | $coff | $(awk -v a="$con" -v b="$coff" 'BEGIN {printf "%.1f", a - b}') |"
done
