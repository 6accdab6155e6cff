#!/usr/bin/env bash
# Every Boost header the code includes, compiled with the flags the build
# gives the service's sources, prints no "#pragma message" note (deprecated
# headers and macros announce themselves that way, once per source file).
#   boost_notes_test.sh BUILD_DIR
# Exit status 77 (a skip for ctest) when BUILD_DIR is not a Ninja build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build folder}" && pwd)

[ -f "$build/build.ninja" ] || { echo "skipped: $build is not a Ninja build"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-boost-notes-XXXXXX")
trap 'rm -rf "$work"' EXIT

grep -rhoE '^#include <boost/[^>]+>' "$root/src" "$root/tests" "$root/bench" "$root/fuzz" 2>/dev/null |
  sort -u >"$work/probe.cpp"
[ -s "$work/probe.cpp" ] || { echo "FAIL: no Boost include found"; exit 1; }

# The compile line of the service's sources with the most definitions: the
# one that links the most Boost libraries sees all their macros.
cmd=$(ninja -C "$build" -t commands quorvel | grep -E " -c [^ ]*/src/" |
  awk '{ n = gsub(/ -D/, " -D"); if (n > best) { best = n; line = $0 } } END { print line }')
[ -n "$cmd" ] || { echo "FAIL: no compile line for the service in $build"; exit 1; }
# Drop the output, dependency-file and source arguments; check syntax only.
read -r -a args <<<"$(sed -E 's/ -(o|MT|MF|c) [^ ]+//g; s/ -MD//' <<<"$cmd")"

if ! (cd "$build" && "${args[@]}" -fsyntax-only -x c++ "$work/probe.cpp") >"$work/out" 2>&1; then
  cat "$work/out"; echo "FAIL: the Boost headers do not compile with the service's flags"; exit 1
fi
if grep -n '#pragma message' "$work/out"; then
  echo "FAIL: notes above from $(wc -l <"$work/probe.cpp") Boost headers with: ${args[*]}"
  exit 1
fi
echo "ok   $(wc -l <"$work/probe.cpp") Boost headers, no notes"
