#!/usr/bin/env bash
# File info with hashing of one large file that differs from its stored
# version, against `b3sum` of the same file. Both are run as programs,
# alternated, page cache warm; medians, ratio and peak RSS.
#   bench/kestrine_ops/run_info.sh [build folder] [runs] [size in MB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-21}
big_mb=${3:-245}

cmake --build "$build" -j 4 --target kestrine_ops_probe >/dev/null
probe=$(realpath "$build/bin/kestrine_ops_probe")
command -v b3sum >/dev/null || { echo "b3sum is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-info-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

big="$work/big"
mkdir -p "$big"
head -c $((big_mb * 1000 * 1000)) /dev/urandom > "$big/model.blend"
"$probe" init "$big" >/dev/null
python3 - "$big/model.blend" <<'PY'
import os, sys
with open(sys.argv[1], "r+b") as out:
    out.seek(os.path.getsize(sys.argv[1]) // 2)
    out.write(os.urandom(4096))
PY

ours=("$probe" info "$big" model.blend)
peer=(b3sum "$big/model.blend")
"${ours[@]}" >/dev/null; "${peer[@]}" >/dev/null  # warm the page cache

now() { date +%s%N; }
: >"$work/ours.txt"; : >"$work/peer.txt"
for _ in $(seq 1 "$runs"); do
  t0=$(now); "${ours[@]}" >/dev/null; t1=$(now); "${peer[@]}" >/dev/null; t2=$(now)
  echo $(( (t1 - t0) / 1000 )) >>"$work/ours.txt"
  echo $(( (t2 - t1) / 1000 )) >>"$work/peer.txt"
done
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
python3 - "$work/ours.txt" "$work/peer.txt" "$(rss "${ours[@]}")" "$(rss "${peer[@]}")" "$(cut -d' ' -f1 /proc/loadavg)" <<'PY'
import statistics, sys
ours = [int(x) for x in open(sys.argv[1])]
peer = [int(x) for x in open(sys.argv[2])]
mo, mp = statistics.median(ours), statistics.median(peer)
print(f"info {len(ours)} runs (load {sys.argv[5]}): ours median {mo/1000:.1f} ms, b3sum median {mp/1000:.1f} ms, ratio {mo/mp:.2f}")
print(f"peak RSS: ours {sys.argv[3]} KiB, b3sum {sys.argv[4]} KiB")
PY
