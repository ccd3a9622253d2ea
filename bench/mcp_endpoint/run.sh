#!/usr/bin/env bash
# Requests per second, p50 and p99 latency of POST tools/call to /mcp over keep-alive HTTP/1.1 with
# 16 connections (the turn stubbed in process: accepted at once, the reply on the first re-read of
# the thread), beside a minimal JSON-RPC server on Python's ThreadingHTTPServer answering alike.
# Needs wrk. Usage: bench/mcp_endpoint/run.sh [build-dir] [seconds] [server-threads]
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_PER_RUN="${2:-10}"
THREADS="${3:-4}"
CONNECTIONS=16
WRK_THREADS=4

command -v wrk >/dev/null || { echo "run.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
cmake --build "$BUILD" --target mcp_endpoint_bench_server >/dev/null
SERVER="$BUILD/bin/mcp_endpoint_bench_server"

WORK="$(mktemp -d)"
SERVER_PID=""
PYTHON_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$PYTHON_PID" ] && kill "$PYTHON_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" "$THREADS" > "$WORK/port" &
SERVER_PID=$!
python3 "$HERE/jsonrpc_baseline.py" > "$WORK/python-port" &
PYTHON_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && [ -s "$WORK/python-port" ] && break; sleep 0.05; done
LOCAL_URL="http://127.0.0.1:$(head -n1 "$WORK/port")/mcp"
PYTHON_URL="http://127.0.0.1:$(head -n1 "$WORK/python-port")/mcp"

BODY='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"a cube"}}}'
for url in "$LOCAL_URL" "$PYTHON_URL"; do
  curl -s -H 'content-type: application/json' -H 'authorization: Bearer bench-token' --data "$BODY" "$url" \
    | grep -q '"text":"done"' || { echo "run.sh: $url does not answer the call" >&2; exit 1; }
done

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
  printf '%-14s %12s req/s   p50 %8s ms   p99 %8s ms\n' "$1" "$rps" "$p50" "$p99"
  echo "$rps $p50 $p99" >> "$WORK/$(echo "$1" | cut -d' ' -f1).figures"
}
run_wrk() { wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$HERE/post_tools_call.lua" "$1"; }

echo "POST tools/call /mcp, HTTP/1.1 keep-alive, $CONNECTIONS connections, ${SECONDS_PER_RUN}s per run, $THREADS server threads"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in 1 2; do
  run_wrk "$LOCAL_URL" > "$WORK/local.txt"
  summarise "mcp run$round" "$WORK/local.txt"
  run_wrk "$PYTHON_URL" > "$WORK/python.txt"
  summarise "python run$round" "$WORK/python.txt"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk 'FNR == NR { lr += $1; lp50 += $2; lp99 += $3; ln++; next } { nr += $1; np50 += $2; np99 += $3; nn++ }
  END {
    printf "mean /mcp:   %.0f req/s, p50 %.3f ms, p99 %.3f ms\n", lr / ln, lp50 / ln, lp99 / ln
    printf "mean python: %.0f req/s, p50 %.3f ms, p99 %.3f ms\n", nr / nn, np50 / nn, np99 / nn
    printf "ratio (/mcp / python): %.2f (goal >= 5); p99 /mcp %.3f ms (goal < 2)\n", (lr / ln) / (nr / nn), lp99 / ln
  }' "$WORK/mcp.figures" "$WORK/python.figures"
