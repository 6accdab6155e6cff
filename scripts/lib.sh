# Shell helpers shared by the test, walkthrough and benchmark scripts.
# Source it; it defines functions only.

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p
  for p in $(shuf -i 20000-40000 -n 200); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# Waits up to 30 s for a 2xx answer from URL sent with the Host header HOST.
wait_http() {  # url host
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null -H "Host: $2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# A work folder under PARENT (default /tmp) in $work that the database's and
# nginx's users can enter; on exit the service ($svc_pid), nginx ($nginx_pid)
# and the cluster in $work/pg are stopped and the folder removed.
make_workdir() {  # prefix [parent]
  work=$(mktemp -d "${2:-/tmp}/$1-XXXXXX")
  chmod 755 "$work"
  svc_pid=""
  nginx_pid=""
  trap cleanup_workdir EXIT
}

cleanup_workdir() {
  if [ -n "$svc_pid" ]; then kill -TERM "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true; fi
  scripts/pg.sh stop "$work/pg" || true
  rm -rf "$work"
}

# Servers under measurement run in a session of their own (setsid), as a
# daemon does and as every PostgreSQL process does: with the kernel's
# autogroup scheduling, CPU time is shared between sessions first, so a server
# left in the script's session would share one share with its load generator.

# Starts nginx in $work/nginx with WORKERS worker processes of CONNECTIONS
# connections each, in a session of its own, and sets $nginx_pid. The caller's own lines of the http
# block (its server, body temp path, types) come on standard input.
start_nginx() {  # workers connections
  mkdir -p "$work/nginx"
  {
    cat <<CONF
worker_processes $1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
daemon off;
events { worker_connections $2; }
http {
  access_log off;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
CONF
    cat
    echo "}"
  } >"$work/nginx/nginx.conf"
  setsid nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
}
