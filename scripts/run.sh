#!/usr/bin/env bash
# Builds the service and the deploy command, and runs the service. Without
# DATABASE_URL it starts a private PostgreSQL in .pgdata/ that listens on no
# TCP port, only on a socket inside that folder (mode 0700: other users of
# the machine cannot reach it), and points DATABASE_URL at that socket.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --runtime
scripts/build.sh --target quorvel quorvel-deploy
export BASE_DOMAIN=${BASE_DOMAIN:-localhost}
# Port 80 when it is free and may be bound: artifact links carry no port, so
# only there do they open in a browser. Otherwise 8080, and a line says so.
if [ -z "${PORT:-}" ]; then
  PORT=$(scripts/choose-port.sh 80 8080)
  export PORT
fi
# Only a cluster that this script started is stopped again.
stop_pg=:
if [ -z "${DATABASE_URL:-}" ]; then
  # (Started first: a cluster that another run of this checkout already
  # serves makes this fail, and must not be stopped from here.)
  DATABASE_URL=$(scripts/pg.sh private .pgdata)
  export DATABASE_URL
  stop_pg='scripts/pg.sh stop .pgdata'
  trap "$stop_pg" EXIT
fi
build/quorvel &
pid=$!
# A stop ends with the service's own exit status (0 after a clean stop).
trap 'kill -TERM $pid 2>/dev/null; wait $pid; status=$?; '"$stop_pg"'; exit $status' INT TERM
wait $pid
