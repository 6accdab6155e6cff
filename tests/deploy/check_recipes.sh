#!/usr/bin/env bash
# Checks one of the operator recipes in deploy/ with the tool that reads it:
#   check_recipes.sh systemd|nginx|caddy <deploy folder>
# Exit status 77 (a skip for ctest) when the tool is not installed (for
# systemd, the settings file and the unit's start check are checked all the
# same; only systemd-analyze verify is left out). The
# recipes' placeholders are swapped for test values first: an existing
# executable, a certificate made here, upstreams on a loopback port where
# nothing listens.
set -euo pipefail

what=$1
deploy=$(cd "$2" && pwd)

skip() {
  echo "skipped: $1 is not installed"
  exit 77
}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-recipes-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Upstream addresses in the recipes are 10.0.0.x:8080; the tools must not
# reach out to them.
loopback_upstreams() { sed -e 's/10\.0\.0\.[0-9]*:8080/127.0.0.1:9/g' "$@"; }

make_certificate() {
  command -v openssl >/dev/null || skip openssl
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=example.org \
    -addext "subjectAltName=DNS:example.org,DNS:*.example.org" \
    -keyout "$work/privkey.pem" -out "$work/fullchain.pem" 2>/dev/null
}

case "$what" in
  systemd)
    env_file=$deploy/quorvel.env
    # Every setting, commented-out ones too, is KEY='value': the one form
    # that systemd's EnvironmentFile= and a shell both read verbatim.
    if grep -vnE "^(#.*|)$" "$env_file" | grep -vE "^[0-9]+:[A-Z_][A-Z0-9_]*='[^']*'$"; then
      echo "quorvel.env: lines above are not KEY='value'"; exit 1
    fi
    if grep -nE "^#[A-Z_][A-Z0-9_]*=" "$env_file" | grep -vE "^[0-9]+:#[A-Z_][A-Z0-9_]*='[^']*'$"; then
      echo "quorvel.env: commented-out settings above are not KEY='value'"; exit 1
    fi
    # The file as given, and with its commented-out settings switched on.
    sed -E "s/^#([A-Z_][A-Z0-9_]*=)/\1/" "$env_file" >"$work/all.env"
    for f in "$env_file" "$work/all.env"; do
      # Sourced by a shell (set -a exports what it assigns), each value is
      # the text between its quotes: DATABASE_URL's query with its `&` too.
      for sh in sh bash; do
        sed -nE "s/^([A-Z_][A-Z0-9_]*)='(.*)'$/\1=\2/p" "$f" | while IFS= read -r want; do
          key=${want%%=*}
          got=$(env -i "$sh" -c 'set -a; . "$1"; eval "printf %s \"\${$2-(unset)}\""' "$sh" "$f" "$key" 2>&1)
          if [ "$key=$got" != "$want" ]; then
            echo "quorvel.env read by $sh: $key is '$got', written '${want#*=}'"; exit 1
          fi
        done
      done
    done
    grep -q "^DATABASE_URL='[^']*&" "$env_file" || { echo "quorvel.env: no DATABASE_URL with a query of several settings"; exit 1; }

    # The unit refuses to start without DATABASE_URL: run its start checks
    # as systemd would (after "$$" became "$") in the environment it gives.
    guard=$(sed -n 's/^ExecStartPre=//p' "$deploy/quorvel@.service")
    [ -n "$guard" ] || { echo "quorvel@.service: no ExecStartPre that checks DATABASE_URL"; exit 1; }
    eval "guard_args=(${guard//\$\$/\$})"
    for case_ in "missing|" "empty|DATABASE_URL=" "set|DATABASE_URL=postgres://quorvel@db.example.internal/quorvel"; do
      name=${case_%%|*}
      setting=${case_#*|}
      rc=0
      out=$(env -i ${setting:+"$setting"} "${guard_args[@]}" 2>&1) || rc=$?
      if [ "$name" = set ] && [ "$rc" -ne 0 ]; then
        echo "quorvel@.service: ExecStartPre fails with DATABASE_URL set: $out"; exit 1
      fi
      if [ "$name" != set ] && { [ "$rc" -eq 0 ] || ! grep -q DATABASE_URL <<<"$out"; }; then
        echo "quorvel@.service: ExecStartPre lets DATABASE_URL $name pass (exit $rc, said '$out')"; exit 1
      fi
    done

    if ! command -v systemd-analyze >/dev/null; then
      echo "ok: systemd (quorvel.env and the start check; skipped verify: systemd-analyze is not installed)"
      exit 0
    fi
    # The unit is a template: verify an instance of it. verify exits 0 on
    # unknown keys and bad values, so any message counts as a failure.
    sed -e 's|^ExecStart=/usr/local/bin/quorvel$|ExecStart=/bin/true|' "$deploy/quorvel@.service" \
      >"$work/quorvel@8080.service"
    grep -q '^ExecStart=/bin/true$' "$work/quorvel@8080.service" || { echo "no ExecStart to replace"; exit 1; }
    out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$work/quorvel@8080.service" 2>&1) || {
      echo "$out"; exit 1; }
    if [ -n "$out" ]; then echo "$out"; exit 1; fi
    ;;
  nginx)
    command -v nginx >/dev/null || skip nginx
    make_certificate
    loopback_upstreams -e "s|/etc/quorvel/tls/|$work/|g" "$deploy/nginx.conf" >"$work/quorvel.conf"
    cat >"$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $work/client_body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    include $work/quorvel.conf;
}
CONF
    nginx -t -q -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
    ;;
  caddy)
    command -v caddy >/dev/null || skip caddy
    make_certificate
    loopback_upstreams -e "s|/etc/quorvel/tls/|$work/|g" "$deploy/Caddyfile" >"$work/Caddyfile"
    # Caddy keeps its state under the home and XDG folders: keep them here.
    HOME=$work XDG_DATA_HOME=$work XDG_CONFIG_HOME=$work \
      caddy validate --config "$work/Caddyfile" --adapter caddyfile >"$work/validate.log" 2>&1 || {
      cat "$work/validate.log"; exit 1; }
    # A Caddyfile that is not in caddy's own layout only draws a warning.
    caddy fmt "$deploy/Caddyfile" | diff -u "$deploy/Caddyfile" - || { echo "Caddyfile: run caddy fmt"; exit 1; }
    ;;
  *)
    echo "usage: $0 systemd|nginx|caddy <deploy folder>" >&2
    exit 2
    ;;
esac
echo "ok: $what"
