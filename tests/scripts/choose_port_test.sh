#!/usr/bin/env bash
# scripts/choose-port.sh: a free port is taken as it is; a port in use, or
# one this user may not bind, gives the fallback and a line saying why
# artifact links will not open.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check() {  # name expected-port stderr-pattern (empty: no output) command...
  local name=$1 want=$2 pattern=$3 out err
  shift 3
  err=$(mktemp)
  out=$("$@" 2>"$err") || { echo "FAIL $name: exit $?"; failures=$((failures + 1)); return; }
  if [ "$out" != "$want" ]; then
    echo "FAIL $name: printed '$out', want '$want'"; failures=$((failures + 1))
  elif [ -z "$pattern" ] && [ -s "$err" ]; then
    echo "FAIL $name: unexpected message: $(cat "$err")"; failures=$((failures + 1))
  elif [ -n "$pattern" ] && ! grep -qE "$pattern" "$err"; then
    echo "FAIL $name: message '$(cat "$err")' does not match '$pattern'"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  rm -f "$err"
}

# Ports below the range the kernel hands to outgoing connections, which a
# busy machine may be using at any moment.
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
quiet_port() {
  local p
  for p in $(shuf -i 10000-$((low - 1)) -n 200); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# Other programs on the machine (tests running beside this one) may take
# the chosen port between the pick and the check: that counts only when the
# port was in use by then, so a fresh port is tried a few times.
free_port_taken() {
  local free out err
  for _ in 1 2 3 4 5; do
    free=$(quiet_port)
    err=$(mktemp)
    out=$("$root/scripts/choose-port.sh" "$free" 8080 2>"$err") || true
    if [ "$out" = "$free" ] && [ ! -s "$err" ]; then rm -f "$err"; return 0; fi
    if ! grep -q "^run: port $free is in use" "$err"; then cat "$err"; rm -f "$err"; echo "printed '$out'"; return 1; fi
    rm -f "$err"
  done
  echo "five free ports in a row were said to be in use"
  return 1
}
if why=$(free_port_taken); then
  echo "ok   free port"
else
  echo "FAIL free port: $why"; failures=$((failures + 1))
fi

# A listener on the IPv4 wildcard alone still makes the port one in use.
busy=$(quiet_port)
perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(LocalAddr => "0.0.0.0", LocalPort => shift, Listen => 1, ReuseAddr => 1) or die "$!\n"; sleep 30' "$busy" &
listener=$!
trap 'kill $listener 2>/dev/null || true' EXIT
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$busy") 2>/dev/null && break; sleep 0.1; done
check "port in use" 8080 "^run: port $busy is in use, so the service listens on 8080: artifact links .* will not open in a browser" \
  "$root/scripts/choose-port.sh" "$busy" 8080

# The highest privileged port, bound by an ordinary user (only root can switch to one).
start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)
if [ "$(id -u)" -eq 0 ] && [ "$start" -gt 1 ] && command -v runuser >/dev/null; then
  check "privileged port" 8080 "^run: this user may not listen on port $((start - 1)) .* will not open in a browser" \
    runuser -u nobody -- "$root/scripts/choose-port.sh" "$((start - 1))" 8080
else
  echo "skip privileged port: needs root and privileged ports"
fi
[ "$failures" -eq 0 ]
