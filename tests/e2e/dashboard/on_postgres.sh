#!/usr/bin/env bash
# Runs a command (the dashboard test) with LINKPIPE_DATABASE_URL naming a fresh database of the
# tests' PostgreSQL server, whose URL is in the file named by ORMUND_TEST_POSTGRES_URL_FILE (as
# scripts/pg-test-server writes it); the database is dropped afterwards. Exits 77 (skipped) when
# no server is configured.
set -euo pipefail
url_file=${ORMUND_TEST_POSTGRES_URL_FILE:-}
if [[ -z "$url_file" || ! -s "$url_file" ]]; then
  echo "no PostgreSQL test server (ORMUND_TEST_POSTGRES_URL_FILE)" >&2
  exit 77
fi
server=$(head -n 1 "$url_file")
db="dashboard_$$_${RANDOM}"
psql -X -q "$server" -c "CREATE DATABASE $db"
trap 'psql -X -q "$server" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true' EXIT
# The server's URL ends with the path of its maintenance database: the same server, another name.
LINKPIPE_DATABASE_URL="${server%/*}/$db" "$@"
