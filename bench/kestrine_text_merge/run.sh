#!/usr/bin/env bash
# Usage: bench/kestrine_text_merge/run.sh [build-folder] [text-MiB] [edits] [overlaps] [runs]
# Three-way text merge against `git merge-file -p --diff3`, page cache warm. Two texts are made:
# clean, a base of text-MiB MiB (default 8) and two sides with edits (default 1,000) changed lines
# each, none of them meeting; overlapping, the same with overlaps (default 100) of each side's edits
# on a line the other side changed too (half the same way, half differently: conflicts). Per text,
# runs (default 7) rounds, each timing the probe's merge then git's (alternated); medians and the
# ratio ours/git are printed. The clean merges must be byte-identical to git's.
# Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
build=${1:-build}
text_mib=${2:-8}
edits=${3:-1000}
overlaps=${4:-100}
runs=${5:-7}
probe=$(realpath "$build/bin/kestrine_text_merge_probe")
[ -x "$probe" ] || { echo "build the kestrine_text_merge_probe target first" >&2; exit 1; }
command -v git >/dev/null || { echo "git is missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-text-merge-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

for kind in clean overlapping; do
  texts="$work/$kind"
  [ "$kind" = clean ] && n=0 || n=$overlaps
  "$probe" texts "$texts" $((text_mib << 20)) "$edits" "$n"
  "$probe" merge "$texts/base.txt" "$texts/ours.txt" "$texts/theirs.txt" "$texts/kestrine.txt" || true
  git merge-file -p --diff3 "$texts/ours.txt" "$texts/base.txt" "$texts/theirs.txt" >"$texts/git.txt" || true
  if [ "$kind" = clean ]; then
    cmp -s "$texts/kestrine.txt" "$texts/git.txt" || { echo "the two clean merges differ" >&2; exit 1; }
  fi
  python3 - "$runs" "$kind" "$(stat -c %s "$texts/base.txt")" "$edits" "$n" \
    "$probe merge $texts/base.txt $texts/ours.txt $texts/theirs.txt $texts/kestrine.txt" \
    "git merge-file -p --diff3 $texts/ours.txt $texts/base.txt $texts/theirs.txt >$texts/git.txt" <<'PY'
import statistics, subprocess, sys, time
runs, kind, size, edits, overlaps, ours, git = int(sys.argv[1]), *sys.argv[2:]
times = {"ours": [], "git": []}
for _ in range(runs):
    for name, command in (("ours", ours), ("git", git)):
        start = time.perf_counter()
        subprocess.run(command, shell=True, check=False)
        times[name].append((time.perf_counter() - start) * 1000)
o, g = statistics.median(times["ours"]), statistics.median(times["git"])
print(f"text merge, {kind} ({size} bytes, {edits} changed lines a side, {overlaps} meeting), {runs} rounds")
print(f"  {'tool':<24} {'median ms':>10}")
print(f"  {'kestrine text merge':<24} {o:10.1f}")
print(f"  {'git merge-file --diff3':<24} {g:10.1f}")
print(f"  ours / git {o / g:.2f}")
PY
done
