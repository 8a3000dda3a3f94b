#!/usr/bin/env bash
# Starts or stops the tests' own PostgreSQL cluster: a private folder, a
# socket there and no TCP listener, run as an unprivileged user when the tests
# run as root. `start INFO` writes the cluster's URL to INFO; `stop INFO`
# stops it and removes its folder.
set -euo pipefail
action=$1 info=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/initdb" ] || { echo "PostgreSQL's server is not installed (Debian package postgresql)" >&2; exit 1; }
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }

case $action in
start)
  if [ -f "$info.dir" ]; then "$0" stop "$info" || true; fi
  dir=$(mktemp -d /tmp/ufdk-pg.XXXXXX)
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
  as_owner "$bin/initdb" -D "$dir/data" -U ufdk --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -p 5432 -c listen_addresses= -c fsync=off -c max_connections=200" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
  echo "$dir" >"$info.dir"
  echo "postgresql:///postgres?host=$dir&port=5432&user=ufdk" >"$info"
  ;;
stop)
  [ -f "$info.dir" ] || exit 0
  dir=$(cat "$info.dir")
  as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir" "$info" "$info.dir"
  ;;
esac
