#!/usr/bin/env bash
# The first steps of a new installation, with curl only: start the service
# (with a private PostgreSQL on a free loopback port), take the one-time
# administrator signup URL from its log, sign up, ask who we are, create a
# signup link and sign a second user up with it. Prints every request and
# answer; stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

BUILD_DIR="$build" scripts/build.sh --target quorvel >/dev/null

. scripts/lib.sh
make_workdir quorvel-walkthrough

pg_port=$(free_port)
scripts/pg.sh start "$work/pg" "$pg_port"

port=$(free_port)
BASE_DOMAIN=localhost PORT=$port DATA_DIR="$work/data" \
  DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/quorvel?sslmode=disable" \
  "$build/quorvel" 2>"$work/service.log" &
svc_pid=$!
wait_http "http://127.0.0.1:$port/healthz" localhost

echo "### the service's log"
cat "$work/service.log"

# The administrator's URL, as the log shows it.
signup_url=$(grep -o 'http://[^ ]*/signup?code=[0-9a-f]*' "$work/service.log" | head -n 1)
[ -n "$signup_url" ] || { echo "no signup URL in the log" >&2; exit 1; }
app=${signup_url%%/signup*}
code=${signup_url##*code=}

show() {  # title, then curl arguments
  local title=$1
  shift
  echo
  echo "### $title"
  printf '$ curl'
  printf ' %q' "${@//$work\//}"
  echo
  curl -sS -i "$@"
  echo
}

admin_jar="$work/admin.cookies"
second_jar="$work/second.cookies"

show "sign up the administrator with the code from the log" \
  -c "$admin_jar" -H 'Content-Type: application/json' \
  -d "{\"code\":\"$code\",\"username\":\"admin\",\"password\":\"correct horse battery\"}" "$app/api/signup"

show "who am I" -b "$admin_jar" "$app/api/me"

link_json=$(curl -sS -b "$admin_jar" -X POST "$app/api/admin/signup-links")
echo
echo "### create a signup link for a second user"
echo "\$ curl -b admin.cookies -X POST $app/api/admin/signup-links"
echo "$link_json"
second_code=$(printf '%s' "$link_json" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)

show "sign the second user up with it" \
  -c "$second_jar" -H 'Content-Type: application/json' \
  -d "{\"code\":\"$second_code\",\"username\":\"bob\",\"password\":\"bobs password\"}" "$app/api/signup"

show "the second user is signed in" -b "$second_jar" "$app/api/me"
show "the administrator sees both accounts" -b "$admin_jar" "$app/api/admin/users"
show "and both links, used" -b "$admin_jar" "$app/api/admin/signup-links"
