#!/usr/bin/env bash
# Runs the shell blocks of README.md and docs/*.md that are fenced as
# ```sh runnable, as printed, against a private service: BASE_DOMAIN=localhost
# on a free port (every "127.0.0.1:8080" in a block is that port), a fresh
# database of QUORVEL_TEST_DATABASE_URL's cluster and an administrator
# signed up. Each page's blocks run in order in one bash (set -euo pipefail),
# in a folder of their own holding site/index.html, with TOKEN and
# QUORVEL_TOKEN set to an API token of the administrator, QUORVEL_URL to the
# service and the build's quorvel-deploy on PATH.
#   runnable.sh BUILD_DIR [PAGE.md...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift
if [ -z "${QUORVEL_TEST_DATABASE_URL:-}" ]; then
  echo "QUORVEL_TEST_DATABASE_URL is not set: skipped"
  exit 77
fi
cd "$root"
pages=("$@")
[ ${#pages[@]} -gt 0 ] || pages=(README.md docs/*.md)

. scripts/lib.sh
make_workdir quorvel-runnable-docs
db="runnable_docs_$$_$RANDOM"
admin_url=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/postgres")))' "$QUORVEL_TEST_DATABASE_URL")
db_url=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' "$QUORVEL_TEST_DATABASE_URL" "$db")
psql -X -q -d "$admin_url" -c "CREATE DATABASE $db" >/dev/null
cleanup() {
  if [ -n "$svc_pid" ]; then kill -TERM "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true; fi
  svc_pid=
  psql -X -q -d "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null || true
  cleanup_workdir
}
trap cleanup EXIT

BASE_DOMAIN=localhost PORT=0 PORT_FILE="$work/port" DATA_DIR="$work/data" DATABASE_URL="$db_url" \
  "$build/quorvel" 2>"$work/service.log" &
svc_pid=$!
for _ in $(seq 600); do
  [ -s "$work/port" ] && break
  kill -0 "$svc_pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done
port=$(cat "$work/port")
app="http://127.0.0.1:$port"
until grep -q '/signup?code=' "$work/service.log"; do sleep 0.1; done
code=$(grep -o '/signup?code=[0-9a-f]*' "$work/service.log" | head -n 1 | cut -d= -f2)
jar="$work/admin.cookies"
curl -sSf -c "$jar" -H 'Host: localhost' -H 'Content-Type: application/json' \
  -d "{\"code\":\"$code\",\"username\":\"admin\",\"password\":\"correct horse battery\"}" "$app/api/signup" >/dev/null
token=$(curl -sSf -b "$jar" -H 'Host: localhost' -H 'Content-Type: application/json' -d '{"name":"docs"}' \
  "$app/api/tokens" | python3 -c 'import json, sys; print(json.load(sys.stdin)["secret"])')

# The blocks of one page, each announced on standard error before it runs.
blocks() {
  awk -v page="$1" '
    /^```sh runnable[[:space:]]*$/ { inside = 1; n++; printf "echo %c--- %s, block %d (line %d)%c >&2\n", 39, page, n, NR, 39; next }
    inside && /^```/ { inside = 0; next }
    inside { print }
  ' "$1"
}

total=0 failed=0
for page in "${pages[@]}"; do
  script=$(blocks "$page")
  [ -n "$script" ] || continue
  count=$(grep -c '^```sh runnable[[:space:]]*$' "$page")
  total=$((total + count))
  dir="$work/run-$(basename "$page" .md)"
  mkdir -p "$dir/site"
  printf '<h1>Hello</h1>\n' >"$dir/site/index.html"
  printf 'body { color: teal; }\n' >"$dir/site/app.css"
  script=${script//127.0.0.1:8080/127.0.0.1:$port}
  if ! (cd "$dir" && HOME="$dir" XDG_CONFIG_HOME="$dir/.config" PATH="$build:$PATH" TOKEN="$token" \
        QUORVEL_TOKEN="$token" QUORVEL_URL="http://127.0.0.1:$port" \
        bash -euo pipefail -c "$script" </dev/null >"$dir.out" 2>&1); then
    echo "FAIL $page:" >&2
    tail -n 40 "$dir.out" >&2
    failed=$((failed + 1))
  fi
done
if [ "$total" -eq 0 ]; then
  echo "no block is fenced as \`\`\`sh runnable" >&2
  exit 1
fi
echo "$total runnable blocks, $failed pages failed"
[ "$failed" -eq 0 ]
