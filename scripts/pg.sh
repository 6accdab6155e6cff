#!/usr/bin/env bash
# A private PostgreSQL 15 cluster in a folder of the checkout.
#   pg.sh start DIR PORT              create (first time) and start; prints nothing else
#   pg.sh replica DIR PORT PRIMARY_PORT   a streaming replica of the trusted cluster on
#                                     PRIMARY_PORT (copied the first time), started on PORT
#   pg.sh private DIR                 create (first time) and start a cluster without
#                                     TCP; prints the DATABASE_URL that reaches it
#   pg.sh stop DIR
# "start" and "replica" listen on 127.0.0.1 and trust every connection there
# (replication included): for tests, whose clusters live for one run.
# "private" listens only on its socket inside DIR. DIR is mode 0700, so only
# its owner (and root) can reach the socket; connections through it are
# trusted. Its socket is named for port 5432, which it does not bind.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
cmd=${1:?start or stop}
dir=$(realpath -m "${2:?data folder}")

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The server runs as "postgres" when we are root, and must be able to pass
# through every folder above the cluster (a checkout under /root, say):
# grant passage (o+x, not listing) where it is missing.
grant_passage() {
  [ "$(id -u)" -eq 0 ] || return 0
  local d
  d=$(dirname "$dir")
  while [ "$d" != / ]; do
    if [ -d "$d" ] && ! runuser -u postgres -- test -x "$d"; then
      echo "pg.sh: allowing others to pass through $d (chmod o+x)" >&2
      chmod o+x "$d"
    fi
    d=$(dirname "$d")
  done
}

# initdb the first time, with the given authentication options.
init_cluster() {
  [ -f "$dir/PG_VERSION" ] && return 0
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  chmod 700 "$dir"
  as_pg "$bindir/initdb" -D "$dir" -U postgres "$@" -E UTF8 >"$dir.initdb.log" 2>&1
}

# pg_ctl start with the socket inside the cluster's folder; the arguments
# are the server's own options, each one word.
start_server() {
  as_pg "$bindir/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
    -o "$* -k $dir -c max_connections=300 -c fsync=${PG_FSYNC:-on}" start >/dev/null
}

# The database "quorvel", created the first time; the arguments say where
# the server is.
ensure_database() {
  as_pg "$bindir/psql" "$@" -U postgres -d postgres -tAq \
    -c "SELECT 1 FROM pg_database WHERE datname='quorvel'" | grep -q 1 ||
    as_pg "$bindir/createdb" "$@" -U postgres quorvel
}

# A value for a URL's query, percent-encoded byte by byte (libpq decodes it).
query_value() {
  local LC_ALL=C s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
    [A-Za-z0-9/._~-]) out+=$c ;;
    *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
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
  start_server -p "$port" -c listen_addresses=127.0.0.1
  ;;
start)
  port=${3:?port}
  # Its clusters trust every connection: refuse what looks like a password.
  [ $# -eq 3 ] || { echo "pg.sh start DIR PORT: takes no password" >&2; exit 2; }
  grant_passage
  init_cluster --auth=trust
  start_server -p "$port" -c listen_addresses=127.0.0.1
  ensure_database -h 127.0.0.1 -p "$port"
  ;;
private)
  socket="$dir/.s.PGSQL.5432"
  # The kernel's limit for a socket's path (sun_path, with its NUL).
  if [ ${#socket} -gt 107 ]; then
    echo "pg.sh: $socket is longer than a socket path may be (107 bytes): use a shorter folder, or set DATABASE_URL" >&2
    exit 1
  fi
  grant_passage
  init_cluster --auth-local=trust --auth-host=reject
  # Written on every start, so that a cluster made by an older version of
  # this script (with loopback TCP and a password) keeps no other way in.
  echo "local all all trust" | as_pg tee "$dir/pg_hba.conf" >/dev/null
  start_server -p 5432 -c "listen_addresses=''" -c unix_socket_permissions=0700
  ensure_database -h "$dir" -p 5432
  echo "postgresql:///quorvel?host=$(query_value "$dir")&port=5432&user=postgres"
  ;;
stop)
  if [ -f "$dir/postmaster.pid" ]; then
    as_pg "$bindir/pg_ctl" -D "$dir" -m fast -w stop >/dev/null || true
  fi
  ;;
*)
  echo "usage: pg.sh start DIR PORT | replica DIR PORT PRIMARY_PORT | private DIR | stop DIR" >&2
  exit 2
  ;;
esac
