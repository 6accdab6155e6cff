#!/usr/bin/env bash
# Whole-site deploys on loopback, side by side with rsync -a to an rsync
# daemon, and the deploy command against the routes it drives, in one run:
#   1. a 2,000-file, 100 MiB site deployed whole as tar.gz (POST /api/deploy)
#      against rsync -a of the same folder into an empty module (target:
#      rsync's time / the deploy's time >= 0.8);
#   2. one file changed, deployed through the manifest route (a multipart form
#      of the manifest and the changed file) against rsync -a of the changed
#      folder over the previous copy (targets: bytes sent <= the changed file
#      + the manifest + 1 KiB; time <= 1.5 x rsync's);
#   3. the service's peak resident memory during a 1 GiB tar.gz deploy
#      against its memory right after start (target: grows by <= 32 MiB);
#   4. quorvel-deploy against the route it drives, on the same site: deployed
#      whole to a new artifact (curl posting a tar of it, made beforehand, to
#      POST /api/deploy, against `quorvel-deploy DIR`, which also walks the
#      folder and streams the tar itself), then with one file changed (curl
#      posting the manifest and that file to POST /api/artifacts/<id>/deploy,
#      against the command, which walks the folder, hashes what changed and
#      builds the manifest). Both are timed as whole runs, from fork to exit,
#      read from the shell's clock without starting another process. Target:
#      the command takes at most 10 % longer than curl driving the route.
#      curl's own time (from its first connect to the answer) is printed as
#      well, with the command against it: it leaves out what any client
#      process pays besides the exchange (its start, libcurl and the thirty
#      libraries it loads, its exit), which curl's whole run shows to be
#      10-15 ms here.
#   5. the same command run again on the unchanged folder (the service makes no
#      version of a set equal to the current one) against its one-file
#      redeploy of section 4 (target: at most 1.2 x); and the request rate of
#      an alias's host against that of the version it points at, <id>--v<n>
#      (wrk, one small file; target: at least 0.95 x).
# The files are random bytes, so gzip gains nothing and costs its time: the
# archive is made before the deploys are timed (the time to make it is
# printed apart), and so are the file hashes a client keeps for its manifest.
# Every figure is the best of BENCH_RUNS (default 3) runs; section 4 takes
# BENCH_ROUNDS (default 15, at least BENCH_RUNS) rounds of curl and the
# command, and also gives the median, over its rounds, of the command's time
# over curl's in the same round, which one lucky run does not move. The service and
# the rsync daemon store into BENCH_DIR (default /dev/shm). QUORVEL_BINARY
# measures a given service executable and QUORVEL_DEPLOY_BINARY a given
# quorvel-deploy instead of this tree's (for a before-and-after comparison in
# one sitting); BENCH_VERBOSE=1 prints every run's seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${BENCH_RUNS:-3}
# The command against curl: each round's two times swing with the service's
# by tens of per cent here, so more rounds than the other figures take.
rounds=${BENCH_ROUNDS:-$((runs > 15 ? runs : 15))}
bench_dir=${BENCH_DIR:-/dev/shm}
[ -d "$bench_dir" ] || bench_dir=/tmp

bin=${QUORVEL_BINARY:-}
scripts/install-deps.sh >/dev/null
BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel quorvel-deploy >/dev/null
bin=${bin:-$build/quorvel}
command_bin=${QUORVEL_DEPLOY_BINARY:-$build/quorvel-deploy}

. scripts/lib.sh
make_workdir quorvel-deploy-bench "$bench_dir"
rsync_pid=""
trap '[ -n "$rsync_pid" ] && kill -TERM "$rsync_pid" 2>/dev/null; cleanup_workdir' EXIT

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"
db_url="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable"

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" DATABASE_URL="$db_url" \
  USER_QUOTA_BYTES=$((64 << 30)) MAX_FILE_BYTES=$((2 << 30)) VERSIONS_KEPT=1 \
  setsid "$bin" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$svc_port/healthz" bench.test

rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
idle_kb=$(rss_kb "$svc_pid" VmRSS)

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
psql -q "$db_url" -v ON_ERROR_STOP=1 >/dev/null <<SQL
INSERT INTO users(id, username, password_hash) VALUES (1000, 'bench', 'x');
INSERT INTO sessions(token, user_id, expires_at) VALUES ('$token', 1000, now() + interval '1 day');
SQL
cookie="quorvel_session=$token"
api="http://127.0.0.1:$svc_port/api"

# The rsync daemon, one writable module, in a session of its own.
rsync_port=$(free_port)
mkdir -p "$work/rsync/site"
cat >"$work/rsync/rsyncd.conf" <<CONF
pid file = $work/rsync/rsyncd.pid
use chroot = no
uid = $(id -u)
gid = $(id -g)
[site]
  path = $work/rsync/site
  read only = no
CONF
setsid rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsync/rsyncd.conf" &
rsync_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$rsync_port") 2>/dev/null && break
  sleep 0.1
done

# The site: 2,000 files of 52,429 bytes (100 MiB) in 20 folders.
site=$work/site
for d in $(seq -w 0 19); do
  mkdir -p "$site/d$d"
  for f in $(seq -w 0 99); do head -c 52429 /dev/urandom >"$site/d$d/f$f.bin"; done
done
t0=$(date +%s.%N)
tar -C "$site" -czf "$work/site.tar.gz" .
t1=$(date +%s.%N)
gzip_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')

# Seconds one request took (curl's total time); fails unless it answered as expected.
timed() {  # status curl-args...
  local want=$1 out
  shift
  out=$(curl -sS -o "$work/answer" -w '%{http_code} %{time_total} %{size_upload}' "$@")
  if [ "${out%% *}" != "$want" ]; then
    echo "deploy answered ${out%% *}: $(head -c 300 "$work/answer")" >&2
    return 1
  fi
  echo "${out#* }"
}
seconds() {  # command...
  local a b
  a=$(date +%s.%N)
  "$@" >/dev/null
  b=$(date +%s.%N)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", b - a }'
}
best() { sort -g | head -1; }
# The median of a/b over runs taken in turn (two newline-separated lists).
median_ratio() {
  paste <(printf '%s' "$1") <(printf '%s' "$2") | awk '{ print $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

whole() {  # a new artifact from the archive
  timed 201 -H 'Host: bench.test' -b "$cookie" -H 'Content-Type: application/gzip' -X POST \
    -T "$work/site.tar.gz" "$api/deploy?name=bench" | cut -d' ' -f1
}
rsync_whole() {
  rm -rf "$work/rsync/site" && mkdir -p "$work/rsync/site"
  seconds rsync -a "$site/" "rsync://127.0.0.1:$rsync_port/site/"
}

whole >/dev/null  # warm-up
deploy_times="" rsync_times=""
for _ in $(seq 1 "$runs"); do
  deploy_times+="$(whole)"$'\n'
  rsync_times+="$(rsync_whole)"$'\n'
done
id=$(sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' "$work/answer")
cmp "$site/d07/f42.bin" "$work/data/artifacts/$id/d07/f42.bin" || { echo "the service stored other bytes ($id)" >&2; exit 1; }

# One file changed at a time; the client keeps the site's hashes.
t0=$(date +%s.%N)
(cd "$site" && find . -type f -printf '%P\n' | sort | xargs sha256sum) >"$work/hashes"
t1=$(date +%s.%N)
hash_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
manifest() {
  awk 'BEGIN { printf "{\"files\":{" } NR > 1 { printf "," } { printf "\"%s\":\"%s\"", $2, $1 } END { print "}}" }' \
    "$work/hashes" >"$work/manifest.json"
}
changed_bytes=0 manifest_bytes=0 sent_max=0
delta_times="" rsync_delta_times=""
for i in $(seq 1 "$runs"); do
  f=d03/f$((10 + i)).bin
  head -c 52429 /dev/urandom >"$site/$f"
  sed -i "s|^[0-9a-f]*  $f\$|$(sha256sum "$site/$f" | cut -d' ' -f1)  $f|" "$work/hashes"
  manifest
  out=$(timed 200 -H 'Host: bench.test' -b "$cookie" -F "manifest=@$work/manifest.json;type=application/json" \
    -F "$f=@$site/$f" "$api/artifacts/$id/deploy")
  delta_times+="${out%% *}"$'\n'
  sent=${out#* }
  [ "$sent" -gt "$sent_max" ] && sent_max=$sent
  changed_bytes=$(stat -c %s "$site/$f")
  manifest_bytes=$(stat -c %s "$work/manifest.json")
  grep -q '"uploaded":1,"reused":1999' "$work/answer" || { echo "unexpected deploy: $(cat "$work/answer")" >&2; exit 1; }
  rsync_delta_times+="$(seconds rsync -a "$site/" "rsync://127.0.0.1:$rsync_port/site/")"$'\n'
done

# 1 GiB as tar.gz: 64 files of 16 MiB.
big=$work/big
mkdir -p "$big"
for f in $(seq -w 0 63); do head -c $((16 << 20)) /dev/urandom >"$big/f$f.bin"; done
tar -C "$big" -cf - . | gzip -1 >"$work/big.tar.gz"
rm -rf "$big"
echo 5 >"/proc/$svc_pid/clear_refs"
timed 201 -H 'Host: bench.test' -b "$cookie" -H 'Content-Type: application/gzip' -X POST \
  -T "$work/big.tar.gz" "$api/deploy?name=big" >/dev/null
peak_kb=$(rss_kb "$svc_pid" VmHWM)

# 4. The deploy command against the routes it drives, on the same site.
token=$(curl -fsS -H 'Host: bench.test' -b "$cookie" -H 'Content-Type: application/json' \
  -d '{"name":"bench"}' "$api/tokens" | sed -n 's/.*"secret":"\(qvt_[0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || { echo "no token" >&2; exit 1; }
auth="Authorization: Bearer $token"
id_of() { sed -n 's/.*"artifact":{"id":"\([0-9a-f-]*\)".*/\1/p' "$1"; }
drop() { curl -fsS -o /dev/null -X DELETE -H 'Host: bench.test' -H "$auth" "$api/artifacts/$(id_of "$work/answer")"; }
# A pause before each timed deploy, the same for both sides: what the service
# and the kernel still do after the last answer (freeing a removed artifact's
# or a replaced version's files) is then not timed as part of the next one.
settle() { sleep 0.2; }
# Seconds of one run of the command, from the shell's fork to its exit.
via_command() {
  local start=$EPOCHREALTIME end
  QUORVEL_URL="http://127.0.0.1:$svc_port" QUORVEL_TOKEN=$token "$command_bin" deploy "$site" --json \
    >"$work/answer" 2>"$work/command.err" || { echo "quorvel-deploy failed: $(cat "$work/command.err")" >&2; return 1; }
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# One request by curl: "<curl's time> <curl's whole run, fork to exit>", the
# second for comparison with the command's whole run.
route_run() {  # status curl-args...
  local want=$1 start end out
  shift
  start=$EPOCHREALTIME
  out=$(curl -sS -o "$work/answer" -w '%{http_code} %{time_total}' "$@")
  end=$EPOCHREALTIME
  [ "${out%% *}" = "$want" ] || { echo "deploy answered ${out%% *}: $(head -c 300 "$work/answer")" >&2; return 1; }
  awk -v t="${out#* }" -v a="$start" -v b="$end" 'BEGIN { printf "%s %.4f\n", t, b - a }'
}

# Whole deploys to a new artifact, each removed again.
rm -f "$site/.quorvel"
tar -C "$site" -cf "$work/site.tar" .
tar_route() {
  route_run 201 -H 'Host: bench.test' -H "$auth" -H 'Content-Type: application/x-tar' -X POST \
    -T "$work/site.tar" "$api/deploy?name=site"
}
tar_route >/dev/null && drop  # warm-up: page cache, folders
whole_route="" whole_curl="" whole_cmd=""
for _ in $(seq 1 "$rounds"); do
  settle
  out=$(tar_route)
  whole_route+="${out%% *}"$'\n'
  whole_curl+="${out#* }"$'\n'
  drop
  rm -f "$site/.quorvel"
  settle
  whole_cmd+="$(via_command)"$'\n'
  drop
done

# One file changed on a kept artifact; both sides change the same file, and
# the route is sent the manifest of the folder as it is.
changed=d00/f00.bin
rm -f "$site/.quorvel"
via_command >/dev/null
cmd_id=$(id_of "$work/answer")
via_command >/dev/null  # a new artifact is sent whole, unhashed: this run records the hashes
one_route="" one_curl="" one_cmd=""
for _ in $(seq 1 "$rounds"); do
  head -c 52429 /dev/urandom >"$site/$changed"
  sed -i "s|^[0-9a-f]*  $changed\$|$(sha256sum "$site/$changed" | cut -d' ' -f1)  $changed|" "$work/hashes"
  manifest
  settle
  out=$(route_run 200 -H 'Host: bench.test' -H "$auth" -F "manifest=@$work/manifest.json;type=application/json" \
    -F "$changed=@$site/$changed" "$api/artifacts/$cmd_id/deploy")
  one_route+="${out%% *}"$'\n'
  one_curl+="${out#* }"$'\n'
  head -c 52429 /dev/urandom >"$site/$changed"
  settle
  one_cmd+="$(via_command)"$'\n'
  grep -q '"uploaded":1,' "$work/answer" || { echo "the command sent more than the changed file: $(cat "$work/answer")" >&2; exit 1; }
done

# 5. Unchanged redeploys through the command, after the last one-file one.
same_cmd=""
for _ in $(seq 1 "$rounds"); do
  settle
  same_cmd+="$(via_command)"$'\n'
  grep -q '"unchanged":true' "$work/answer" || { echo "an unchanged folder made a version: $(cat "$work/answer")" >&2; exit 1; }
done
# An alias on the version before the current one, against that version's own host.
kept=$(curl -fsS -H 'Host: bench.test' -H "$auth" "$api/artifacts/$cmd_id/versions" |
  grep -o '"version":[0-9]*,[^}]*"current":false' | head -1 | sed 's/"version":\([0-9]*\).*/\1/')
curl -fsS -o /dev/null -X PUT -H 'Host: bench.test' -H "$auth" -H 'Content-Type: application/json' \
  -d "{\"version\":$kept}" "$api/artifacts/$cmd_id/aliases/bench"
status_of() {  # host
  curl -fsS -o /dev/null -w '%{http_code}' -H "Host: $1" "http://127.0.0.1:$svc_port/d01/f01.bin"
}
for h in "bench--$cmd_id.bench.test" "$cmd_id--v$kept.bench.test"; do
  [ "$(status_of "$h")" = 200 ] || { echo "$h does not serve version $kept" >&2; exit 1; }
done
rate() {  # host
  wrk -c 16 -t 4 -d 1s -H "Host: $1" "http://127.0.0.1:$svc_port/d01/f01.bin" >/dev/null  # warm-up
  wrk -c 16 -t 4 -d 3s -H "Host: $1" "http://127.0.0.1:$svc_port/d01/f01.bin" | awk '/^Requests\/sec:/ { print $2 }'
}
alias_rates="" version_rates=""
for _ in $(seq 1 "$runs"); do
  version_rates+="$(rate "$cmd_id--v$kept.bench.test")"$'\n'
  alias_rates+="$(rate "bench--$cmd_id.bench.test")"$'\n'
done

d=$(printf '%s' "$deploy_times" | best)
r=$(printf '%s' "$rsync_times" | best)
dd=$(printf '%s' "$delta_times" | best)
rd=$(printf '%s' "$rsync_delta_times" | best)
wr=$(printf '%s' "$whole_route" | best) wc=$(printf '%s' "$whole_cmd" | best)
or=$(printf '%s' "$one_route" | best) oc=$(printf '%s' "$one_cmd" | best)
wcurl=$(printf '%s' "$whole_curl" | best) ocurl=$(printf '%s' "$one_curl" | best)
[ -n "${BENCH_VERBOSE:-}" ] && printf 'deploy %s\nrsync %s\ndelta %s\nrsync delta %s\n' "$(echo $deploy_times)" \
  "$(echo $rsync_times)" "$(echo $delta_times)" "$(echo $rsync_delta_times)" >&2
[ -n "${BENCH_VERBOSE:-}" ] && printf 'whole route %s\nwhole curl run %s\nwhole command %s\none route %s\none curl run %s\none command %s\n' \
  "$(echo $whole_route)" "$(echo $whole_curl)" "$(echo $whole_cmd)" "$(echo $one_route)" "$(echo $one_curl)" "$(echo $one_cmd)" >&2
printf 'A 2,000-file, 100 MiB site on loopback, best of %d\n' "$runs"
printf '  deploy, tar.gz (%d bytes)  %8.3f s   (gzip beforehand: %s s)\n' "$(stat -c %s "$work/site.tar.gz")" "$d" "$gzip_s"
printf '  rsync -a, empty module    %8.3f s\n' "$r"
awk -v d="$d" -v r="$r" 'BEGIN { printf "  rsync / deploy            %8.2f (target >= 0.80)\n", r / d }'
printf 'One file changed\n'
printf '  deploy, manifest route    %8.3f s   (hashing the site beforehand: %s s)\n' "$dd" "$hash_s"
printf '  rsync -a over the copy    %8.3f s\n' "$rd"
awk -v d="$dd" -v r="$rd" 'BEGIN { printf "  deploy / rsync            %8.2f (target <= 1.50)\n", d / r }'
printf '  bytes sent                %8d (target <= %d: file %d + manifest %d + 1024)\n' "$sent_max" \
  $((changed_bytes + manifest_bytes + 1024)) "$changed_bytes" "$manifest_bytes"
printf 'Resident memory of the service: idle after start, peak during a 1 GiB tar.gz deploy\n'
printf '  idle %d KiB, peak %d KiB, growth %d KiB (target <= 32768)\n' "$idle_kb" "$peak_kb" $((peak_kb - idle_kb))
printf 'quorvel-deploy against the deploy route (curl), %d files, %d MB, best of %d\n' "$(wc -l <"$work/hashes")" \
  "$(du -sm --apparent-size --exclude=.quorvel "$site" | cut -f1)" "$rounds"
wm=$(median_ratio "$whole_cmd" "$whole_curl") wmr=$(median_ratio "$whole_cmd" "$whole_route")
om=$(median_ratio "$one_cmd" "$one_curl") omr=$(median_ratio "$one_cmd" "$one_route")
awk -v wr="$wr" -v wc="$wc" -v or="$or" -v oc="$oc" -v wcurl="$wcurl" -v ocurl="$ocurl" \
  -v wm="$wm" -v wmr="$wmr" -v om="$om" -v omr="$omr" 'BEGIN {
  printf "  whole site, curl     %7.3f s   (its own time %.3f s)\n", wcurl, wr
  printf "  whole site, command  %7.3f s, overhead %+5.1f %%, run by run %+5.1f %% (target <= 10 %%)\n",
    wc, (wc / wcurl - 1) * 100, (wm - 1) * 100
  printf "                                 over curl'"'"'s own time %+5.1f %%, run by run %+5.1f %%\n",
    (wc / wr - 1) * 100, (wmr - 1) * 100
  printf "  one file, curl       %7.3f s   (its own time %.3f s)\n", ocurl, or
  printf "  one file, command    %7.3f s, overhead %+5.1f %%, run by run %+5.1f %% (target <= 10 %%)\n",
    oc, (oc / ocurl - 1) * 100, (om - 1) * 100
  printf "                                 over curl'"'"'s own time %+5.1f %%, run by run %+5.1f %%\n",
    (oc / or - 1) * 100, (omr - 1) * 100
  printf "  (run by run: the median of the command'"'"'s time over curl'"'"'s in the same round)\n" }'
sc=$(printf '%s' "$same_cmd" | best)
most() { sort -g | tail -1; }
ar=$(printf '%s' "$alias_rates" | most) vr=$(printf '%s' "$version_rates" | most)
printf 'Unchanged redeploy and alias hosts\n'
awk -v sc="$sc" -v oc="$oc" 'BEGIN {
  printf "  unchanged, command   %7.3f s, over its one-file redeploy %.2f x (target <= 1.20)\n", sc, sc / oc }'
awk -v ar="$ar" -v vr="$vr" 'BEGIN {
  printf "  version host %9.0f req/s, alias host %9.0f req/s, %.3f x (target >= 0.95)\n", vr, ar, ar / vr }'
