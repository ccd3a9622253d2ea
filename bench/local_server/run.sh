#!/usr/bin/env bash
# Requests per second, p50 and p99 latency of GET /health over keep-alive HTTP/1.1 with 64
# connections, for the local server and for nginx answering the same body with the same fields,
# with the same number of threads / worker processes, alternated twice in one run, both on
# loopback ports. Needs wrk and nginx (Debian packages "wrk", "nginx-light").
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
mkdir -p "$WORK/logs" "$WORK/tmp"
chmod 755 "$WORK"  # nginx's workers may run as another user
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
  server_tokens off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /health {
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header access-control-allow-methods "GET";
      return 200 '{"status":"ok","service":"vellumo-local"}';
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

# Milliseconds from a wrk latency figure ("850.00us", "1.20ms", "2.00s").
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

summarise() {  # name, wrk output file
  local rps p50 p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$2")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' "$2")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$2")")"
  printf '%-16s %12s req/s   p50 %8s ms   p99 %8s ms\n' "$1" "$rps" "$p50" "$p99"
  echo "$rps $p50 $p99" >> "$WORK/$(echo "$1" | cut -d' ' -f1).figures"
}

curl -s "http://127.0.0.1:$LOCAL_PORT/health" | grep -q vellumo-local
curl -s "http://127.0.0.1:$NGINX_PORT/health" | grep -q vellumo-local

echo "GET /health, HTTP/1.1 keep-alive, $CONNECTIONS connections, ${SECONDS_PER_RUN}s per run, $THREADS server threads / nginx workers"
echo "answer bytes: local server $(curl -si "http://127.0.0.1:$LOCAL_PORT/health" | wc -c), nginx $(curl -si "http://127.0.0.1:$NGINX_PORT/health" | wc -c)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in 1 2; do
  run_wrk "http://127.0.0.1:$LOCAL_PORT/health" > "$WORK/local.txt"
  summarise "local-server run$round" "$WORK/local.txt"
  run_wrk "http://127.0.0.1:$NGINX_PORT/health" > "$WORK/nginx.txt"
  summarise "nginx run$round" "$WORK/nginx.txt"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk 'FNR == NR { lr += $1; lp50 += $2; lp99 += $3; ln++; next } { nr += $1; np50 += $2; np99 += $3; nn++ }
  END {
    printf "mean local server: %.0f req/s, p50 %.3f ms, p99 %.3f ms\n", lr / ln, lp50 / ln, lp99 / ln
    printf "mean nginx:        %.0f req/s, p50 %.3f ms, p99 %.3f ms\n", nr / nn, np50 / nn, np99 / nn
    printf "ratio (local server / nginx): %.2f; p99 local %s nginx\n", (lr / ln) / (nr / nn), (lp99 <= np99 ? "<=" : ">")
  }' "$WORK/local-server.figures" "$WORK/nginx.figures"
