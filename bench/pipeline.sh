#!/usr/bin/env bash
# Link pipeline over HTTP: `linkpipe serve` on a fresh data directory with a catch-all route to
# the direct-access fetcher; clients walk links through create -> advance (route) -> advance
# (fetch) against an origin on loopback that the benchmark runs:
#   fast: a 10 KiB page answered at once, 32 clients: links/s, p50/p99 advance latency
#   slow: the same page answered after 2 s, 64 clients: links/s, target >= 30
#   bench/pipeline.sh   (BUILD=build, SECONDS_PER_CASE=15, PORT=18395; extra flags are passed on)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD:-build}"
[[ "$build" = /* ]] || build="$root/$build"
for f in "$build/linkpipe" "$build/bench/bench_pipeline"; do
  [[ -x "$f" ]] || { echo "missing $f: build the tree first (ninja -C $build linkpipe bench_pipeline)" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec "$build/bench/bench_pipeline" "$build/linkpipe" --seconds="${SECONDS_PER_CASE:-15}" --port="${PORT:-18395}" "$@"
