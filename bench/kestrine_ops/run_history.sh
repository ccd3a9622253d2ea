#!/usr/bin/env bash
# History of 1,000 revisions with their metadata, against `git log -n 1000
# --format=%H%s` over a git repository of 1,000 commits of the same file.
# Both are run as programs, alternated, page cache warm; medians and peak RSS.
#   bench/kestrine_ops/run_history.sh [build folder] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-21}
count=1000

cmake --build "$build" -j 6 --target kestrine_ops_history_probe >/dev/null
probe=$build/bench/kestrine_ops_history_probe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$probe" make "$work/k" "$count"
git init -q "$work/g"
{
  for i in $(seq 1 "$count"); do
    content="revision $i"
    echo "commit refs/heads/main"
    echo "committer bench <bench@localhost> $((1700000000 + i)) +0000"
    echo "data ${#i}"; echo "$i"
    echo "M 100644 inline f.txt"
    echo "data $(( ${#content} + 1 ))"; echo "$content"
  done
} | git -C "$work/g" fast-import --quiet
git -C "$work/g" checkout -q main

ours=("$probe" history "$work/k" "$count")
peer=(git -C "$work/g" log -n "$count" --format=%H%s)
"${ours[@]}" >/dev/null; "${peer[@]}" >/dev/null  # warm the page cache

now() { date +%s%N; }
: >"$work/ours.txt"; : >"$work/peer.txt"
for _ in $(seq 1 "$runs"); do
  t0=$(now); "${ours[@]}" >/dev/null; t1=$(now); "${peer[@]}" >/dev/null; t2=$(now)
  echo $(( (t1 - t0) / 1000 )) >>"$work/ours.txt"
  echo $(( (t2 - t1) / 1000 )) >>"$work/peer.txt"
done
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
python3 - "$work/ours.txt" "$work/peer.txt" "$(rss "${ours[@]}")" "$(rss "${peer[@]}")" <<'PY'
import statistics, sys
ours = [int(x) for x in open(sys.argv[1])]
peer = [int(x) for x in open(sys.argv[2])]
mo, mp = statistics.median(ours), statistics.median(peer)
print(f"history {len(ours)} runs: ours median {mo/1000:.1f} ms, git log median {mp/1000:.1f} ms, ratio {mo/mp:.2f}")
print(f"peak RSS: ours {sys.argv[3]} KiB, git log {sys.argv[4]} KiB")
PY
