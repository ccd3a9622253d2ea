#!/usr/bin/env bash
# Usage: bench/kestrine_commit/run_current_check.sh [build-folder] [runs] [blend-MiB] [files] [folders]
# What the check of the working copy's revision costs a turn: the stage and the commit operations
# each first ask whether the revision the working copy stands on reads whole
# (`anchor::stand_in_unreadable_current`). The probe's `turn` commits as `commit` does (open the
# stores, stage the root, commit, flush synced), with `check` running that check before the stage
# and again before the commit (each timed on its own), with `skip` running neither. Two trees, each
# committed once as the base (untimed): L, one .blend-like file of blend-MiB MiB (default 64); S,
# files (default 20,000) of 1-4 KiB of text lines in folders (default 200) folders. Before every run
# a one-line edit (L: 16 bytes rewritten at a random offset; S: one line of one file rewritten, the
# same length), then the tree's file system is synced. The runs alternate check and skip on the same
# tree, the order reversed every round; the first round is not counted. Printed: the medians of the
# stage, the commit and the two checks, and the ratios (stage with the check before it / stage
# without; commit likewise; the whole process likewise).
# Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
build=${1:-build}
runs=${2:-15}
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
    python3 - "$tree" "$files" "$folders" <<'PY'
import os, random, string, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(82)
per = max(1, files // folders)
for d in range(folders):
    folder = os.path.join(root, f"d{d:03}")
    os.makedirs(folder, exist_ok=True)
    for f in range(per):
        lines = []
        size, goal = 0, rng.randint(1024, 4096)
        while size < goal:
            line = "".join(rng.choices(string.ascii_letters + " ", k=rng.randint(20, 70)))
            lines.append(line)
            size += len(line) + 1
        with open(os.path.join(folder, f"f{f:04}.txt"), "w") as out:
            out.write("\n".join(lines) + "\n")
PY
  fi
  find "$tree" -type f -exec touch -d '10 seconds ago' {} +
  count=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | cut -f1)
  "$probe" init "$tree" >/dev/null

  python3 - "$probe" "$tree" "$kind" "$runs" "$count" "$bytes" <<'PY'
import os, random, re, statistics, subprocess, sys, time
probe, tree, kind, runs, count, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
rng = random.Random()
paths = sorted(os.path.join(d, f) for d, ds, fs in os.walk(tree) for f in fs if ".kestrine" not in d.split(os.sep))

def edit():
    if kind == "L":
        path = paths[0]
        with open(path, "r+b") as out:
            out.seek(rng.randrange(os.path.getsize(path) - 16))
            out.write(rng.randbytes(16))
    else:
        path = rng.choice(paths)
        with open(path) as f:
            lines = f.read().split("\n")
        at = rng.randrange(len(lines) - 1)
        lines[at] = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in lines[at])
        with open(path, "w") as out:
            out.write("\n".join(lines))
    subprocess.run(["sync", "-f", tree], check=True)

number = r"([0-9.]+) ms"
times = {mode: {"stage": [], "commit": [], "process": [], "check0": [], "check1": []} for mode in ("check", "skip")}
for round_ in range(runs + 1):
    order = ["check", "skip"] if round_ % 2 == 0 else ["skip", "check"]
    for mode in order:
        edit()
        start = time.perf_counter()
        done = subprocess.run([probe, "turn", tree, mode], capture_output=True, text=True)
        wall = (time.perf_counter() - start) * 1000
        if done.returncode != 0:
            sys.exit(f"turn {mode} failed: {done.stderr[-2000:]}")
        out = done.stdout
        stage = float(re.search(r"stage " + number, out).group(1))
        commit = float(re.search(r"commit " + number, out).group(1))
        if round_ == 0:
            continue
        t = times[mode]
        t["stage"].append(stage)
        t["commit"].append(commit)
        t["process"].append(wall)
        if mode == "check":
            t["check0"].append(float(re.search(r"check before stage " + number, out).group(1)))
            t["check1"].append(float(re.search(r"check before commit " + number, out).group(1)))
            # The stage and the commit as the operations run them: each with its check.
            t["stage"][-1] += t["check0"][-1]
            t["commit"][-1] += t["check1"][-1]

m = {mode: {k: (statistics.median(v) if v else 0.0) for k, v in t.items()} for mode, t in times.items()}
print(f"tree {kind} ({count} files, {size} bytes), {runs} runs of each, alternated")
print(f"  check before stage {m['check']['check0']:.2f} ms, check before commit {m['check']['check1']:.2f} ms (medians)")
for what in ("stage", "commit", "process"):
    c, s = m["check"][what], m["skip"][what]
    print(f"  {what:8} with check {c:9.2f} ms  without {s:9.2f} ms  ratio {c / s:.3f}")
PY
  rm -rf "$tree"
done
