#!/usr/bin/env bash
# Checks one of the operator recipes in deploy/ with the tool that reads it:
#   check_recipes.sh systemd|nginx|caddy <deploy folder>
# Exit status 77 (a skip for ctest) when the tool is not installed. The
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
    command -v systemd-analyze >/dev/null || skip systemd-analyze
    # The unit is a template: verify an instance of it. verify exits 0 on
    # unknown keys and bad values, so any message counts as a failure.
    sed -e 's|^ExecStart=/usr/local/bin/quorvel$|ExecStart=/bin/true|' "$deploy/quorvel@.service" \
      >"$work/quorvel@8080.service"
    grep -q '^ExecStart=/bin/true$' "$work/quorvel@8080.service" || { echo "no ExecStart to replace"; exit 1; }
    out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$work/quorvel@8080.service" 2>&1) || {
      echo "$out"; exit 1; }
    if [ -n "$out" ]; then echo "$out"; exit 1; fi
    # The environment file: plain KEY=value lines and comments only.
    if grep -vnE '^(#.*|[A-Z_][A-Z0-9_]*=[^ ].*|)$' "$deploy/quorvel.env"; then
      echo "quorvel.env: lines above are not KEY=value"; exit 1
    fi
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
