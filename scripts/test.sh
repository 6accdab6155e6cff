#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a private
# PostgreSQL on a free loopback port, runs the unit and end-to-end tests twice
# (the Release build in build/, then a build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/; with them the docs' checks), a
# short run of every fuzz target and the browser tests (their /api/ traffic
# then checked against docs/openapi.yaml), stops what it started. Exits non-zero on any failure.
# QUORVEL_SKIP_SANITIZE=1 or QUORVEL_SKIP_FUZZ=1 leave those parts out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
# The docs' npm tools (linter, reference page generator, validator), from the
# committed lock file; the build renders /docs/api with them.
if ! cmp -s docs/package-lock.json docs/node_modules/.installed-package-lock.json 2>/dev/null; then
  (cd docs && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-package-lock.json)
fi
BUILD_DIR=build scripts/build.sh
if [ "${QUORVEL_SKIP_SANITIZE:-}" != 1 ]; then
  BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo CMAKE_ARGS=-DQUORVEL_SANITIZE=ON scripts/build.sh
fi

. scripts/lib.sh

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

if [ "${QUORVEL_SKIP_SANITIZE:-}" != 1 ]; then
  # The first report ends the process; the e2e tests run the sanitized
  # service and fail on any report in its log.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  QUORVEL_BINARY="$root/build-asan/quorvel" \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 900 || status=1
fi

if [ "${QUORVEL_SKIP_FUZZ:-}" != 1 ]; then
  scripts/fuzz.sh short || status=1
fi

if [ -f tests/browser/package.json ]; then
  # The pages' /api/ traffic is checked against docs/openapi.yaml as the e2e suites' is.
  rm -rf build/recorded-browser && mkdir -p build/recorded-browser
  QUORVEL_RECORD_DIR="$root/build/recorded-browser" tests/browser/run.sh || status=1
  node tests/docs/contract.mjs build/recorded-browser/api.jsonl || status=1
fi

exit $status
