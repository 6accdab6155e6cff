#!/usr/bin/env bash
# quorvel-deploy against the deploy route it drives, on loopback, in one run:
#   1. a 2,000-file, 100 MB site deployed whole as a new artifact: curl
#      posting a tar of it (made beforehand) to POST /api/deploy, against
#      `quorvel-deploy DIR` (which also walks the folder and streams the tar
#      itself);
#   2. the same site with one file changed: curl posting the manifest and
#      that file to POST /api/artifacts/<id>/deploy, against the command
#      (which walks the folder, hashes what changed and builds the manifest).
# Target: the command takes at most 10 % longer than the route alone (curl's
# own time; the command's is its whole run, from start to exit). Each
# figure is the best of BENCH_RUNS (default 3) runs. The service stores into
# BENCH_DIR (default /dev/shm); BENCH_FILES and BENCH_FILE_KB change the
# site's shape; BENCH_VERBOSE=1 prints every run's seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${BENCH_RUNS:-3}
files=${BENCH_FILES:-2000}
file_kb=${BENCH_FILE_KB:-50}
bench_dir=${BENCH_DIR:-/dev/shm}
[ -d "$bench_dir" ] || bench_dir=/tmp

scripts/install-deps.sh >/dev/null
BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel quorvel-deploy >/dev/null

. scripts/lib.sh
make_workdir quorvel-bench "$bench_dir"

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"
db_url="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable"

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" DATABASE_URL="$db_url" \
  USER_QUOTA_BYTES=$((64 << 30)) \
  setsid "$build/quorvel" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$svc_port/healthz" bench.test || { cat "$work/service.log" >&2; exit 1; }
base="http://127.0.0.1:$svc_port"

# A user with a session straight into the database, and a token made with it.
session=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
psql -q "$db_url" -v ON_ERROR_STOP=1 >/dev/null <<SQL
INSERT INTO users(id, username, password_hash) VALUES (1000, 'bench', 'x');
INSERT INTO sessions(token, user_id, expires_at) VALUES ('$session', 1000, now() + interval '1 day');
SQL
token=$(curl -fsS -H 'Host: bench.test' -b "quorvel_session=$session" -H 'Content-Type: application/json' \
  -d '{"name":"bench"}' "$base/api/tokens" | sed -n 's/.*"secret":"\(qvt_[0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || { echo "no token" >&2; exit 1; }
auth="Authorization: Bearer $token"

# The site: $files files of $file_kb KiB in 20 folders.
site=$work/site
for i in $(seq 0 $((files - 1))); do
  mkdir -p "$site/d$((i % 20))"
  echo "$site/d$((i % 20))/f$i.bin"
done | while read -r f; do head -c $((file_kb << 10)) /dev/urandom >"$f"; done
changed=d0/f0.bin

# The manifest of the site as it is, and curl's form arguments for the given paths.
manifest() {
  (cd "$site" && find . -type f ! -name .quorvel -printf '%P\n' | sort | xargs sha256sum) |
    awk 'BEGIN { printf "{\"files\":{" } NR > 1 { printf "," } { printf "\"%s\":\"%s\"", $2, $1 }
         END { print "}}" }' >"$work/manifest.json"
}
form_args() {  # path...
  printf -- '-F\nmanifest=@%s;type=application/json\n' "$work/manifest.json"
  for p in "$@"; do printf -- '-F\n%s=@%s\n' "$p" "$site/$p"; done
}
id_of() { sed -n 's/.*"artifact":{"id":"\([0-9a-f-]*\)".*/\1/p' "$1"; }

# Seconds of one curl deploy; fails unless it answers 200 or 201.
route() {  # target path...
  local target=$1
  shift
  mapfile -t args < <(form_args "$@")
  local out
  out=$(curl -sS -o "$work/answer" -w '%{http_code} %{time_total}' -H 'Host: bench.test' -H "$auth" \
    "${args[@]}" "$base$target")
  case ${out%% *} in 200 | 201) ;; *) echo "deploy answered ${out%% *}: $(head -c 300 "$work/answer")" >&2; return 1 ;; esac
  echo "${out#* }"
}
# Seconds of one run of the command, wall clock.
via_command() {
  local start end
  start=$(date +%s.%N)
  QUORVEL_URL=$base QUORVEL_TOKEN=$token "$build/quorvel-deploy" deploy "$site" --json >"$work/answer" 2>"$work/command.err" ||
    { echo "quorvel-deploy failed: $(cat "$work/command.err")" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
drop() { curl -fsS -o /dev/null -X DELETE -H 'Host: bench.test' -H "$auth" "$base/api/artifacts/$(id_of "$work/answer")"; }
best() { sort -g | head -1; }


# 1. Whole deploys to a new artifact, each removed again.
tar -C "$site" -cf "$work/site.tar" .
tar_route() {
  local out
  out=$(curl -sS -o "$work/answer" -w '%{http_code} %{time_total}' -H 'Host: bench.test' -H "$auth" \
    -H 'Content-Type: application/x-tar' -X POST -T "$work/site.tar" "$base/api/deploy?name=site")
  [ "${out%% *}" = 201 ] || { echo "deploy answered ${out%% *}: $(head -c 300 "$work/answer")" >&2; return 1; }
  echo "${out#* }"
}
tar_route >/dev/null && drop  # warm-up: page cache, folders
whole_route="" whole_cmd=""
for _ in $(seq 1 "$runs"); do
  whole_route+="$(tar_route)"$'\n'
  drop
  rm -f "$site/.quorvel"
  whole_cmd+="$(via_command)"$'\n'
  drop
done

# 2. One file changed on a kept artifact; both paths change the same file.
rm -f "$site/.quorvel"
via_command >/dev/null
id=$(id_of "$work/answer")
one_route="" one_cmd=""
for _ in $(seq 1 "$runs"); do
  head -c $((file_kb << 10)) /dev/urandom >"$site/$changed"
  manifest
  one_route+="$(route "/api/artifacts/$id/deploy" "$changed")"$'\n'
  head -c $((file_kb << 10)) /dev/urandom >"$site/$changed"
  one_cmd+="$(via_command)"$'\n'
  grep -q '"uploaded":1,' "$work/answer" || { echo "the command sent more than the changed file: $(cat "$work/answer")" >&2; exit 1; }
done
[ -n "${BENCH_VERBOSE:-}" ] && printf "whole route %s\nwhole command %s\none route %s\none command %s\n" \
  "$(echo $whole_route)" "$(echo $whole_cmd)" "$(echo $one_route)" "$(echo $one_cmd)" >&2

wr=$(printf '%s' "$whole_route" | best) wc=$(printf '%s' "$whole_cmd" | best)
or=$(printf '%s' "$one_route" | best) oc=$(printf '%s' "$one_cmd" | best)
size_mb=$(du -sm --apparent-size "$site" | cut -f1)
printf 'quorvel-deploy against the deploy route (curl), %d files, %d MB, best of %d\n' "$files" "$size_mb" "$runs"
awk -v wr="$wr" -v wc="$wc" -v or="$or" -v oc="$oc" 'BEGIN {
  printf "  whole site, route    %7.3f s\n", wr
  printf "  whole site, command  %7.3f s, overhead %+5.1f %% (target <= 10 %%)\n", wc, (wc / wr - 1) * 100
  printf "  one file, route      %7.3f s\n", or
  printf "  one file, command    %7.3f s, overhead %+5.1f %% (target <= 10 %%)\n", oc, (oc / or - 1) * 100 }'
