#!/usr/bin/env bash
# A private PostgreSQL 15 cluster in a folder of the checkout.
#   pg.sh start DIR PORT [PASSWORD]   create (first time) and start; prints nothing else
#   pg.sh replica DIR PORT PRIMARY_PORT   a streaming replica of the trusted cluster on
#                                     PRIMARY_PORT (copied the first time), started on PORT
#   pg.sh stop DIR
# The cluster listens on 127.0.0.1 only, with its socket inside DIR. With a
# PASSWORD the user "postgres" gets it (scram); without one, loopback is trusted
# (replication connections included).
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
cmd=${1:?start or stop}
dir=$(realpath -m "${2:?data folder}")

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
replica)
  port=${3:?port}
  primary=${4:?primary port}
  if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    chmod 700 "$dir"
    # -R: the copy starts as a standby that follows the primary.
    as_pg "$bindir/pg_basebackup" -h 127.0.0.1 -p "$primary" -U postgres -D "$dir" -R -X stream -c fast \
      >"$dir.basebackup.log" 2>&1
  fi
  as_pg "$bindir/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=${PG_FSYNC:-on}" start >/dev/null
  ;;
start)
  port=${3:?port}
  password=${4:-}
  if [ "$(id -u)" -eq 0 ]; then
    # The server runs as "postgres", which must be able to pass through every
    # folder above the cluster (a checkout under /root, say): grant passage
    # (o+x, not listing) where it is missing.
    d=$(dirname "$dir")
    while [ "$d" != / ]; do
      if [ -d "$d" ] && ! runuser -u postgres -- test -x "$d"; then
        echo "pg.sh: allowing others to pass through $d (chmod o+x)" >&2
        chmod o+x "$d"
      fi
      d=$(dirname "$d")
    done
  fi
  if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    chmod 700 "$dir"
    if [ -n "$password" ]; then
      pwfile=$(mktemp)
      printf '%s\n' "$password" >"$pwfile"
      [ "$(id -u)" -eq 0 ] && chown postgres: "$pwfile"
      as_pg "$bindir/initdb" -D "$dir" -U postgres --auth=scram-sha-256 --pwfile="$pwfile" -E UTF8 >"$dir.initdb.log" 2>&1
      rm -f "$pwfile"
    else
      as_pg "$bindir/initdb" -D "$dir" -U postgres --auth=trust -E UTF8 >"$dir.initdb.log" 2>&1
    fi
  fi
  as_pg "$bindir/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=${PG_FSYNC:-on}" start >/dev/null
  PGPASSWORD="$password" as_pg env PGPASSWORD="$password" "$bindir/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -tAq \
    -c "SELECT 1 FROM pg_database WHERE datname='quorvel'" | grep -q 1 ||
    as_pg env PGPASSWORD="$password" "$bindir/createdb" -h 127.0.0.1 -p "$port" -U postgres quorvel
  ;;
stop)
  if [ -f "$dir/postmaster.pid" ]; then
    as_pg "$bindir/pg_ctl" -D "$dir" -m fast -w stop >/dev/null || true
  fi
  ;;
*)
  echo "usage: pg.sh start DIR PORT [PASSWORD] | replica DIR PORT PRIMARY_PORT | stop DIR" >&2
  exit 2
  ;;
esac
