#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for dpkg-query and apt-get: it
# installs only what is missing, waits for another apt process's locks
# instead of failing at once, and still fails at once on any other error.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# Every package counts as installed except STUB_MISSING.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
pkg=${!#}
[ "$pkg" = "${STUB_MISSING:-}" ] && { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
printf 'install ok installed'
EOF
# Logs each call. "update" fails with apt's lock message for the first
# STUB_LOCKED_UPDATES calls, or always with STUB_UPDATE_ERROR when set.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$STUB_LOG"
for a in "$@"; do
  [ "$a" = update ] || continue
  if [ -n "${STUB_UPDATE_ERROR:-}" ]; then echo "$STUB_UPDATE_ERROR" >&2; exit 100; fi
  n=$(grep -cE '(^| )update( |$)' "$STUB_LOG")
  if [ "$n" -le "${STUB_LOCKED_UPDATES:-0}" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    exit 100
  fi
done
exit 0
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

failures=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

# name | missing package | locked updates | update error | want exit | want update calls | want install calls
cases=(
  "all installed||0||0|0|0"
  "one missing, no other apt running|libcli11-dev|0||0|1|1"
  "lists locked twice by another apt|libcli11-dev|2||0|3|1"
  "update fails for another reason|libcli11-dev|0|E: Failed to fetch http://deb.example/dists/InRelease|1|1|0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name missing locked error want_rc want_updates want_installs <<<"$c"
  log="$work/$RANDOM.log"
  : >"$log"
  rc=0
  PATH="$work/bin:$PATH" STUB_LOG=$log STUB_MISSING=$missing STUB_LOCKED_UPDATES=$locked STUB_UPDATE_ERROR=$error \
    "$root/scripts/install-deps.sh" --runtime >"$work/out" 2>&1 || rc=$?
  updates=$(grep -cE '(^| )update( |$)' "$log" || true)
  installs=$(grep -cE '(^| )install ' "$log" || true)
  if [ $((rc != 0)) -ne "$want_rc" ]; then
    fail "$name" "exit $rc: $(cat "$work/out")"
  elif [ "$updates" -ne "$want_updates" ] || [ "$installs" -ne "$want_installs" ]; then
    fail "$name" "apt-get update ran $updates times (want $want_updates), install $installs (want $want_installs)"
  elif grep -v -- '-o DPkg::Lock::Timeout=[1-9]' "$log"; then
    fail "$name" "the apt-get calls above do not wait for the dpkg lock"
  elif [ "$installs" -gt 0 ] && ! grep -qE "(^| )install .* $missing\$" "$log"; then
    fail "$name" "install did not ask for $missing: $(cat "$log")"
  elif [ -n "$error" ] && ! grep -qF "$error" "$work/out"; then
    fail "$name" "apt's own message was not shown: $(cat "$work/out")"
  else
    echo "ok   $name"
  fi
done
[ "$failures" -eq 0 ]
