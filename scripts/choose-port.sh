#!/usr/bin/env bash
# Prints the port that `make run` listens on: PREFERRED when it is free and
# this process may bind it, else FALLBACK, with a line on standard error
# saying why and what that means for artifact links (they carry no port, so
# a browser opens them only on the scheme's standard port).
#
#   scripts/choose-port.sh 80 8080
#
# The test is a connection to the port on loopback (a listener on one
# address alone would not stop a wildcard bind that shares the address), then
# a bind of the same wildcard address the service binds (IPv6 taking IPv4
# too, else IPv4), released at once; perl-base is part of every Debian system.
set -euo pipefail
preferred=${1:?usage: choose-port.sh PREFERRED FALLBACK}
fallback=${2:?usage: choose-port.sh PREFERRED FALLBACK}

if (exec 3<>"/dev/tcp/127.0.0.1/$preferred") 2>/dev/null; then
  why="in use"
elif why=$(perl -MSocket=:all -e '
  my $port = shift;
  my $s;
  my $ok = socket($s, AF_INET6, SOCK_STREAM, 0)
    && setsockopt($s, IPPROTO_IPV6, IPV6_V6ONLY, 0)
    && setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1)
    && bind($s, pack_sockaddr_in6($port, IN6ADDR_ANY));
  if (!$ok && !$!{EACCES} && !$!{EADDRINUSE}) {
    $ok = socket($s, AF_INET, SOCK_STREAM, 0)
      && setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1)
      && bind($s, pack_sockaddr_in($port, INADDR_ANY));
  }
  exit 0 if $ok;
  print $!{EADDRINUSE} ? "in use" : $!{EACCES} ? "not allowed" : "$!";
  exit 1;
' "$preferred"); then
  echo "$preferred"
  exit 0
fi

case $why in
  "in use") reason="port $preferred is in use" ;;
  "not allowed")
    reason="this user may not listen on port $preferred (ports below $(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024) need root or CAP_NET_BIND_SERVICE)" ;;
  *) reason="port $preferred cannot be bound ($why)" ;;
esac
echo "run: $reason, so the service listens on $fallback: artifact links such as http://<id>.localhost/ carry no port and will not open in a browser; reach them with curl -H 'Host: <id>.localhost' http://127.0.0.1:$fallback/" >&2
echo "$fallback"
