#!/usr/bin/env bash
# Batch route benchmark: 100 link creates as one POST /api/batch against the same 100 creates as
# single POST /api/collections/links/records requests, one after the other over one keep-alive
# connection (what one client doing a bulk import sees). ROUNDS rounds of each, alternated; the
# median round time of each is printed with the ratio.
#   bench/batch.sh   (BUILD=build, ROUNDS=20, PORT=18094)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
BUILD="${BUILD:-$root/build}"
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
ROUNDS="${ROUNDS:-20}"
PORT="${PORT:-18094}"
bin="$BUILD/linkpipe"
[[ -x "$bin" ]] || { echo "missing $bin: build the tree first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/migrations" "$work/hx_public"
cd "$work"
"$bin" superuser upsert bench@example.com benchpassword --dir="$work/hx_data" >/dev/null
"$bin" serve --http="127.0.0.1:$PORT" --dir="$work/hx_data" >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/api/health" >/dev/null && break
  sleep 0.1
done

python3 - "$PORT" "$ROUNDS" <<'PY'
import http.client, json, statistics, sys, time
port, rounds = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None, token=None):
    h = {"Content-Type": "application/json"}
    if token: h["Authorization"] = token
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
    r = c.getresponse(); data = r.read()
    return r.status, data
st, data = call("POST", "/api/collections/_superusers/auth-with-password",
                {"identity": "bench@example.com", "password": "benchpassword"})
token = json.loads(data)["token"]
assert call("PATCH", "/api/settings", {"batch": {"enabled": True, "maxRequests": 100}}, token)[0] == 200
n = 0
def link():
    global n; n += 1
    return {"initial_url": "https://bench.example/%d" % n}
single, batch = [], []
for _ in range(rounds):
    t = time.perf_counter()
    for _ in range(100):
        st, _ = call("POST", "/api/collections/links/records", link())
        assert st == 200, st
    single.append(time.perf_counter() - t)
    reqs = [{"method": "POST", "url": "/api/collections/links/records", "body": link()} for _ in range(100)]
    t = time.perf_counter()
    st, data = call("POST", "/api/batch", {"requests": reqs})
    assert st == 200, data[:200]
    batch.append(time.perf_counter() - t)
s, b = statistics.median(single), statistics.median(batch)
print("100 single creates : median %.1f ms per 100 (%.0f creates/s)" % (s * 1e3, 100 / s))
print("one batch of 100   : median %.1f ms per 100 (%.0f creates/s)" % (b * 1e3, 100 / b))
print("batch speed-up     : %.1fx" % (s / b))
PY
