# Sourced by the multi-node benchmarks: a scratch folder ($work) and the processes started in it
# ($PIDS, appended to by the caller), all stopped and removed at exit, also on Ctrl-C, with the
# throw-away PostgreSQL server at $work/pg. Needs $root (the checkout) set before.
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
