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
. "$here/alternate.sh"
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
alternate history "git log"
