#!/usr/bin/env bash
# Files on an artifact host: requests per second for a 1 KB and a 64 KB file,
# against nginx serving the same files, and against pgbench running the
# artifact-existence query that every such request costs, all on loopback at
# 64 connections. Prints the figures and their ratios (targets: >= 0.5 x nginx
# for 1 KB, >= 0.7 x nginx for 64 KB, >= 0.9 x pgbench for 1 KB).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
duration=${BENCH_DURATION:-10s}
conns=64
threads=${BENCH_THREADS:-4}

scripts/install-deps.sh >/dev/null
BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel >/dev/null

. scripts/lib.sh
make_workdir quorvel-bench

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"
db_url="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable"
psql_q() { psql "$db_url" -tAq -v ON_ERROR_STOP=1 -c "$1"; }

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" DATABASE_URL="$db_url&pool_max_conns=$conns" \
  setsid "$build/quorvel" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$svc_port/healthz" bench.test

# One artifact, made the way an upload leaves it: a row and its folder.
owner=$(psql_q "INSERT INTO users(username, password_hash) VALUES ('bench', 'x') RETURNING id")
id=$(psql_q "INSERT INTO artifacts(owner_id, name) VALUES ($owner, 'bench') RETURNING id")
art="$work/data/artifacts/$id"
mkdir -p "$art" "$work/www"
head -c 1024 /dev/urandom >"$art/1k.bin"
head -c 65536 /dev/urandom >"$art/64k.bin"
cp "$art/1k.bin" "$art/64k.bin" "$work/www/"
chmod -R a+rX "$work/www"
host="$id.bench.test"

ngx_port=$(free_port)
start_nginx "$(nproc)" 4096 <<CONF
  sendfile on;
  tcp_nopush off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/www;
  }
CONF
wait_http "http://127.0.0.1:$ngx_port/1k.bin" localhost

# Both must send the same bytes.
for f in 1k.bin 64k.bin; do
  cmp -s <(curl -fsS -H "Host: $host" "http://127.0.0.1:$svc_port/$f") \
         <(curl -fsS "http://127.0.0.1:$ngx_port/$f") || { echo "bodies of $f differ" >&2; exit 1; }
done

rps() {  # url host
  wrk -c $conns -t "$threads" -d 2s -H "Host: $2" "$1" >/dev/null  # warm-up
  wrk -c $conns -t "$threads" -d "$duration" -H "Host: $2" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# The query each artifact-host request runs, as a prepared statement.
cat >"$work/exists.sql" <<SQL
SELECT EXISTS(SELECT 1 FROM artifacts WHERE id = '$id');
SQL
pgbench_tps() {
  pgbench "$db_url" -n -M prepared -c $conns -j "$threads" -T 2 -f "$work/exists.sql" >/dev/null  # warm-up
  pgbench "$db_url" -n -M prepared -c $conns -j "$threads" -T "${duration%s}" -f "$work/exists.sql" |
    awk '/^tps = / { print $3 }'
}

svc_1k=$(rps "http://127.0.0.1:$svc_port/1k.bin" "$host")
ngx_1k=$(rps "http://127.0.0.1:$ngx_port/1k.bin" localhost)
svc_64k=$(rps "http://127.0.0.1:$svc_port/64k.bin" "$host")
ngx_64k=$(rps "http://127.0.0.1:$ngx_port/64k.bin" localhost)
pg_tps=$(pgbench_tps)

printf 'artifact host files, wrk -c %s -t %s -d %s; pgbench -c %s -j %s -M prepared (%s cores, load %s)\n' \
  "$conns" "$threads" "$duration" "$conns" "$threads" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  1 KB   service %10.0f requests/s   nginx %10.0f   ratio %5.2f (target >= 0.50)\n' \
  "$svc_1k" "$ngx_1k" "$(awk -v s="$svc_1k" -v n="$ngx_1k" 'BEGIN { print s / n }')"
printf '  64 KB  service %10.0f requests/s   nginx %10.0f   ratio %5.2f (target >= 0.70)\n' \
  "$svc_64k" "$ngx_64k" "$(awk -v s="$svc_64k" -v n="$ngx_64k" 'BEGIN { print s / n }')"
printf '  existence query  pgbench %10.0f transactions/s   1 KB service / pgbench %5.2f (target >= 0.90)\n' \
  "$pg_tps" "$(awk -v s="$svc_1k" -v p="$pg_tps" 'BEGIN { print s / p }')"
