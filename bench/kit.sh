#!/usr/bin/env bash
# The side-by-side performance kit (../shared/bench) in one run, with one row more: the health route
# of a second instance of the same binary with the request log switched off (row json-logoff). So
# health with and without the log, and every other scenario, are measured against nginx and the
# peer in the same interleaved run.
#
#   ROUNDS=3 PIN=1 OUT=report.md bench/kit.sh build/linkpipe
#
# It copies the kit to a temporary folder, applies kit-logs-off.patch (which adds only that row: a
# server started through bench/logs-off, one scenario, one report line) and runs it. The kit is found
# at $LINKPIPE_SHARED/bench, or ../shared/bench beside this checkout. Every knob of the kit applies.
# Its Go programs are built into their own folder ($BENCH_BUILD, default $TMPDIR/linkpipe-kit-build)
# so that the kit's own builds stay as they are.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
shared="${LINKPIPE_SHARED:-$here/../../shared}"
kit="$shared/bench"
[[ -x "$kit/bench.sh" ]] || { echo "kit.sh: no kit at $kit (set LINKPIPE_SHARED)" >&2; exit 2; }
[[ $# -ge 1 ]] || { echo "usage: kit.sh BIN" >&2; exit 2; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/linkpipe-kit.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cp -r "$kit/." "$tmp/"
(cd "$tmp" && patch -s -p1 <"$here/kit-logs-off.patch")
export BENCH_BUILD="${BENCH_BUILD:-${TMPDIR:-/tmp}/linkpipe-kit-build}"
LOGS_OFF="$here/logs-off" "$tmp/bench.sh" "$@"
