#!/usr/bin/env bash
# Accounts under load, in one run, on loopback:
#  1. POST /api/login with every core busy (wrk, 64 connections) against the
#     machine's raw bcrypt rate on the service's own worker pool
#     (bench/bcrypt_rate: the same threads, the same count, the same priorities,
#     the same verification routine). Target >= 0.9.
#  2. GET /healthz p99 latency during that login storm against idle (a light
#     probe: 4 connections, 5 ms pause between requests). Target <= 3x.
#  3. GET /api/me with a valid cookie against pgbench running the session
#     lookup that the service runs, prepared, at the same concurrency. Target >= 0.8.
# Each figure is the median of BENCH_ROUNDS (default 3) rounds, the service's
# and the reference's measured in turn, so that a burst of noise from outside
# decides no ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
duration=${BENCH_DURATION:-10s}
secs=${duration%s}
me_conns=${BENCH_ME_CONNECTIONS:-32}
rounds=${BENCH_ROUNDS:-3}

scripts/install-deps.sh >/dev/null
BUILD_DIR="$build" BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target quorvel bcrypt_rate >/dev/null
# QUORVEL_BINARY measures a given executable (another revision's) instead of this tree's.
bin=${QUORVEL_BINARY:-$build/quorvel}
# BCRYPT_RATE_BINARY: the reference built from the same revision as QUORVEL_BINARY.
bcrypt_rate=${BCRYPT_RATE_BINARY:-$build/bench/bcrypt_rate}

. scripts/lib.sh
make_workdir quorvel-bench

pg_port=$(free_port)
PG_FSYNC=off scripts/pg.sh start "$work/pg" "$pg_port"
db_url="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable"

svc_port=$(free_port)
BASE_DOMAIN=bench.test PORT=$svc_port DATA_DIR="$work/data" DATABASE_URL="$db_url" \
  setsid "$bin" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$svc_port/healthz" bench.test
url="http://127.0.0.1:$svc_port"
code=$(grep -o 'signup?code=[0-9a-f]*' "$work/service.log" | head -n 1 | cut -d= -f2)

# One account through signup (a cost-10 hash, as every stored one), and its session.
curl -fsS -o /dev/null -c "$work/cookies" -H 'Host: bench.test' \
  -d "{\"code\":\"$code\",\"username\":\"bench\",\"password\":\"bench-password\"}" "$url/api/signup"
token=$(awk '$6 == "quorvel_session" { print $7 }' "$work/cookies")
[ -n "$token" ] || { echo "no session cookie" >&2; exit 1; }

# The login storm signs in as 64 users in turn (the same password hash,
# copied): the throttle lets at most 10 attempts of one name from one address
# be judged at once, so one name alone would measure the throttle, not the hashing.
psql -q -h 127.0.0.1 -p "$pg_port" -U postgres quorvel -c \
  "INSERT INTO users(username, password_hash) SELECT 'bench' || g, password_hash FROM users, generate_series(1, 64) g
   WHERE username = 'bench'" >/dev/null
cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
function request()
  n = n + 1
  return wrk.format(nil, nil, nil, string.format('{"username":"bench%d","password":"bench-password"}', n % 64 + 1))
end
LUA
cat >"$work/probe.lua" <<'LUA'
function delay() return 5 end
LUA

# p99 of a wrk --latency report, in milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
    printf "%.3f\n", v }'
}
rps_of() { awk '/^Requests\/sec:/ { print $2 }'; }
non2xx_of() { awk '/Non-2xx/ { print $5 }'; }
# Answers with a 2xx status per second: a refused login (the throttle answers
# 429 at once when attempts pile up for one name) verified no password.
ok_rps_of() {
  awk '/ requests in / { n = $1; t = $4; sub(/s,$/, "", t) } /Non-2xx/ { e = $5 }
       END { printf "%.2f\n", (n - e) / t }'
}
# " (N non-2xx)" for a count above zero, nothing otherwise.
errors_note() { [ "$1" -eq 0 ] || echo " ($1 non-2xx)"; }

probe() {  # duration
  wrk --latency -c 4 -t 2 -d "$1" -s "$work/probe.lua" -H 'Host: bench.test' "$url/healthz"
}

# The middle value of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/raw"; : >"$work/logins"; : >"$work/idle"; : >"$work/busy"; : >"$work/me"; : >"$work/pgb"
login_errors=0; me_errors=0

# --- 3 first, in rounds: the session lookup through the service and straight
# from pgbench. First, because the host of this machine takes CPU time back
# after a burst: for tens of seconds after the login storm, a fifth to a
# third of the time is stolen, and that is not what this compares.
printf "SELECT u.id, u.username, u.is_admin FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token = '%s' AND s.expires_at > now();\n" \
  "$token" >"$work/me.sql"
wrk -c "$me_conns" -t 4 -d 2s -H 'Host: bench.test' -H "Cookie: quorvel_session=$token" "$url/api/me" >/dev/null
for _ in $(seq "$rounds"); do
  me_out=$(wrk -c "$me_conns" -t 4 -d "$duration" -H 'Host: bench.test' -H "Cookie: quorvel_session=$token" "$url/api/me")
  rps_of <<<"$me_out" >>"$work/me"
  e=$(non2xx_of <<<"$me_out"); me_errors=$((me_errors + ${e:-0}))
  pgbench -n -M prepared -c "$me_conns" -j 4 -T "$secs" -f "$work/me.sql" -h 127.0.0.1 -p "$pg_port" -U postgres quorvel 2>/dev/null |
    awk '/^tps/ { print $3; exit }' >>"$work/pgb"
done

# --- 2, idle: the probe alone, before anything heavy has run.
for _ in $(seq "$rounds"); do
  probe "$duration" | p99_ms >>"$work/idle"
done

# --- 1 and 2, in rounds: the storm with the probe, then the raw rate, so
# that both heavy measurements follow one of the other alike.
for _ in $(seq "$rounds"); do
  wrk -c 64 -t 4 -d "$((secs + 2))s" -s "$work/login.lua" -H 'Host: bench.test' "$url/api/login" >"$work/storm.txt" &
  storm_pid=$!
  sleep 1
  probe "$duration" | p99_ms >>"$work/busy"
  wait "$storm_pid"
  ok_rps_of <"$work/storm.txt" >>"$work/logins"
  e=$(non2xx_of <"$work/storm.txt"); login_errors=$((login_errors + ${e:-0}))
  read -r raw threads priorities <<<"$("$bcrypt_rate" "$secs")"
  echo "$raw" >>"$work/raw"
done

raw=$(median <"$work/raw"); logins=$(median <"$work/logins")
idle_p99=$(median <"$work/idle"); busy_p99=$(median <"$work/busy")
me_rps=$(median <"$work/me"); pgb_rps=$(median <"$work/pgb")
echo "Accounts, $(nproc) cores, medians of $rounds rounds of $duration per measurement (load average before: $load_before)"
printf '  POST /api/login, wrk -c 64  %10.1f logins/s, 2xx only%s (%s)\n' "$logins" "$(errors_note "$login_errors")" "$(paste -sd' ' "$work/logins")"
printf '  raw bcrypt, worker pool      %10.1f verifications/s (%s)\n' "$raw" "$(paste -sd' ' "$work/raw")"
printf '    login and raw alike: the worker pool, %s threads: %s\n' "$threads" "$priorities"
awk -v s="$logins" -v r="$raw" 'BEGIN { printf "  ratio                        %10.2f (target >= 0.90)\n", s / r }'
printf '  GET /healthz p99 idle        %10.3f ms\n' "$idle_p99"
printf '  GET /healthz p99 in storm    %10.3f ms\n' "$busy_p99"
printf '    rounds: idle %s; in storm %s\n' "$(paste -sd' ' "$work/idle")" "$(paste -sd' ' "$work/busy")"
awk -v b="$busy_p99" -v i="$idle_p99" 'BEGIN { printf "  ratio                        %10.2f (target <= 3.00)\n", b / i }'
printf '  GET /api/me, wrk -c %-3s      %10.0f requests/s%s\n' "$me_conns" "$me_rps" "$(errors_note "$me_errors")"
printf '  pgbench same query, -c %-3s  %10.0f transactions/s\n' "$me_conns" "$pgb_rps"
printf '    rounds: service %s; pgbench %s\n' "$(paste -sd' ' "$work/me")" "$(paste -sd' ' "$work/pgb")"
awk -v s="$me_rps" -v p="$pgb_rps" 'BEGIN { printf "  ratio                        %10.2f (target >= 0.80)\n", s / p }'
