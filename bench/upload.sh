#!/usr/bin/env bash
# Uploads on loopback, in one run:
#   1. a 256 MiB raw body (POST /api/artifacts?path=...) against nginx storing
#      the same file from a PUT with its dav module (target: service >= 1.0x);
#   2. the same file as a multipart form (target: >= 0.9x of the raw upload);
#   3. the service's peak resident memory during a 1 GiB upload (raw, then
#      multipart) against its resident memory right after start (target:
#      grows by <= 32 MiB).
# curl streams the file (-T, or -F for the form) for every upload; each figure
# is the best of BENCH_RUNS (default 5) runs, bytes over curl's total time.
# Both servers store into BENCH_DIR (default /dev/shm, a memory file system,
# so that the disk's write-back does not decide the figures). BENCH_VERBOSE=1
# also prints every run's seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${BENCH_RUNS:-5}
bench_dir=${BENCH_DIR:-/dev/shm}
[ -d "$bench_dir" ] || bench_dir=/tmp

scripts/install-deps.sh >/dev/null
BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel >/dev/null
# QUORVEL_BINARY measures a given executable (another revision's) instead of this tree's.
bin=${QUORVEL_BINARY:-$build/quorvel}

. scripts/lib.sh
make_workdir quorvel-bench "$bench_dir"

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"
db_url="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable"

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" DATABASE_URL="$db_url" \
  USER_QUOTA_BYTES=$((64 << 30)) MAX_FILE_BYTES=$((2 << 30)) \
  setsid "$bin" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$svc_port/healthz" bench.test

rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
idle_kb=$(rss_kb "$svc_pid" VmRSS)  # started, nothing uploaded yet

# A user with a session, straight into the database.
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
psql -q "$db_url" -v ON_ERROR_STOP=1 >/dev/null <<SQL
INSERT INTO users(id, username, password_hash) VALUES (1000, 'bench', 'x');
INSERT INTO sessions(token, user_id, expires_at) VALUES ('$token', 1000, now() + interval '1 day');
SQL

ngx_port=$(free_port)
mkdir -p "$work/nginx" "$work/dav"
chmod 777 "$work/dav"
start_nginx 1 64 <<CONF
  client_body_temp_path $work/dav/.tmp;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/dav;
    client_max_body_size 0;
    dav_methods PUT;
    create_full_put_path on;
  }
CONF
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ngx_port") 2>/dev/null && break
  sleep 0.1
done

file=$work/upload-256m.bin
head -c $((256 << 20)) /dev/urandom >"$file"
big=$work/upload-1g.bin
head -c $((1 << 30)) /dev/urandom >"$big"
cookie="quorvel_session=$token"
api="http://127.0.0.1:$svc_port/api/artifacts"

# Seconds one upload took; fails unless the answer has an expected status.
timed() {  # statuses curl-args...
  local want=$1
  shift
  local out
  out=$(curl -sS -o "$work/answer" -w '%{http_code} %{time_total}' "$@")
  if [[ " $want " != *" ${out%% *} "* ]]; then
    echo "upload answered ${out%% *}: $(head -c 300 "$work/answer")" >&2
    return 1
  fi
  echo "${out#* }"
}
# The service's uploads are deleted once timed (unless told to keep them), so
# that both servers keep one copy of the file.
drop() {
  local id
  id=$(sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' "$work/answer")
  curl -fsS -o /dev/null -X DELETE -H 'Host: bench.test' -b "$cookie" "$api/$id"
}
raw() { timed 201 -H 'Host: bench.test' -b "$cookie" -X POST -T "$1" "$api?path=big.bin" && drop; }
multipart() { timed 201 -H 'Host: bench.test' -b "$cookie" -F "files=@$1;filename=big.bin" "$api" && drop; }
put() { timed "201 204" -T "$1" "http://127.0.0.1:$ngx_port/files/big.bin"; }

best() { sort -g | head -1; }
mbps() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / t / 1048576 }'; }

raw "$file" >/dev/null  # warm-up: page cache, connections, folders
put "$file" >/dev/null
raw_times="" multi_times="" ngx_times=""
for i in $(seq 1 "$runs"); do
  raw_times+="$(raw "$file")"$'\n'
  ngx_times+="$(put "$file")"$'\n'
  multi_times+="$(multipart "$file")"$'\n'
done
size=$(stat -c %s "$file")
[ -n "${BENCH_VERBOSE:-}" ] && printf "raw %s\nnginx %s\nmultipart %s\n" "$(echo $raw_times)" "$(echo $ngx_times)" "$(echo $multi_times)" >&2
cmp -s "$file" "$work/dav/files/big.bin" || { echo "nginx stored other bytes" >&2; exit 1; }
timed 201 -H 'Host: bench.test' -b "$cookie" -X POST -T "$file" "$api?path=big.bin" >/dev/null
cmp -s "$file" "$(find "$work/data/artifacts" -name big.bin | head -1)" || { echo "the service stored other bytes" >&2; exit 1; }
drop

raw_mbps=$(mbps "$size" "$(printf '%s' "$raw_times" | best)")
ngx_mbps=$(mbps "$size" "$(printf '%s' "$ngx_times" | best)")
multi_mbps=$(mbps "$size" "$(printf '%s' "$multi_times" | best)")

# Peak memory during one upload: reset the process's high-water mark, upload
# 1 GiB, read the mark.
peak() {  # upload-function
  echo 5 >"/proc/$svc_pid/clear_refs"
  "$1" "$big" >/dev/null
  rss_kb "$svc_pid" VmHWM
}
raw_peak_kb=$(peak raw)
multi_peak_kb=$(peak multipart)

printf 'Uploads of %d MiB on loopback, curl -T, best of %d\n' $((size >> 20)) "$runs"
printf '  service raw body   %6d MiB/s\n' "$raw_mbps"
printf '  nginx dav PUT      %6d MiB/s\n' "$ngx_mbps"
printf '  service multipart  %6d MiB/s\n' "$multi_mbps"
awk -v r="$raw_mbps" -v n="$ngx_mbps" -v m="$multi_mbps" 'BEGIN {
  printf "  raw / nginx        %6.2f (target >= 1.00)\n", r / n
  printf "  multipart / raw    %6.2f (target >= 0.90)\n", m / r }'
printf 'Resident memory of the service: idle after start, peak during a 1 GiB upload\n'
printf '  idle               %6d KiB\n' "$idle_kb"
printf '  peak, raw body     %6d KiB, growth %6d KiB (target <= 32768)\n' "$raw_peak_kb" $((raw_peak_kb - idle_kb))
printf '  peak, multipart    %6d KiB, growth %6d KiB\n' "$multi_peak_kb" $((multi_peak_kb - idle_kb))
