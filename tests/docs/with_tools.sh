#!/usr/bin/env bash
# Runs its arguments when the docs' npm tools are installed
# (QUORVEL_DOCS_TOOLS, docs/node_modules) and, for QUORVEL_NEEDS_DATABASE=1,
# when the e2e suites could run; otherwise exits 77, which ctest counts as
# skipped.
set -euo pipefail
if [ ! -d "${QUORVEL_DOCS_TOOLS:?}" ]; then
  echo "$QUORVEL_DOCS_TOOLS is missing (npm ci in docs/): skipped"
  exit 77
fi
if [ "${QUORVEL_NEEDS_DATABASE:-}" = 1 ] && [ -z "${QUORVEL_TEST_DATABASE_URL:-}" ]; then
  echo "QUORVEL_TEST_DATABASE_URL is not set, so nothing was recorded: skipped"
  exit 77
fi
exec "$@"
