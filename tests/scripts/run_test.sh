#!/usr/bin/env bash
# scripts/run.sh (`make run`) in a copy of the scripts beside the built
# service, with installing and building stood in for: it asks for the deploy
# command besides the service, serves /healthz on its private PostgreSQL,
# that cluster takes no TCP connections and refuses every other user of the
# machine, a second run in the same checkout leaves the first alone, and
# SIGINT to its process group stops both.
#   run_test.sh QUORVEL_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=$(realpath "${1:?the service executable}")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-run-XXXXXX")
run_pid=""
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -INT -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  "$root/scripts/pg.sh" stop "$work/tree/.pgdata" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build"
cp "$root/scripts/run.sh" "$root/scripts/pg.sh" "$root/scripts/choose-port.sh" "$tree/scripts/"
printf '#!/bin/sh\n' >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\necho "$*" >"%s"\n' "$work/build.args" >"$tree/scripts/build.sh"
chmod +x "$tree/scripts/install-deps.sh" "$tree/scripts/build.sh"
ln -s "$binary" "$tree/build/quorvel"

failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# The system picks the port (one chosen here beforehand could be taken by
# another program meanwhile) and the service writes it to the port file once
# it listens. Only from then on does a stop signal lead to a clean stop: one
# that comes while it starts up ends it with status 1.
port_file=$work/port
# A process group of its own (job control), as `make run` in a terminal.
set -m
env -u DATABASE_URL -u DATABASE_READ_URL PORT=0 PORT_FILE="$port_file" "$tree/scripts/run.sh" >"$work/run.log" 2>&1 &
run_pid=$!
set +m

# Waits for the port file, or for run.sh to end; the file is written whole in one step.
deadline=$((SECONDS + 150))
while [ ! -s "$port_file" ] && kill -0 "$run_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
  sleep 0.1
done
port=$(cat "$port_file" 2>/dev/null || true)
if ! [[ $port =~ ^[1-9][0-9]*$ ]]; then
  cat "$work/run.log"
  echo "FAIL serves /healthz: run.sh ended or timed out before the service listened (port file: '$port')"
  exit 1
fi
# Listening already: connections wait until it serves, so one request does.
health=$(curl -fsS --max-time 60 -H 'Host: localhost' "http://127.0.0.1:$port/healthz" 2>&1) || true
if [ "$health" != ok ]; then
  cat "$work/run.log"
  echo "FAIL serves /healthz: on port $port it answered '$health'"
  exit 1
fi
echo "ok   serves /healthz"

args=$(cat "$work/build.args")
if [[ " $args " == *" --target "* && " $args " != *" quorvel-deploy "* ]]; then
  fail "builds the deploy command: build.sh was asked for '$args' only"
else
  echo "ok   builds the deploy command ($args)"
fi

# What the service was given; the built-in default when run.sh set nothing.
svc=$(ps -o pid= --ppid "$run_pid" | while read -r p; do
  [ "$(readlink "/proc/$p/exe")" = "$(realpath "$binary")" ] && echo "$p"; done)
url=$(tr '\0' '\n' <"/proc/$svc/environ" | sed -n 's/^DATABASE_URL=//p')
url=${url:-postgres://postgres:localdev@localhost:5432/quorvel?sslmode=disable}

# The sixth line of postmaster.pid is the first TCP address listened on.
listen=$(sed -n 6p "$tree/.pgdata/postmaster.pid")
if [ -n "$listen" ]; then
  fail "no TCP: the private cluster listens on '$listen'"
else
  echo "ok   no TCP"
fi

if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  if out=$(runuser -u nobody -- psql "$url" -tAc 'SELECT 1' 2>&1); then
    fail "other users are refused: user nobody read the database with $url"
  else
    echo "ok   other users are refused ($(head -n 1 <<<"$out"))"
  fi
else
  echo "skip other users are refused: needs root to act as another user"
fi

# A second run in the same checkout finds the cluster taken and gives up,
# leaving the first run's cluster and service as they were.
rc=0
env -u DATABASE_URL PORT=0 "$tree/scripts/run.sh" >"$work/second.log" 2>&1 || rc=$?
if [ "$rc" -eq 0 ]; then
  fail "a second run gives up: it exited 0"
elif [ ! -f "$tree/.pgdata/postmaster.pid" ] ||
  ! health=$(curl -fsS -H 'Host: localhost' "http://127.0.0.1:$port/healthz" 2>&1) || [ "$health" != ok ]; then
  fail "a second run gives up: the first run's cluster or service went with it ($health)"
else
  echo "ok   a second run gives up and leaves the first one running"
fi

kill -INT -- "-$run_pid"
rc=0
wait "$run_pid" || rc=$?
run_pid=""
if [ "$rc" -ne 0 ]; then
  cat "$work/run.log"
  fail "SIGINT stops it: run.sh exited $rc"
elif [ -f "$tree/.pgdata/postmaster.pid" ]; then
  fail "SIGINT stops it: the private cluster still runs"
else
  echo "ok   SIGINT stops the service and the cluster"
fi
[ "$failures" -eq 0 ]
