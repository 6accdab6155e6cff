#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a private
# PostgreSQL on a free loopback port, runs the unit, end-to-end and browser
# tests, stops what it started. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
BUILD_DIR=build scripts/build.sh

free_port() {
  local p
  for p in $(shuf -i 20000-40000 -n 200); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

pgdir="$root/build/test-pg"
rm -rf "$pgdir"
pgport=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$pgdir" "$pgport"
trap 'scripts/pg.sh stop "$pgdir"' EXIT

export QUORVEL_TEST_PG_PORT=$pgport
export QUORVEL_TEST_PG_DIR=$pgdir
export QUORVEL_TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/quorvel?sslmode=disable"
export QUORVEL_BINARY="$root/build/quorvel"

status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 || status=1

if [ -f tests/browser/package.json ]; then
  tests/browser/run.sh || status=1
fi

exit $status
