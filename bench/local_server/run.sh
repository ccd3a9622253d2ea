#!/usr/bin/env bash
# Requests per second and p99 latency of GET /health over keep-alive HTTP/1.1 with 64
# connections, for the local server and for nginx serving a static file of the same body, in the
# same run, both on loopback ports. Needs wrk and nginx (Debian packages "wrk", "nginx-light").
# Usage: bench/local_server/run.sh [build-dir] [seconds] [server-threads]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_PER_RUN="${2:-10}"
THREADS="${3:-4}"
CONNECTIONS=64
WRK_THREADS=4

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (apt-get install wrk nginx-light)" >&2; exit 1; }
done

cmake --build "$BUILD" --target local_server_bench_server >/dev/null
SERVER="$BUILD/bin/local_server_bench_server"

WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The local server, on a free port.
"$SERVER" "$THREADS" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
LOCAL_PORT="$(head -n1 "$WORK/port")"

# nginx with the same body, on a free port (bound by nginx itself; we pick one the kernel just freed).
NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$WORK/www" "$WORK/logs" "$WORK/tmp"
chmod 755 "$WORK" "$WORK/www"  # nginx's workers may run as another user
printf '%s' '{"status":"ok","service":"vellumo-local"}' > "$WORK/www/health"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
worker_processes $THREADS;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /health {
      root $WORK/www;
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header access-control-allow-methods "GET";
    }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/health" && break; sleep 0.05; done

run_wrk() {
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$1"
}

summarise() {  # name, wrk output file
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$2")"
  p99="$(awk '$1 == "99%" {print $2}' "$2")"
  printf '%-14s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
  echo "$rps"> "$WORK/$1.rps"
}

curl -s "http://127.0.0.1:$LOCAL_PORT/health" | grep -q vellumo-local
curl -s "http://127.0.0.1:$NGINX_PORT/health" | grep -q vellumo-local

run_wrk "http://127.0.0.1:$LOCAL_PORT/health" > "$WORK/local.txt"
run_wrk "http://127.0.0.1:$NGINX_PORT/health" > "$WORK/nginx.txt"

echo "GET /health, HTTP/1.1 keep-alive, $CONNECTIONS connections, ${SECONDS_PER_RUN}s each, $THREADS server threads/workers"
summarise local-server "$WORK/local.txt"
summarise nginx "$WORK/nginx.txt"
awk -v a="$(cat "$WORK/local-server.rps")" -v b="$(cat "$WORK/nginx.rps")" \
  'BEGIN { printf "ratio (local server / nginx): %.2f\n", a / b }'
