#!/usr/bin/env bash
# The throw-away PostgreSQL server starts for a clone whose parent folders the
# server's user cannot enter (a folder made by mktemp -d), makes UTF8
# databases, and is gone with every file of it after "stop".
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! id "${WYVORN_PG_OSUSER:-postgres}" >/dev/null 2>&1; then
  echo "needs root and the server's user"
  exit 77
fi
clone=$(mktemp -d)  # mode 0700: the server's user cannot enter it
trap 'rm -rf "$clone"' EXIT
out=$("$top/scripts/pg-test-server" start "$clone/build/pg")
eval "$out"
[ -n "${WYVORN_PG_HOST:-}" ] || { echo "no WYVORN_PG_HOST in: $out"; exit 1; }
psql=$(ls /usr/lib/postgresql/*/bin/psql | tail -1)
enc=$("$psql" -h "$WYVORN_PG_HOST" -p "$WYVORN_PG_PORT" -U "$WYVORN_PG_USER" -d "$WYVORN_PG_DB" -Atc "SHOW server_encoding")
[ "$enc" = UTF8 ] || { echo "server encoding $enc, wanted UTF8"; exit 1; }
cluster=$(cat "$clone/build/pg/cluster")
"$top/scripts/pg-test-server" stop "$clone/build/pg" 2>/dev/null
[ ! -e "$cluster" ] || { echo "$cluster left behind"; exit 1; }
[ ! -e "$clone/build/pg" ] || { echo "$clone/build/pg left behind"; exit 1; }
echo OK
