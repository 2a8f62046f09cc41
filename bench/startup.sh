#!/usr/bin/env bash
# Start-up time: from starting `linkpipe serve` to the first 200 answer of GET /api/health, on an
# empty data directory (cold: every migration runs) and on an already migrated one (warm); median
# of RUNS (default 10) each. Targets: cold <= 300 ms, warm <= 100 ms.
set -euo pipefail
build="${BUILD:-build}"
exec "$build/bench/bench_startup" "$build/linkpipe" "${RUNS:-10}" "${PORT:-18391}"
