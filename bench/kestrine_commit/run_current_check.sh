#!/usr/bin/env bash
# Usage: bench/kestrine_commit/run_current_check.sh [build-folder] [runs] [blend-MiB] [files] [folders]
# What asking whether the working copy's revision is whole costs a turn. The stage and the commit
# operations each ask it before they start; a check that reads the revision through (header,
# tree, every node block with its names, every file metadata block: `through`) against the one
# the operations run (`gate`: through once, then what the process found or committed whole is
# taken on its header) and against none (`skip`). The probe's `turns` runs TURNS turns (default 4)
# in one process over one open repository, as the program does: a 16-byte edit of one file
# (a one-line edit of a text file), synced; the stage of the root; the commit, its stores flushed
# synced. Two trees, each committed once as the base (untimed): L, one .blend-like file of
# blend-MiB MiB (default 64); S, files (default 20,000) of 1-4 KiB of text lines in folders
# (default 200) folders. Processes of the three modes alternate on the same tree (the order
# turned every round, the first round not counted), runs (default 9) of each. Printed, for the
# turns after the first of a process and for the first: the medians of each check, of the stage
# and the commit each with its check, and their ratios to `skip` (the turn's: stage + commit).
# Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
build=${1:-build}
runs=${2:-9}
turns=${TURNS:-4}
blend_mib=${3:-64}
files=${4:-20000}
folders=${5:-200}
kinds=${KINDS:-L S}
probe=$(realpath "$build/bin/kestrine_commit_probe")
[ -x "$probe" ] || { echo "build the kestrine_commit_probe target first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-current-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}

for kind in $kinds; do
  tree="$work/tree-$kind"
  mkdir -p "$tree"
  if [ "$kind" = L ]; then
    "$probe" blend "$tree/scene.blend" $((blend_mib << 20))
  else
    python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$tree" "$files" "$folders" 82 --text
  fi
  find "$tree" -type f -exec touch -d '10 seconds ago' {} +
  count=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | cut -f1)
  "$probe" init "$tree" >/dev/null

  python3 - "$probe" "$tree" "$kind" "$runs" "$turns" "$count" "$bytes" <<'PY'
import re, statistics, subprocess, sys
probe, tree, kind, runs, turns, count, size = sys.argv[1:8]
runs, turns = int(runs), int(turns)
modes = ["through", "gate", "skip"]
number = r"([0-9.]+) ms"
# times[mode][first or later][what]: the first turn of a process apart from the turns after it.
times = {m: [{"stage": [], "commit": [], "check0": [], "check1": []} for _ in range(2)] for m in modes}
for round_ in range(runs + 1):
    order = modes[round_ % 3:] + modes[:round_ % 3]
    if round_ % 2: order.reverse()
    for mode in order:
        done = subprocess.run([probe, "turns", tree, mode, str(turns)], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"turns {mode} failed: {done.stderr[-2000:]}")
        if round_ == 0:
            continue
        for line in done.stdout.splitlines():
            turn = int(line.split()[1])
            t = times[mode][0 if turn == 0 else 1]
            check0 = float(re.search(r"check before stage " + number, line).group(1))
            check1 = float(re.search(r"check before commit " + number, line).group(1))
            t["check0"].append(check0)
            t["check1"].append(check1)
            # The stage and the commit as the operations run them: each with its check.
            t["stage"].append(float(re.search(r"stage " + number, line).group(1)) + check0)
            t["commit"].append(float(re.search(r"commit " + number, line).group(1)) + check1)

med = lambda v: statistics.median(v) if v else 0.0
print(f"tree {kind} ({count} files, {size} bytes): {runs} processes of each, {turns} turns each, alternated")
for part, label in ((1, "turns after the first of a process"), (0, "the first turn of a process")):
    print(f"  {label}:")
    print(f"    {'':9} {'check before stage':>19} {'before commit':>14} {'stage ms':>9} {'ratio':>6} {'commit ms':>10} {'ratio':>6} {'turn ratio':>10}")
    skip = times["skip"][part]
    for mode in modes:
        t = times[mode][part]
        turn = med(t["stage"]) + med(t["commit"])
        print(f"    {mode:9} {med(t['check0']):19.3f} {med(t['check1']):14.3f} {med(t['stage']):9.2f} "
              f"{med(t['stage']) / med(skip['stage']):6.3f} {med(t['commit']):10.2f} {med(t['commit']) / med(skip['commit']):6.3f} "
              f"{turn / (med(skip['stage']) + med(skip['commit'])):10.3f}")
PY
  rm -rf "$tree"
done
