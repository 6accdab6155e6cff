#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) into build-fuzz and
# runs each of them from its seeds in fuzz/corpus/<target>.
#   scripts/fuzz.sh short   about 30 s per target (part of scripts/test.sh)
#   scripts/fuzz.sh long    10 minutes per target (make fuzz)
#   scripts/fuzz.sh long http_head router   only the named targets
# FUZZ_SECONDS overrides the time per target, FUZZ_JOBS how many run at once
# (default: the number of cores). New inputs go to build-fuzz/corpus/<target>;
# a crashing input is kept as build-fuzz/findings/<target>-crash-*. Exits
# non-zero when a target finds a fault or cannot be built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-short}
shift || true
case "$mode" in
  short) seconds=${FUZZ_SECONDS:-30} ;;
  long) seconds=${FUZZ_SECONDS:-600} ;;
  *) echo "usage: $0 short|long [target...]" >&2; exit 2 ;;
esac

build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls -1 *.cpp | sed 's/\.cpp$//')
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null

# Input size limits for the targets that need more than libFuzzer's default.
max_len() {
  case "$1" in
    http_head) echo 16384 ;;
    archive) echo 65536 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local t=$1 log="$build/logs/$1.log"
  mkdir -p "$build/corpus/$t"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len="$(max_len "$t")" \
      -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
      "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    printf 'fuzz %-14s ok   %10s runs  cov %s\n' "$t" "${runs:-?}" "${cov:-?}"
  else
    printf 'fuzz %-14s FAIL (see %s)\n' "$t" "$root/$log"
    grep -m5 -E 'ERROR|check failed|runtime error|SUMMARY' "$log" || true
    return 1
  fi
}

jobs=${FUZZ_JOBS:-$(nproc)}
status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
