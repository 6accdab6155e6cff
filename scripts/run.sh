#!/usr/bin/env bash
# Runs the service. Without DATABASE_URL it starts a private PostgreSQL in
# .pgdata/ on port 5432 that the built-in default DATABASE_URL reaches.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --runtime
scripts/build.sh --target quorvel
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
  # The password of the built-in default DATABASE_URL.
  scripts/pg.sh start .pgdata 5432 "${QUORVEL_DEV_DB_PASSWORD:-localdev}"
  stop_pg='scripts/pg.sh stop .pgdata'
  trap "$stop_pg" EXIT
fi
build/quorvel &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid; '"$stop_pg" INT TERM
wait $pid
