#!/usr/bin/env bash
# Runs the browser tests: the real service (QUORVEL_BINARY, default
# build/quorvel) against the PostgreSQL cluster named by
# QUORVEL_TEST_DATABASE_URL, driven through headless Chromium (Debian's
# chromium on PATH, or QUORVEL_CHROMIUM). scripts/test.sh sets both up.
# Screenshots of every page go to tests/browser/screenshots/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$here"

# npm ci when node_modules is missing or was installed from another lock file.
if ! cmp -s package-lock.json node_modules/.installed-package-lock.json 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-package-lock.json
fi

: "${QUORVEL_TEST_DATABASE_URL:?set it to a PostgreSQL cluster with trust auth on loopback (scripts/test.sh does)}"
export QUORVEL_BINARY=${QUORVEL_BINARY:-$root/build/quorvel}
if [ -z "${QUORVEL_CHROMIUM:-}" ]; then
  QUORVEL_CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
fi
if [ -z "$QUORVEL_CHROMIUM" ]; then
  echo "chromium not found: install Debian's chromium (scripts/install-deps.sh) or set QUORVEL_CHROMIUM" >&2
  exit 1
fi
export QUORVEL_CHROMIUM

rm -rf screenshots
mkdir -p screenshots
exec node --test --test-concurrency=1 tests/*.test.mjs
