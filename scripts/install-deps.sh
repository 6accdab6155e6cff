#!/usr/bin/env bash
# Installs the Debian packages the build, the service and the tests need.
# Only missing packages are installed; nothing is fetched from elsewhere.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl procps
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libcrypt-dev libctemplate-dev media-types
  libssl-dev libarchive-dev libcurl4-openssl-dev libcli11-dev libc-ares-dev
  postgresql postgresql-contrib dnsmasq-base
  libgtest-dev googletest
  clang libclang-rt-14-dev clang-format
  nginx libnginx-mod-http-dav-ext wrk caddy rsync systemd openssl brotli linux-perf prometheus
  nodejs npm chromium
  python3 python3-yaml
)
if [ "${1:-}" = "--runtime" ]; then
  packages=(build-essential cmake ninja-build pkg-config
            libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
            libpq-dev libcrypt-dev libctemplate-dev media-types postgresql
            libssl-dev libarchive-dev libcurl4-openssl-dev libcli11-dev python3-yaml libc-ares-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from elsewhere on a developer machine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"

# Another apt process (unattended upgrades, a second install) may hold the
# package system for a while: wait up to this long for it instead of failing.
lock_wait_seconds=600
apt_wait=(-o "DPkg::Lock::Timeout=$lock_wait_seconds")

# apt-get update waits on the package lists' lock without a timeout of its
# own (DPkg::Lock::Timeout covers the dpkg lock only): retry it while the
# failure is that lock, once a second as apt itself does.
update_lists() {
  local deadline=$((SECONDS + lock_wait_seconds)) err said=no
  err=$(mktemp)
  until $sudo_cmd apt-get "${apt_wait[@]}" update -q 2>"$err"; do
    if ! grep -q '^E: Could not get lock' "$err" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2; rm -f "$err"; return 1
    fi
    [ "$said" = yes ] || echo "install-deps: another apt process holds the package lists; waiting" >&2
    said=yes
    sleep 1
  done
  cat "$err" >&2; rm -f "$err"
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  had_main_cluster=no
  [ -d /etc/postgresql/15/main ] && had_main_cluster=yes
  update_lists
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get "${apt_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
  # Installing the server creates (and, under systemd, starts) a system
  # cluster on port 5432, where `make run` starts its private one. Drop the
  # cluster this install made; one that was there before stays.
  if [ "$had_main_cluster" = no ] && [ -d /etc/postgresql/15/main ] && command -v pg_dropcluster >/dev/null; then
    $sudo_cmd pg_dropcluster --stop 15 main
  fi
fi
