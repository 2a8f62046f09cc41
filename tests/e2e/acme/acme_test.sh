#!/usr/bin/env bash
# `serve test.example` against a local ACME test CA (Debian's pebble, with pebble-challtestsrv as
# its DNS server resolving every name to 127.0.0.1), all on loopback high ports:
#   1. a certificate for the name and its www form is obtained (TLS-ALPN-01) and served, verified
#      against the test CA's root; www is redirected with 307, plain HTTP with 302 / 400;
#      the cache directory is 0700 and the keys 0600;
#   2. a restart serves the cached certificate at once, with no new order;
#   3. with a renewal window longer than the certificate's life, the server renews it (over
#      HTTP-01 this time) and swaps the new certificate in while serving.
# Usage: acme_test.sh <linkpipe binary>. Prints one line per check and "N passed, N failed".
set -uo pipefail
BIN=$(realpath "$1")
W=$(mktemp -d /tmp/acme-e2e.XXXXXX)
pids=()
passed=0
failed=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [[ $failed -gt 0 || -n "${KEEP:-}" ]]; then echo "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT

check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}
finish() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit $?
}
# Polls a command until it succeeds, at most $1 seconds.
waitFor() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [[ $SECONDS -ge $end ]] && return 1
    sleep 0.2
  done
}
freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

P_ACME=$(freePort); P_MGMT=$(freePort); P_DNS=$(freePort); P_CHMGMT=$(freePort); P_HTTPS=$(freePort); P_HTTP=$(freePort)
cd "$W"
mkdir work
# The test CA's own listener certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pebble.key -out pebble.crt \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
cat > pebble.json <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$P_ACME", "managementListenAddress": "127.0.0.1:$P_MGMT",
  "certificate": "$W/pebble.crt", "privateKey": "$W/pebble.key", "httpPort": $P_HTTP, "tlsPort": $P_HTTPS,
  "ocspResponderURL": "", "externalAccountBindingRequired": false, "domainBlocklist": ["blocked.example"]}}
JSON
pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 "127.0.0.1:$P_DNS" -http01 "" -https01 "" \
  -tlsalpn01 "" -management "127.0.0.1:$P_CHMGMT" >challtestsrv.log 2>&1 &
pids+=($!)
PEBBLE_VA_NOSLEEP=1 pebble -config pebble.json -dnsserver "127.0.0.1:$P_DNS" >pebble.log 2>&1 &
pids+=($!)
if ! waitFor 20 curl -sf --cacert pebble.crt -o /dev/null "https://127.0.0.1:$P_ACME/dir"; then
  echo "FAIL the test CA did not start"; cat pebble.log; failed=1; finish
fi
curl -sf --cacert pebble.crt -o root.pem "https://127.0.0.1:$P_MGMT/roots/0"

export ORMUND_ACME_DIRECTORY="https://127.0.0.1:$P_ACME/dir"
export ORMUND_ACME_CA_BUNDLE="$W/pebble.crt"
SERVER=
startServer() {  # extra domains as arguments
  (cd work && exec "$BIN" serve test.example "$@" "--http=127.0.0.1:$P_HTTP" "--https=127.0.0.1:$P_HTTPS" \
     "--dir=$W/hx_data" >>"$W/server.out" 2>>"$W/server.err") &
  SERVER=$!
  pids+=($SERVER)
}
stopServer() { kill -TERM "$SERVER"; wait "$SERVER" 2>/dev/null; }
resolve=(--resolve "test.example:$P_HTTPS:127.0.0.1" --resolve "www.test.example:$P_HTTPS:127.0.0.1"
         --resolve "test.example:$P_HTTP:127.0.0.1")
healthy() { curl -sf "${resolve[@]}" --cacert root.pem -o /dev/null "https://test.example:$P_HTTPS/api/health"; }
serial() {  # the serial of the certificate served for $1
  openssl s_client -connect "127.0.0.1:$P_HTTPS" -servername "$1" </dev/null 2>/dev/null | openssl x509 -noout -serial
}
logged() { sqlite3 hx_data/auxiliary.db "SELECT count(*) FROM _logs WHERE message = '$1'"; }

# 1. First start: the certificate is obtained (TLS-ALPN-01 only) and served.
ORMUND_ACME_CHALLENGES=tls-alpn-01 startServer
check "certificate obtained and served over HTTPS" waitFor 40 healthy
out=$(curl -s "${resolve[@]}" --cacert root.pem -o /dev/null -w '%{http_code} %{redirect_url}' \
      "https://www.test.example:$P_HTTPS/api/health?x=1")
check "www name served with the same certificate and redirected with 307" \
  test "$out" = "307 https://test.example:$P_HTTPS/api/health?x=1"
out=$(curl -s "${resolve[@]}" -o /dev/null -w '%{http_code} %{redirect_url}' "http://test.example:$P_HTTP/_/?a=b")
check "plain GET redirected with 302 to https" test "$out" = "302 https://test.example:$P_HTTPS/_/?a=b"
out=$(curl -s "${resolve[@]}" -X POST -d x -w ' %{http_code}' "http://test.example:$P_HTTP/api/health")
check "plain POST answered 400 Use HTTPS" test "$out" = "Use HTTPS 400"
check "cache directory 0700" test "$(stat -c %a hx_data/acme_certs)" = 700
check "certificate key, account key and certificate 0600" test \
  "$(stat -c %a hx_data/acme_certs/test.example.key hx_data/acme_certs/account.key hx_data/acme_certs/test.example.crt | sort -u)" = 600
check "banner shows the domain" grep -q "Server started at https://test.example" server.out
first=$(serial test.example)
stopServer

# 2. Restart: the cached certificate, no new order; a second domain the CA refuses does not keep
#    the first from being served, and the health reply names its failure.
startServer blocked.example
check "restart serves the cached certificate" waitFor 10 healthy
check "same certificate after the restart" test "$(serial test.example)" = "$first"
blockedReported() {
  curl -s "${resolve[@]}" --cacert root.pem "https://test.example:$P_HTTPS/api/health" |
    grep -q '"domain":"blocked.example","error":"acme: creating an order: status 400'
}
check "health names the domain whose certificate failed" waitFor 10 blockedReported
stopServer
check "one order in all (logs)" test "$(logged 'Obtained a TLS certificate')" = 1
check "the cached certificate was loaded (logs)" test "$(logged 'Loaded the cached TLS certificate')" = 1

# 3. Renewal: every certificate counts as near expiry; HTTP-01 is used for the new order.
ORMUND_ACME_RENEW_BEFORE=315360000 ORMUND_ACME_CHALLENGES=http-01 startServer
check "served from the cache while renewing" waitFor 10 healthy
renewed() { s=$(serial test.example); [[ -n "$s" && "$s" != "$first" ]]; }
check "renewed certificate swapped in while serving" waitFor 40 renewed
check "renewed certificate verifies" healthy
stopServer
check "renewal logged" test "$(logged 'Renewing the TLS certificate')" = 1

# 4. --https without domains: the operator's pair from <data dir>/tls, refused clearly when missing.
out=$(cd work && "$BIN" serve "--https=127.0.0.1:$P_HTTPS" "--dir=$W/op_data" 2>&1)
check "--https without a certificate pair names the files" grep -q "op_data/tls/cert.pem" <<<"$out"
mkdir -p op_data/tls
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout op_data/tls/key.pem \
  -out op_data/tls/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
(cd work && exec "$BIN" serve "--https=127.0.0.1:$P_HTTPS" "--dir=$W/op_data" >>"$W/op.out" 2>&1) &
SERVER=$!
pids+=($SERVER)
opHealthy() { curl -sf --resolve "localhost:$P_HTTPS:127.0.0.1" --cacert op_data/tls/cert.pem -o /dev/null "https://localhost:$P_HTTPS/api/health"; }
check "--https serves the operator's certificate" waitFor 10 opHealthy
check "banner shows https and the address" grep -q "Server started at https://127.0.0.1:$P_HTTPS" op.out
stopServer
finish
