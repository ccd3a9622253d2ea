#!/usr/bin/env bash
# The model relay against nginx as a reverse proxy to the same upstream, with nginx as the
# services API (canned answers) and a pass-through bearer. The relay logs as the program does
# (level debug, standard output and the rotating file). The proxy keeps its upstream connections
# alive and does not buffer (`proxy_buffering off`), as the relay streams:
#  1. wrk, 16 keep-alive connections, 8 KiB POSTs of "/v1/responses" answered with a short event
#     stream: req/s and p50/p99 through nginx and through the relay, alternated three times,
#     medians, and their ratio; the direct figures for reference; also the CPU time each spent
#     per request (user and system, the proxy's workers summed), which a loaded host disturbs less
#     than the rates;
#  2. a 1 GiB event stream (1 KiB frames) fetched by curl through nginx and through the relay,
#     alternated three times: median MB/s and their ratio;
#  3. the relay's resident memory while a client reads that stream at a limited rate (growth);
#  4. the request summary's pass alone: the relay's scanner against nlohmann's SAX parser
#     feeding the same reader (model_relay_summary_bench), alternated, medians.
# With MODEL_RELAY_BENCH_BEFORE naming another build of model_relay_bench_server (an earlier
# commit's), step 1 also runs that one in every round, alternated with the two others, and prints
# its medians and its ratio, so that a change is measured against what it replaces in one run.
# Needs wrk, nginx and curl (Debian packages "wrk", "nginx-light", "curl").
# Usage: bench/model_relay/run.sh [build-dir] [seconds] [server-threads] [limit-rate] [stream-MiB]
# (the work folder, holding the stream file, is made under BENCH_WORK_PARENT, default $TMPDIR)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_PER_RUN="${2:-10}"
THREADS="${3:-4}"
LIMIT_RATE="${4:-20M}"
STREAM_MIB="${5:-1024}"
CONNECTIONS=16
WRK_THREADS=4

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (apt-get install wrk nginx-light curl)" >&2; exit 1; }
done

cmake --build "$BUILD" --target model_relay_bench_server model_relay_summary_bench >/dev/null
SERVER="$BUILD/bin/model_relay_bench_server"
[ -x "$SERVER" ] || SERVER="$BUILD/bench/model_relay/model_relay_bench_server"

WORK="$(mktemp -d -p "${BENCH_WORK_PARENT:-${TMPDIR:-/tmp}}")"
RELAY_PID=""
BEFORE_PID=""
BEFORE="${MODEL_RELAY_BENCH_BEFORE:-}"
NGINX_PID=""
PROXY_PID=""
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true
  [ -n "$BEFORE_PID" ] && kill "$BEFORE_PID" 2>/dev/null || true
  [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The canned answers: a short event stream, and a 1 GiB one of 1 KiB frames.
SMALL_SSE='event: response.created\ndata: {"type":"response.created"}\n\nevent: response.completed\ndata: {"type":"response.completed"}\n\n'
python3 - "$WORK/big.sse" "$STREAM_MIB" <<'PY'
import sys
frame = b'event: response.output_text.delta\ndata: {"type":"response.output_text.delta","delta":"'
frame += b'x' * (1024 - len(frame) - len(b'"}\n\n')) + b'"}\n\n'
assert len(frame) == 1024
block = frame * 1024
with open(sys.argv[1], 'wb') as out:
    for _ in range(int(sys.argv[2])):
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

# The reverse proxy: its own nginx, as many workers as the relay has threads.
PROXY_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$WORK/proxy/logs" "$WORK/proxy/tmp"
cat > "$WORK/proxy.conf" <<CONF
daemon off;
worker_processes $THREADS;
pid $WORK/proxy/nginx.pid;
error_log $WORK/proxy/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/proxy/tmp;
  proxy_temp_path $WORK/proxy/tmp;
  fastcgi_temp_path $WORK/proxy/tmp;
  uwsgi_temp_path $WORK/proxy/tmp;
  scgi_temp_path $WORK/proxy/tmp;
  client_body_buffer_size 64k;
  keepalive_requests 1000000;
  upstream services { server 127.0.0.1:$NGINX_PORT; keepalive 64; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$PROXY_PORT;
    location / {
      proxy_pass http://services;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
nginx -c "$WORK/proxy.conf" -p "$WORK/proxy" &
PROXY_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null -X POST "http://127.0.0.1:$PROXY_PORT/v1/responses" && break; sleep 0.05; done

start_relay() {  # base URL
  [ -n "$RELAY_PID" ] && { kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true; }
  rm -f "$WORK/port"
  MODEL_RELAY_BENCH_LOG_FILE="$WORK/relay.log" "$SERVER" "$1" "$THREADS" > "$WORK/port" 2>/dev/null &
  RELAY_PID=$!
  for _ in $(seq 100); do grep -qE '^[0-9]+$' "$WORK/port" 2>/dev/null && break; sleep 0.05; done
  RELAY_PORT="$(grep -E '^[0-9]+$' "$WORK/port" | head -n1)"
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
if [ -n "$BEFORE" ]; then
  MODEL_RELAY_BENCH_LOG_FILE="$WORK/before.log" "$BEFORE" "http://127.0.0.1:$NGINX_PORT" "$THREADS" > "$WORK/before.port" 2>/dev/null &
  BEFORE_PID=$!
  for _ in $(seq 100); do grep -qE '^[0-9]+$' "$WORK/before.port" 2>/dev/null && break; sleep 0.05; done
  BEFORE_PORT="$(grep -E '^[0-9]+$' "$WORK/before.port" | head -n1)"
fi
curl -s -X POST -H 'x-api-key: sk-bench' -d '{}' "http://127.0.0.1:$RELAY_PORT/v1/responses" | grep -q response.completed

echo "1. POST /v1/responses, 8 KiB bodies, $CONNECTIONS connections, ${SECONDS_PER_RUN}s each, $THREADS relay threads / nginx workers"
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# CPU ticks (user + system) of the given processes.
cpu_ticks() { local total=0 pid; for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done; echo "$total"; }
TICKS_PER_SECOND="$(getconf CLK_TCK)"
run_wrk() {  # name port round [pids whose CPU is counted]
  local pids="${4:-}" before=0 after=0
  [ -n "$pids" ] && before="$(cpu_ticks $pids)"
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" \
    "http://127.0.0.1:$2/v1/responses" > "$WORK/$1.$3.txt"
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$WORK/$1.$3.txt")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' "$WORK/$1.$3.txt")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$WORK/$1.$3.txt")")"
  errors="$(awk '/Non-2xx|Socket errors/ {print}' "$WORK/$1.$3.txt" | tr '\n' ' ')"
  local cpu="-"
  if [ -n "$pids" ]; then
    after="$(cpu_ticks $pids)"
    cpu="$(awk -v t=$((after - before)) -v hz="$TICKS_PER_SECOND" -v n="$(awk '/requests in/ {print $1}' "$WORK/$1.$3.txt")" \
      'BEGIN {printf "%.1f", t * 1e6 / hz / n}')"
    echo "$cpu" >> "$WORK/$1.cpu"
  fi
  printf '   %-7s round %d %10s req/s   p50 %8s ms   p99 %8s ms   cpu %6s us/req %s\n' "$1" "$3" "$rps" "$p50" "$p99" "$cpu" "$errors"
  echo "$rps $p50 $p99" >> "$WORK/$1.figures"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
run_wrk direct "$NGINX_PORT" 0
for round in 1 2 3; do
  run_wrk nginx "$PROXY_PORT" "$round" "$PROXY_PID $(pgrep -P "$PROXY_PID" | tr '\n' ' ')"
  run_wrk relay "$RELAY_PORT" "$round" "$RELAY_PID"
  if [ -n "$BEFORE" ]; then run_wrk before "$BEFORE_PORT" "$round" "$BEFORE_PID"; fi
done
for name in nginx relay; do
  for column in 1 2 3; do awk -v c="$column" '{print $c}' "$WORK/$name.figures" | median > "$WORK/$name.m$column"; done
done
awk -v nr="$(cat "$WORK/nginx.m1")" -v n50="$(cat "$WORK/nginx.m2")" -v n99="$(cat "$WORK/nginx.m3")" \
    -v rr="$(cat "$WORK/relay.m1")" -v r50="$(cat "$WORK/relay.m2")" -v r99="$(cat "$WORK/relay.m3")" 'BEGIN {
  printf "   medians: nginx %.0f req/s p50 %.3f p99 %.3f ms; relay %.0f req/s p50 %.3f p99 %.3f ms\n", nr, n50, n99, rr, r50, r99
  printf "   ratio relay/nginx: %.2fx req/s (goal >= 1.0: %s); p99 %.2fx\n", rr / nr, (rr / nr >= 1 ? "met" : "not met"), r99 / n99 }'
awk -v n="$(median < "$WORK/nginx.cpu")" -v r="$(median < "$WORK/relay.cpu")" 'BEGIN {
  printf "   CPU per request (medians): nginx %.1f us, relay %.1f us; ratio nginx/relay %.2fx\n", n, r, n / r }'
if [ -n "$BEFORE" ]; then
  for column in 1 2 3; do awk -v c="$column" '{print $c}' "$WORK/before.figures" | median > "$WORK/before.m$column"; done
  awk -v nr="$(cat "$WORK/nginx.m1")" -v br="$(cat "$WORK/before.m1")" -v b50="$(cat "$WORK/before.m2")" \
      -v b99="$(cat "$WORK/before.m3")" -v rr="$(cat "$WORK/relay.m1")" -v bc="$(median < "$WORK/before.cpu")" 'BEGIN {
    printf "   before: %.0f req/s p50 %.3f p99 %.3f ms, cpu %.1f us/req; ratio before/nginx %.2fx; relay/before %.2fx\n",
      br, b50, b99, bc, br / nr, rr / br }'
  kill "$BEFORE_PID" 2>/dev/null || true
  BEFORE_PID=""
fi

echo "2. ${STREAM_MIB} MiB event stream (1 KiB frames) by curl, alternated three times"
start_relay "http://127.0.0.1:$NGINX_PORT/big"
for round in 1 2 3; do
  curl -s -o /dev/null -X POST -w '%{speed_download}\n' "http://127.0.0.1:$PROXY_PORT/big/v1/responses" >> "$WORK/nginx.stream"
  curl -s -o /dev/null -X POST -H 'x-api-key: sk-bench' -d '{}' -w '%{speed_download}\n' \
    "http://127.0.0.1:$RELAY_PORT/v1/responses" >> "$WORK/relay.stream"
done
awk -v n="$(median < "$WORK/nginx.stream")" -v r="$(median < "$WORK/relay.stream")" 'BEGIN {
  printf "   median: nginx %.0f MB/s; relay %.0f MB/s; ratio relay/nginx %.2fx\n", n / 1e6, r / 1e6, r / n }'

echo "3. resident memory of the relay while curl reads the ${STREAM_MIB} MiB stream at $LIMIT_RATE/s for ${SECONDS_PER_RUN}s"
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

echo "4. the request summary's pass over a body, scanner against nlohmann's SAX parser"
SUMMARY_BENCH="$BUILD/bin/model_relay_summary_bench"
[ -x "$SUMMARY_BENCH" ] || SUMMARY_BENCH="$BUILD/bench/model_relay/model_relay_summary_bench"
"$SUMMARY_BENCH" | sed 's/^/   /'
