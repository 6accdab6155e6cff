#!/usr/bin/env bash
# GET /static/style.css: requests per second of the service against nginx
# serving the same bytes from a file, both on loopback, wrk with 64
# connections. Prints both figures and their ratio (the target is >= 0.8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
duration=${BENCH_DURATION:-10s}

scripts/install-deps.sh >/dev/null
BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel >/dev/null

. scripts/lib.sh
make_workdir quorvel-bench

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" \
  DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable" \
  setsid "$build/quorvel" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$svc_port/healthz" bench.test

ngx_port=$(free_port)
mkdir -p "$work/www/static" "$work/nginx"
cp web/static/style.css "$work/www/static/style.css"
chmod -R a+rX "$work/www"
start_nginx "$(nproc)" 4096 <<CONF
  sendfile on;
  tcp_nopush off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  types { text/css css; }
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/www;
  }
CONF
wait_http "http://127.0.0.1:$ngx_port/static/style.css" localhost

# Both must send the same bytes.
cmp -s <(curl -fsS -H 'Host: bench.test' "http://127.0.0.1:$svc_port/static/style.css") \
       <(curl -fsS "http://127.0.0.1:$ngx_port/static/style.css") || { echo "bodies differ" >&2; exit 1; }

rps() {  # url host
  wrk -c 64 -t 4 -d 2s -H "Host: $2" "$1" >/dev/null  # warm-up
  wrk -c 64 -t 4 -d "$duration" -H "Host: $2" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

service_rps=$(rps "http://127.0.0.1:$svc_port/static/style.css" bench.test)
nginx_rps=$(rps "http://127.0.0.1:$ngx_port/static/style.css" localhost)

printf 'GET /static/style.css (%s bytes), wrk -c 64 -t 4 -d %s\n' "$(wc -c <web/static/style.css)" "$duration"
printf '  service  %12.0f requests/s\n' "$service_rps"
printf '  nginx    %12.0f requests/s\n' "$nginx_rps"
awk -v s="$service_rps" -v n="$nginx_rps" 'BEGIN { printf "  ratio    %12.2f (target >= 0.80)\n", s / n }'
