#!/usr/bin/env bash
# The model relay's cost over a direct request, with nginx as the services API (canned answers)
# and a pass-through bearer:
#  1. wrk, 16 keep-alive connections, 8 KiB POSTs of "/v1/responses" answered with a short event
#     stream: p50/p99 directly to nginx and through the relay, and the added latency;
#  2. a 1 GiB event stream (1 KiB frames) fetched by curl directly and through the relay: MB/s and
#     their ratio;
#  3. the relay's resident memory while a client reads that stream at a limited rate (growth).
# Needs wrk, nginx and curl (Debian packages "wrk", "nginx-light", "curl").
# Usage: bench/model_relay/run.sh [build-dir] [seconds] [server-threads] [limit-rate]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_PER_RUN="${2:-10}"
THREADS="${3:-4}"
LIMIT_RATE="${4:-20M}"
CONNECTIONS=16
WRK_THREADS=4

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (apt-get install wrk nginx-light curl)" >&2; exit 1; }
done

cmake --build "$BUILD" --target model_relay_bench_server >/dev/null
SERVER="$BUILD/bin/model_relay_bench_server"
[ -x "$SERVER" ] || SERVER="$BUILD/bench/model_relay/model_relay_bench_server"

WORK="$(mktemp -d)"
RELAY_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The canned answers: a short event stream, and a 1 GiB one of 1 KiB frames.
SMALL_SSE='event: response.created\ndata: {"type":"response.created"}\n\nevent: response.completed\ndata: {"type":"response.completed"}\n\n'
python3 - "$WORK/big.sse" <<'PY'
import sys
frame = b'event: response.output_text.delta\ndata: {"type":"response.output_text.delta","delta":"'
frame += b'x' * (1024 - len(frame) - len(b'"}\n\n')) + b'"}\n\n'
assert len(frame) == 1024
block = frame * 1024
with open(sys.argv[1], 'wb') as out:
    for _ in range(1024):
        out.write(block)
PY

NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$WORK/logs" "$WORK/tmp"
chmod 755 "$WORK"
chmod 644 "$WORK/big.sse"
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
  client_body_buffer_size 64k;
  keepalive_requests 1000000;
  server_tokens off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /v1/responses {
      default_type text/event-stream;
      return 200 '$(printf "$SMALL_SSE")';
    }
    # The large stream: a static file, reached from the POST through an internal redirect.
    location = /big/v1/responses {
      error_page 405 =200 /big.sse;
      return 405;
    }
    location = /big.sse {
      root $WORK;
      default_type text/event-stream;
    }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null -X POST "http://127.0.0.1:$NGINX_PORT/v1/responses" && break; sleep 0.05; done

start_relay() {  # base URL
  [ -n "$RELAY_PID" ] && { kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true; }
  rm -f "$WORK/port"
  "$SERVER" "$1" "$THREADS" > "$WORK/port" &
  RELAY_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  RELAY_PORT="$(head -n1 "$WORK/port")"
}

to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

cat > "$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"model":"m","input":"' .. string.rep("a", 8192 - 23) .. '"}'
wrk.headers["content-type"] = "application/json"
wrk.headers["x-api-key"] = "sk-bench-pass-through"
LUA

start_relay "http://127.0.0.1:$NGINX_PORT"
curl -s -X POST -H 'x-api-key: sk-bench' -d '{}' "http://127.0.0.1:$RELAY_PORT/v1/responses" | grep -q response.completed

echo "1. POST /v1/responses, 8 KiB bodies, $CONNECTIONS connections, ${SECONDS_PER_RUN}s, $THREADS relay threads / nginx workers"
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" \
  "http://127.0.0.1:$NGINX_PORT/v1/responses" > "$WORK/direct.txt"
wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" \
  "http://127.0.0.1:$RELAY_PORT/v1/responses" > "$WORK/relay.txt"
for name in direct relay; do
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$WORK/$name.txt")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' "$WORK/$name.txt")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$WORK/$name.txt")")"
  errors="$(awk '/Non-2xx|Socket errors/ {print}' "$WORK/$name.txt" | tr '\n' ' ')"
  printf '   %-7s %10s req/s   p50 %8s ms   p99 %8s ms %s\n' "$name" "$rps" "$p50" "$p99" "$errors"
  echo "$p50 $p99" > "$WORK/$name.figures"
done
read -r d50 d99 < "$WORK/direct.figures"
read -r r50 r99 < "$WORK/relay.figures"
awk -v d50="$d50" -v d99="$d99" -v r50="$r50" -v r99="$r99" 'BEGIN {
  printf "   added by the relay: p50 %.3f ms, p99 %.3f ms (goal: p99 < 1 ms: %s)\n", r50 - d50, r99 - d99, (r99 - d99 < 1 ? "met" : "not met") }'

echo "2. 1 GiB event stream (1 KiB frames) by curl"
start_relay "http://127.0.0.1:$NGINX_PORT/big"
direct="$(curl -s -o /dev/null -X POST -w '%{size_download} %{speed_download}' "http://127.0.0.1:$NGINX_PORT/big/v1/responses")"
relayed="$(curl -s -o /dev/null -X POST -H 'x-api-key: sk-bench' -d '{}' -w '%{size_download} %{speed_download}' \
  "http://127.0.0.1:$RELAY_PORT/v1/responses")"
awk -v d="$direct" -v r="$relayed" 'BEGIN {
  split(d, dd, " "); split(r, rr, " ");
  printf "   direct %d bytes %.0f MB/s; relayed %d bytes %.0f MB/s; ratio relayed/direct %.2f\n",
    dd[1], dd[2] / 1e6, rr[1], rr[2] / 1e6, rr[2] / dd[2] }'

echo "3. resident memory of the relay while curl reads the 1 GiB stream at $LIMIT_RATE/s for ${SECONDS_PER_RUN}s"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$RELAY_PID/status"; }
before="$(rss)"
curl -s -o /dev/null -X POST -H 'x-api-key: sk-bench' -d '{}' --limit-rate "$LIMIT_RATE" --max-time "$SECONDS_PER_RUN" \
  "http://127.0.0.1:$RELAY_PORT/v1/responses" &
CURL_PID=$!
peak="$before"
while kill -0 "$CURL_PID" 2>/dev/null; do
  now="$(rss)"; [ "$now" -gt "$peak" ] && peak="$now"
  sleep 0.2
done
wait "$CURL_PID" 2>/dev/null || true
awk -v b="$before" -v p="$peak" 'BEGIN {
  printf "   RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB (goal < 64 MiB: %s)\n",
    b / 1024, p / 1024, (p - b) / 1024, ((p - b) / 1024 < 64 ? "met" : "not met") }'
echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
