#!/usr/bin/env bash
# Upload then download of 1 GiB of 256 KiB fragments over loopback TLS: the gRPC
# storage client against the fake remote (in a child process of the bench), and curl
# --http2 --parallel (64 at once) against a local nginx serving the same 4,096
# fragments and taking uploads at a `return 204` location, alternated in one
# run. Needs nginx and curl (Debian packages "nginx-light", "curl").
# Usage: [BENCH=binary] [COMPARE=binary] bench/kestrine_remote/run.sh [build-dir] [rounds]
# COMPARE=<binary> runs it and BENCH one round each in turn, ROUNDS times, against
# the same nginx (an older build against the new one, alternated in one run).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-3}"

for tool in nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (apt-get install nginx-light curl)" >&2; exit 1; }
done

# BENCH=<binary> runs that binary instead (e.g. an older build, to compare).
if [ -z "${BENCH:-}" ]; then
  cmake --build "$BUILD" --target kestrine_remote_bench -j 4 >/dev/null
  BENCH="$(find "$BUILD" -name kestrine_remote_bench -type f -perm -u+x | head -n1)"
fi

WORK="$(mktemp -d)"
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && tail -5 "$WORK/error.log" >&2
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BENCH" --write-tls "$WORK"
mkdir -p "$WORK/www" "$WORK/tmp"
head -c 262144 /dev/urandom > "$WORK/www/blob"
# nginx workers may run as another user: they read the fragment and the temp folder.
chmod 755 "$WORK" "$WORK/www" "$WORK/tmp"
chmod 644 "$WORK/www/blob"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"

cat > "$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$PORT ssl http2;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    ssl_protocols TLSv1.3;
    client_max_body_size 1m;
    # The whole body arrives before the answer, so that a stream is never
    # reset under a client still sending.
    http2_body_preread_size 512k;
    client_body_buffer_size 512k;
    root $WORK/www;
    location /files/ { try_files /blob =404; }
    # Uploads are answered 204 once their body is read (the mirror reads it
    # first; a bare return 204 resets the stream under curl mid-body).
    location /up/ { mirror /mirror; error_page 405 =204 /ok; }
    location = /mirror { internal; return 204; }
    location = /ok { internal; return 204; }
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s --cacert "$WORK/ca.pem" "https://localhost:$PORT/files/0" -o /dev/null && break; sleep 0.05; done

: > "$WORK/download.conf"
: > "$WORK/upload.conf"
for i in $(seq 0 4095); do
  printf 'url = "https://localhost:%s/files/%s"\noutput = "/dev/null"\n' "$PORT" "$i" >> "$WORK/download.conf"
  printf 'url = "https://localhost:%s/up/%s"\nupload-file = "%s/www/blob"\noutput = "/dev/null"\n' \
    "$PORT" "$i" "$WORK" >> "$WORK/upload.conf"
done

if [ -z "${COMPARE:-}" ]; then
  "$BENCH" "$ROUNDS" "https://localhost:$PORT" "$WORK"
  exit 0
fi
# COMPARE may name several binaries (space-separated); each round starts one
# further along the list.
sides=("$BENCH" $COMPARE)
for round in $(seq "$ROUNDS"); do
  for step in $(seq 0 $((${#sides[@]} - 1))); do
    index=$(((round + step) % ${#sides[@]}))
    binary="${sides[$index]}"
    "$binary" 1 "https://localhost:$PORT" "$WORK" | sed -n "s|^round 1: |$(basename "$binary") $round: |p"
  done
done
