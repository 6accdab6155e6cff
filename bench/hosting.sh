#!/usr/bin/env bash
# Files on an artifact host: requests per second for a 1 KB and a 64 KB file,
# against nginx serving the same files, and against pgbench running the
# artifact-host query that every such request costs, all on loopback at 64
# connections. Then the same files from a site-mode artifact with 200
# redirect rules and a _headers file against the files-mode artifact and,
# for 1 KB, against nginx (site mode's host row is kept by the instance, so
# its requests run no query), and a precompressed 64 KB text file sent as br
# against nginx's gzip_static sending its .gz. Prints the figures and their
# ratios (targets: >= 0.6 x nginx for 1 KB, >= 0.8 x nginx for 64 KB, >= 0.9
# x pgbench for 1 KB; site mode >= 0.9 x files mode and >= 0.85 x nginx for
# 1 KB; br >= 0.7 x nginx gzip_static; a private site read with a view
# cookie >= 0.7 x the public site, same run; a custom domain >= 0.95 x the
# artifact's own host, and the certificate ask against /healthz, printed).
# For the files-mode loads, also what each request costs: CPU time and system calls of the
# server (all its threads, or all nginx processes) and of the database
# backends serving it, over the measured run (/proc and perf stat; target:
# service CPU per 1 KB request <= 2 x nginx's). Last, what a request for a
# 16 KiB path costs the service on a site whose rules files hold the most
# rules they may (2,000 forced wildcard redirects, 2,000 wildcard header
# blocks) against one with 10 of each (target: <= 10 x), and the same at the
# longest path that rules are matched against (8 KiB, 512 segments). And
# the 1 KB rate of an instance with METRICS_LISTEN and ACCESS_LOG on against
# one with both off (target >= 0.95 x), with the access log's line rate and
# dropped lines over a run (BENCH_ONLY=observability measures just that).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
duration=${BENCH_DURATION:-10s}
conns=64
threads=${BENCH_THREADS:-4}

# QUORVEL_BINARY measures a given executable (another revision's, for a
# before-and-after comparison) instead of building this tree's.
bin=${QUORVEL_BINARY:-}
scripts/install-deps.sh >/dev/null
if [ -z "$bin" ]; then
  BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel >/dev/null
  bin="$build/quorvel"
fi

. scripts/lib.sh
make_workdir quorvel-bench

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"
db_url="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable"
psql_q() { psql "$db_url" -tAq -v ON_ERROR_STOP=1 -c "$1"; }

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" DATABASE_URL="$db_url&pool_max_conns=$conns" \
  setsid "$bin" 2>"$work/service.log" &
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
host="$id.bench.test"

# The same files in site mode, with the rules files a real site carries and
# the digests a deploy records (so that answers carry ETags), and a 64 KB
# text with its precompressed forms beside it.
site=$(psql_q "INSERT INTO artifacts(owner_id, name) VALUES ($owner, 'site') RETURNING id")
psql_q "INSERT INTO artifact_settings(artifact_id, site) VALUES ('$site', true)"
sart="$work/data/artifacts/$site"
mkdir -p "$sart"
cp "$art/1k.bin" "$art/64k.bin" "$sart/"
for i in $(seq 1 200); do echo "/old/$i/* /new/$i/:splat 301"; done >"$sart/_redirects"
cat >"$sart/_headers" <<'HEADERS'
/*
  X-Frame-Options: DENY
  Referrer-Policy: no-referrer
/assets/*
  Cache-Control: public, max-age=31536000, immutable
HEADERS
seq 1 1200 | awk '{ print "line " $1 ": artifacts are bundles of static files served on hosts of their own" }' \
  >"$sart/text.txt"
truncate -s 65536 "$sart/text.txt"
brotli -q 11 -c "$sart/text.txt" >"$sart/text.txt.br"
gzip -9 -n -c "$sart/text.txt" >"$sart/text.txt.gz"
cp "$sart/text.txt" "$sart/text.txt.gz" "$work/www/"
for f in 1k.bin 64k.bin _redirects _headers text.txt text.txt.br text.txt.gz; do
  psql_q "INSERT INTO files(artifact_id, path, size, sha256) VALUES ('$site', '$f', $(stat -c %s "$sart/$f"),
          '$(sha256sum "$sart/$f" | cut -d' ' -f1)')"
done
site_host="$site.bench.test"
chmod -R a+rX "$work/www"

# The same site, visible to signed-in users only, and a view cookie for its
# host as the sign-in round trip leaves it: a grant tied to a session.
priv=$(psql_q "INSERT INTO artifacts(owner_id, name) VALUES ($owner, 'private') RETURNING id")
psql_q "INSERT INTO artifact_settings(artifact_id, site, access) VALUES ('$priv', true, 'signed-in')"
mkdir -p "$work/data/artifacts/$priv"
cp "$sart/1k.bin" "$work/data/artifacts/$priv/"
psql_q "INSERT INTO files(artifact_id, path, size, sha256) VALUES ('$priv', '1k.bin', 1024,
        '$(sha256sum "$sart/1k.bin" | cut -d' ' -f1)')"
priv_host="$priv.bench.test"
view_secret=$(head -c 32 /dev/urandom | sha256sum | cut -d' ' -f1)
session=$(head -c 32 /dev/urandom | sha256sum | cut -d' ' -f1)
psql_q "INSERT INTO sessions(token, user_id, expires_at) VALUES ('$session', $owner, now() + interval '1 day')"
psql_q "INSERT INTO view_grants(secret_hash, artifact_id, host, session_token)
        VALUES ('$(printf %s "$view_secret" | sha256sum | cut -d' ' -f1)', '$priv', '$priv_host', '$session')"
view_cookie="Cookie: quorvel_view=$view_secret"
[ "$(curl -sS -o /dev/null -w '%{http_code}' -H "Host: $priv_host" "http://127.0.0.1:$svc_port/1k.bin")" = 401 ] ||
  { echo "the private artifact answers without a view cookie" >&2; exit 1; }
cmp -s <(curl -fsS -H "Host: $priv_host" -H "$view_cookie" "http://127.0.0.1:$svc_port/1k.bin") "$sart/1k.bin" ||
  { echo "the private artifact's body differs" >&2; exit 1; }
# Both artifacts also at an active custom domain each.
custom_site_host=docs.bench-custom.test
custom_files_host=files.bench-custom.test
psql_q "INSERT INTO artifact_domains(name, artifact_id, status, verification_value, verified_at)
        VALUES ('$custom_site_host', '$site', 'active', 'x', now()), ('$custom_files_host', '$id', 'active', 'x', now())"

# Two site-mode artifacts of the same shape, one with as many rules as the
# files hold (2,000 forced wildcard redirect rules of which none answers:
# half fail on a literal after three captures, half match and rewrite to a
# file that is not there; 2,000 "/*"-style header blocks) and one with 10 of
# each. Neither has an index.html, so that no rewrite ends at the root.
rules_site() {  # rule count
  local a dir
  a=$(psql_q "INSERT INTO artifacts(owner_id, name) VALUES ($owner, 'rules-$1') RETURNING id")
  psql_q "INSERT INTO artifact_settings(artifact_id, site) VALUES ('$a', true)"
  dir="$work/data/artifacts/$a"
  mkdir -p "$dir"
  echo "page" >"$dir/page.html"
  awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++)
    if (i % 2) printf "/:a/:b/:c/miss-%d/*  /to/:a/:splat  301!\n", i
    else printf "/*  /gone-%d/:splat  200!\n", i }' >"$dir/_redirects"
  awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++)
    if (i % 2) printf "/*\n  X-Rule-%d: %d\n", i, i
    else printf "/:a/*\n  X-Rule-%d: %d\n", i, i }' >"$dir/_headers"
  for f in page.html _redirects _headers; do
    psql_q "INSERT INTO files(artifact_id, path, size) VALUES ('$a', '$f', $(stat -c %s "$dir/$f"))"
  done
  echo "$a.bench.test"
}
many_rules_host=$(rules_site 2000)
few_rules_host=$(rules_site 10)
# A 16 KiB path (1,024 segments), and the longest that rules are matched
# against (8 KiB in 512 segments).
long_path=$(printf '/abcdefghijklmno%.0s' $(seq 1 1024))
cap_path=$(printf '/abcdefghijklmno%.0s' $(seq 1 512))

ngx_port=$(free_port)
start_nginx "$(nproc)" 4096 <<CONF
  sendfile on;
  tcp_nopush off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  default_type application/octet-stream;
  gzip_static on;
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
  cmp -s <(curl -fsS -H "Host: $site_host" "http://127.0.0.1:$svc_port/$f") "$sart/$f" ||
    { echo "site-mode body of $f differs" >&2; exit 1; }
done
cmp -s <(curl -fsS -H "Host: $site_host" -H 'Accept-Encoding: br' "http://127.0.0.1:$svc_port/text.txt" | brotli -d -c) \
       "$sart/text.txt" || { echo "the br answer is not the text" >&2; exit 1; }
cmp -s <(curl -fsS -H 'Accept-Encoding: gzip' "http://127.0.0.1:$ngx_port/text.txt") "$sart/text.txt.gz" ||
  { echo "nginx does not send the .gz" >&2; exit 1; }

rps() {  # url host [header]
  local extra=(-H "Host: $2")
  [ -n "${3:-}" ] && extra+=(-H "$3")
  wrk -c $conns -t "$threads" -d 2s "${extra[@]}" "$1" >/dev/null  # warm-up
  wrk -c $conns -t "$threads" -d "$duration" "${extra[@]}" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# Two loads measured in turn, BENCH_ROUNDS times (default 3), so that both
# see the same machine: "a b", each the median of its rounds.
rounds=${BENCH_ROUNDS:-3}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
paired_rps() {  # url-a host-a header-a url-b host-b header-b
  local a=() b=()
  for _ in $(seq 1 "$rounds"); do
    a+=("$(rps "$1" "$2" "$3")")
    b+=("$(rps "$4" "$5" "$6")")
  done
  echo "$(printf '%s\n' "${a[@]}" | median) $(printf '%s\n' "${b[@]}" | median)"
}

# The query each artifact-host request runs, as a prepared statement.
cat >"$work/exists.sql" <<SQL
SELECT a.version, a.updated_at::text, a.content_serial, COALESCE(s.site, false), COALESCE(s.spa, false),
       COALESCE(s.listing, false), s.password_hash, COALESCE(s.password_version, 0),
       COALESCE(s.expires_at <= now(), false), s.expires_at,
       CASE WHEN EXISTS(SELECT 1 FROM placements p WHERE p.artifact_id = a.id) THEN EXISTS(SELECT 1 FROM placements p
         WHERE p.artifact_id = a.id AND p.xid % 4294967296 = a.xmin::text::bigint) END,
       a.owner_id, COALESCE(s.access, 'public'), CASE WHEN s.access = 'readers' THEN
         ARRAY(SELECT r.user_id FROM artifact_readers r WHERE r.artifact_id = a.id)::text END
  FROM artifacts a LEFT JOIN artifact_settings s ON s.artifact_id = a.id WHERE a.id = '$id';
SQL
pgbench_tps() {
  pgbench "$db_url" -n -M prepared -c $conns -j "$threads" -T 2 -f "$work/exists.sql" >/dev/null  # warm-up
  pgbench "$db_url" -n -M prepared -c $conns -j "$threads" -T "${duration%s}" -f "$work/exists.sql" |
    awk '/^tps = / { print $3 }'
}

# The database's client backends (the service's pool, once warm).
backends() {
  local pm
  pm=$(head -n 1 "$work/pg/postmaster.pid")
  ps --ppid "$pm" -o pid=,args= | awk '/quorvel 127\.0\.0\.1/ { print $1 }' | paste -sd,
}
# Every thread of the processes PIDS (comma-separated): perf stat -t counts
# the threads named, so that no event of another process is counted.
threads_of() { local p; for p in ${1//,/ }; do ls "/proc/$p/task"; done | paste -sd,; }
# CPU time of the processes PIDS so far (all their threads), in clock ticks.
ticks_of() { local p; for p in ${1//,/ }; do cut -d' ' -f14,15 "/proc/$p/stat"; done | awk '{ t += $1 + $2 } END { print t }'; }

# One measured load with its costs: "rps cpu_us_per_request syscalls_per_request
# db_cpu_us_per_request db_syscalls_per_request requests_per_batch"; the
# database's backends are counted with "db" as the last argument (else
# "0 0 0"), taken after the warm-up has opened the pool's connections. CPU
# time is utime + stime from /proc over the run; system calls are counted by
# perf stat.
costs() {  # url host server_pids [db]
  wrk -c $conns -t "$threads" -d 2s -H "Host: $2" "$1" >/dev/null  # warm-up
  local db="" out hz
  hz=$(getconf CLK_TCK)
  [ "${4:-}" = db ] && db=$(backends)
  perf stat -x, -e raw_syscalls:sys_enter -t "$(threads_of "$3")" -o "$work/perf.srv" -- sleep "${duration%s}" &
  local p1=$! p2=""
  if [ -n "$db" ]; then
    # A backend answers a pipelined batch with one send (at its Sync).
    perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_sendto -t "$(threads_of "$db")" -o "$work/perf.db" \
      -- sleep "${duration%s}" &
    p2=$!
  fi
  local t0 d0 t1 d1
  t0=$(ticks_of "$3"); d0=$([ -n "$db" ] && ticks_of "$db" || echo 0)
  out=$(wrk -c $conns -t "$threads" -d "$duration" -H "Host: $2" "$1")
  t1=$(ticks_of "$3"); d1=$([ -n "$db" ] && ticks_of "$db" || echo 0)
  wait $p1 ${p2:+$p2}
  local reqs rps
  reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  calls() { awk -F, -v n="$reqs" '$3 == "raw_syscalls:sys_enter" { printf "%.1f", $1 / n }' "$1"; }
  us() { awk -v t="$1" -v n="$reqs" -v hz="$hz" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }'; }
  batch() { awk -F, -v n="$reqs" '$3 == "syscalls:sys_enter_sendto" { printf "%.2f", ($1 > 0 ? n / $1 : 0) }' "$1"; }
  echo "$rps $(us $((t1 - t0))) $(calls "$work/perf.srv")" \
       "$([ -n "$db" ] && echo "$(us $((d1 - d0))) $(calls "$work/perf.db") $(batch "$work/perf.db")" || echo "0 0 0")"
}

# The same 1 KB file from a second instance (same database and data folder)
# with metrics on and the access log going to a file, measured in turn with
# the first (both off) in the same run; then one more run of it alone, with
# the access log's lines and the metrics' dropped lines counted over it.
obs_port=$(free_port)
metrics_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$obs_port DATA_DIR="$work/data" DATABASE_URL="$db_url&pool_max_conns=$conns" \
  METRICS_LISTEN="127.0.0.1:$metrics_port" ACCESS_LOG="$work/access.log" setsid "$bin" 2>"$work/service-obs.log" &
obs_pid=$!
wait_http "http://127.0.0.1:$obs_port/healthz" bench.test ||
  { kill "$obs_pid" 2>/dev/null; cat "$work/service-obs.log" >&2; exit 1; }
read -r obs_1k plain_1k < <(paired_rps "http://127.0.0.1:$obs_port/1k.bin" "$host" "" \
                                      "http://127.0.0.1:$svc_port/1k.bin" "$host" "")
# CPU per request of each, which a machine busy with other work skews less than the rates.
read -r _ obs_1k_cpu _ _ _ _ < <(costs "http://127.0.0.1:$obs_port/1k.bin" "$host" "$obs_pid")
read -r _ plain_1k_cpu _ _ _ _ < <(costs "http://127.0.0.1:$svc_port/1k.bin" "$host" "$svc_pid")
dropped() { curl -fsS "http://127.0.0.1:$metrics_port/metrics" | awk '/^quorvel_access_log_dropped_lines_total / { print $2 }'; }
log_lines() { wc -l <"$work/access.log"; }
drops0=$(dropped)
lines0=$(log_lines)
obs_run=$(wrk -c $conns -t "$threads" -d "$duration" -H "Host: $host" "http://127.0.0.1:$obs_port/1k.bin")
obs_reqs=$(awk '/requests in/ { print $1 }' <<<"$obs_run")
obs_secs=$(awk '/requests in/ { sub(/s,?$/, "", $4); print $4 }' <<<"$obs_run")
# The writer empties its buffers every 50 ms: the lines are all there once the count stops moving.
lines1=$(log_lines); sleep 0.2
while [ "$(log_lines)" != "$lines1" ]; do lines1=$(log_lines); sleep 0.2; done
drops1=$(dropped)
kill "$obs_pid"; wait "$obs_pid" 2>/dev/null || true
observability_report() {
  printf 'metrics on and ACCESS_LOG to a file against both off, 1 KB, same run, medians of %s rounds\n' "$rounds"
  printf '  1 KB   on %10.0f requests/s   off %10.0f   ratio %5.2f (target >= 0.95)\n' \
    "$obs_1k" "$plain_1k" "$(awk -v s="$obs_1k" -v n="$plain_1k" 'BEGIN { print s / n }')"
  printf '  service CPU per request   on %6.1f us   off %6.1f us\n' "$obs_1k_cpu" "$plain_1k_cpu"
  printf '  access log: %s requests in %ss, %s lines written (%.0f lines/s), %s dropped\n' \
    "$obs_reqs" "$obs_secs" "$((lines1 - lines0))" \
    "$(awk -v l="$((lines1 - lines0))" -v t="$obs_secs" 'BEGIN { print l / t }')" "$((drops1 - drops0))"
}
if [ "${BENCH_ONLY:-}" = observability ]; then
  observability_report
  exit 0
fi

nginx_pids="$nginx_pid,$(pgrep -P "$nginx_pid" | paste -sd,)"
read -r svc_1k svc_1k_cpu svc_1k_sys db_1k_cpu db_1k_sys db_1k_batch \
  < <(costs "http://127.0.0.1:$svc_port/1k.bin" "$host" "$svc_pid" db)
read -r ngx_1k ngx_1k_cpu ngx_1k_sys _ _ _ < <(costs "http://127.0.0.1:$ngx_port/1k.bin" localhost "$nginx_pids")
read -r svc_64k svc_64k_cpu svc_64k_sys db_64k_cpu db_64k_sys db_64k_batch \
  < <(costs "http://127.0.0.1:$svc_port/64k.bin" "$host" "$svc_pid" db)
read -r ngx_64k ngx_64k_cpu ngx_64k_sys _ _ _ < <(costs "http://127.0.0.1:$ngx_port/64k.bin" localhost "$nginx_pids")
pg_tps=$(pgbench_tps)
# The database side at other concurrencies: how many requests share a batch.
sweep=()
for c in ${BENCH_BATCH_CONNECTIONS:-4 16 64 256}; do
  read -r r cpu _ dcpu _ b < <(conns=$c costs "http://127.0.0.1:$svc_port/1k.bin" "$host" "$svc_pid" db)
  sweep+=("$(printf '  -c %-4s %10.0f requests/s   service %6.1f us   database backends %6.1f us   %6.2f requests/batch' \
    "$c" "$r" "$cpu" "$dcpu" "$b")")
done
read -r site_1k files_1k < <(paired_rps "http://127.0.0.1:$svc_port/1k.bin" "$site_host" "" \
                                       "http://127.0.0.1:$svc_port/1k.bin" "$host" "")
read -r site_64k files_64k < <(paired_rps "http://127.0.0.1:$svc_port/64k.bin" "$site_host" "" \
                                         "http://127.0.0.1:$svc_port/64k.bin" "$host" "")
read -r site_ngx_1k ngx_site_1k < <(paired_rps "http://127.0.0.1:$svc_port/1k.bin" "$site_host" "" \
                                               "http://127.0.0.1:$ngx_port/1k.bin" localhost "")
read -r priv_1k pub_1k < <(paired_rps "http://127.0.0.1:$svc_port/1k.bin" "$priv_host" "$view_cookie" \
                                     "http://127.0.0.1:$svc_port/1k.bin" "$site_host" "")
read -r svc_br ngx_gz < <(paired_rps "http://127.0.0.1:$svc_port/text.txt" "$site_host" 'Accept-Encoding: br' \
                                    "http://127.0.0.1:$ngx_port/text.txt" localhost 'Accept-Encoding: gzip')
for h in "$custom_site_host" "$custom_files_host"; do
  cmp -s <(curl -fsS -H "Host: $h" "http://127.0.0.1:$svc_port/1k.bin") "$art/1k.bin" ||
    { echo "the custom domain $h does not serve 1k.bin" >&2; exit 1; }
done
read -r custom_site_1k own_site_1k < <(paired_rps "http://127.0.0.1:$svc_port/1k.bin" "$custom_site_host" "" \
                                                 "http://127.0.0.1:$svc_port/1k.bin" "$site_host" "")
read -r custom_files_1k own_files_1k < <(paired_rps "http://127.0.0.1:$svc_port/1k.bin" "$custom_files_host" "" \
                                                   "http://127.0.0.1:$svc_port/1k.bin" "$host" "")
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$svc_port/tls/allowed?domain=$custom_site_host")" = 200 ] ||
  { echo "the certificate ask refuses $custom_site_host" >&2; exit 1; }
read -r ask_rps healthz_rps < <(paired_rps "http://127.0.0.1:$svc_port/tls/allowed?domain=$custom_site_host" bench.test "" \
                                           "http://127.0.0.1:$svc_port/healthz" bench.test "")

# What one request costs the service on the sites with 2,000 and with 10
# rules, at a 16 KiB path and at the longest path rules are matched against.
# The status of each answer is printed beside its figure.
rules_codes=$(for h in "$many_rules_host" "$few_rules_host"; do
  for p in "$long_path" "$cap_path"; do
    curl -sS -o /dev/null -w '%{http_code} ' -H "Host: $h" "http://127.0.0.1:$svc_port$p"
  done
done)
read -r many_long_rps many_long_cpu _ < <(conns=16 costs "http://127.0.0.1:$svc_port$long_path" "$many_rules_host" "$svc_pid")
read -r few_long_rps few_long_cpu _ < <(conns=16 costs "http://127.0.0.1:$svc_port$long_path" "$few_rules_host" "$svc_pid")
read -r many_cap_rps many_cap_cpu _ < <(conns=16 costs "http://127.0.0.1:$svc_port$cap_path" "$many_rules_host" "$svc_pid")
read -r few_cap_rps few_cap_cpu _ < <(conns=16 costs "http://127.0.0.1:$svc_port$cap_path" "$few_rules_host" "$svc_pid")

printf 'artifact host files, wrk -c %s -t %s -d %s; pgbench -c %s -j %s -M prepared (%s cores, load %s)\n' \
  "$conns" "$threads" "$duration" "$conns" "$threads" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  1 KB   service %10.0f requests/s   nginx %10.0f   ratio %5.2f (target >= 0.60)\n' \
  "$svc_1k" "$ngx_1k" "$(awk -v s="$svc_1k" -v n="$ngx_1k" 'BEGIN { print s / n }')"
printf '  64 KB  service %10.0f requests/s   nginx %10.0f   ratio %5.2f (target >= 0.80)\n' \
  "$svc_64k" "$ngx_64k" "$(awk -v s="$svc_64k" -v n="$ngx_64k" 'BEGIN { print s / n }')"
printf '  per request        service CPU   calls    nginx CPU   calls    database backends CPU   calls   requests/batch\n'
printf '  1 KB            %10.1f us %7.1f %10.1f us %7.1f %20.1f us %7.1f %9.2f   CPU ratio %5.2f (target <= 2.00)\n' \
  "$svc_1k_cpu" "$svc_1k_sys" "$ngx_1k_cpu" "$ngx_1k_sys" "$db_1k_cpu" "$db_1k_sys" "$db_1k_batch" \
  "$(awk -v s="$svc_1k_cpu" -v n="$ngx_1k_cpu" 'BEGIN { print s / n }')"
printf '  64 KB           %10.1f us %7.1f %10.1f us %7.1f %20.1f us %7.1f %9.2f   CPU ratio %5.2f\n' \
  "$svc_64k_cpu" "$svc_64k_sys" "$ngx_64k_cpu" "$ngx_64k_sys" "$db_64k_cpu" "$db_64k_sys" "$db_64k_batch" \
  "$(awk -v s="$svc_64k_cpu" -v n="$ngx_64k_cpu" 'BEGIN { print s / n }')"
printf '1 KB files mode by concurrency (CPU per request)\n'
printf '%s\n' "${sweep[@]}"
printf '  host query  pgbench %10.0f transactions/s   1 KB service / pgbench %5.2f (target >= 0.90)\n' \
  "$pg_tps" "$(awk -v s="$svc_1k" -v p="$pg_tps" 'BEGIN { print s / p }')"
printf 'site mode (200 redirect rules, _headers, ETags) against files mode, same service, medians of %s rounds\n' "$rounds"
printf '  1 KB   site %10.0f requests/s   files %10.0f   ratio %5.2f (target >= 0.90)\n' \
  "$site_1k" "$files_1k" "$(awk -v s="$site_1k" -v n="$files_1k" 'BEGIN { print s / n }')"
printf '  64 KB  site %10.0f requests/s   files %10.0f   ratio %5.2f (target >= 0.90)\n' \
  "$site_64k" "$files_64k" "$(awk -v s="$site_64k" -v n="$files_64k" 'BEGIN { print s / n }')"
printf 'site mode with its host row kept against nginx, medians of %s rounds\n' "$rounds"
printf '  1 KB   site %10.0f requests/s   nginx %10.0f   ratio %5.2f (target >= 0.85)\n' \
  "$site_ngx_1k" "$ngx_site_1k" "$(awk -v s="$site_ngx_1k" -v n="$ngx_site_1k" 'BEGIN { print s / n }')"
printf 'private site (signed-in users) with a view cookie against the public site, medians of %s rounds\n' "$rounds"
printf '  1 KB   private %10.0f requests/s   public %10.0f   ratio %5.2f (target >= 0.70)\n' \
  "$priv_1k" "$pub_1k" "$(awk -v s="$priv_1k" -v n="$pub_1k" 'BEGIN { print s / n }')"
printf 'precompressed 64 KB text: service br (%s bytes) against nginx gzip_static (%s bytes)\n' \
  "$(stat -c %s "$sart/text.txt.br")" "$(stat -c %s "$sart/text.txt.gz")"
printf '  br     service %10.0f requests/s   nginx %10.0f   ratio %5.2f (target >= 0.70)\n' \
  "$svc_br" "$ngx_gz" "$(awk -v s="$svc_br" -v n="$ngx_gz" 'BEGIN { print s / n }')"
printf 'custom domains against the artifact'"'"'s own host, 1 KB, medians of %s rounds\n' "$rounds"
printf '  site   custom %10.0f requests/s   <id>. %10.0f   ratio %5.2f (target >= 0.95)\n' \
  "$custom_site_1k" "$own_site_1k" "$(awk -v s="$custom_site_1k" -v n="$own_site_1k" 'BEGIN { print s / n }')"
printf '  files  custom %10.0f requests/s   <id>. %10.0f   ratio %5.2f (target >= 0.95)\n' \
  "$custom_files_1k" "$own_files_1k" "$(awk -v s="$custom_files_1k" -v n="$own_files_1k" 'BEGIN { print s / n }')"
printf '  certificate ask /tls/allowed %10.0f requests/s   /healthz %10.0f   ratio %5.2f\n' \
  "$ask_rps" "$healthz_rps" "$(awk -v s="$ask_rps" -v n="$healthz_rps" 'BEGIN { print s / n }')"
read -r c_many_long c_many_cap c_few_long c_few_cap <<<"$rules_codes"
printf 'site rules at long paths: 2,000 forced wildcard redirect rules + 2,000 wildcard header blocks against 10 + 10,\n'
printf '  service CPU per request, wrk -c 16 -t %s -d %s\n' "$threads" "$duration"
printf '  16 KiB path      2,000 rules %8.1f us (%s, %8.0f requests/s)   10 rules %8.1f us (%s, %8.0f)   ratio %5.2f (target <= 10)\n' \
  "$many_long_cpu" "$c_many_long" "$many_long_rps" "$few_long_cpu" "$c_few_long" "$few_long_rps" \
  "$(awk -v m="$many_long_cpu" -v f="$few_long_cpu" 'BEGIN { print (f > 0 ? m / f : 0) }')"
printf '  8 KiB, 512 seg.  2,000 rules %8.1f us (%s, %8.0f requests/s)   10 rules %8.1f us (%s, %8.0f)   ratio %5.2f\n' \
  "$many_cap_cpu" "$c_many_cap" "$many_cap_rps" "$few_cap_cpu" "$c_few_cap" "$few_cap_rps" \
  "$(awk -v m="$many_cap_cpu" -v f="$few_cap_cpu" 'BEGIN { print (f > 0 ? m / f : 0) }')"
observability_report
