#!/usr/bin/env bash
# Record store against raw SQLite: insert a links-shaped record, load one by id (same run).
set -euo pipefail
build="${BUILD:-build}"
exec "$build/bench/bench_records" --benchmark_counters_tabular=true "$@"
