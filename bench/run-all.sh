#!/usr/bin/env bash
# Runs every benchmark in this folder, one after the other.
set -euo pipefail
cd "$(dirname "$0")"
status=0
for b in *.sh; do
  [ "$b" = run-all.sh ] && continue
  echo "== $b"
  ./"$b" || status=1
done
exit $status
