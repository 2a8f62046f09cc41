# Sourced by the multi-node benchmarks: the binary under test ($bin), a scratch folder ($work) and
# the processes started in it ($PIDS, appended to by the caller), all stopped and removed at exit,
# also on Ctrl-C, with the throw-away PostgreSQL server at $work/pg. Needs $root (the checkout).

# $bin: linkpipe of $BUILD (default build; relative to the checkout); exits when it is not built.
bench_binary() {
  local build="${BUILD:-build}"
  [[ "$build" = /* ]] || build="$root/$build"
  bin="$build/linkpipe"
  [[ -x "$bin" ]] || { echo "missing $bin: build the tree first" >&2; exit 1; }
}

#   scratch_begin NAME
scratch_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  PIDS=()
  trap scratch_cleanup EXIT
  trap 'exit 130' INT TERM
}
scratch_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  "$root/scripts/pg-test-server" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
