#!/usr/bin/env bash
# Usage: bench/kestrine_commit/run.sh [build-folder] [blend-MiB] [files] [folders] [rewritten] [runs]
# Committing an edited folder, page cache warm, the tools alternated round by round. The realize benchmark's trees:
# tree L, one .blend-like file of blend-MiB MiB (default 245, the storage benchmark's generator);
# tree S, files (default 10,000) of 1-16 KiB random bytes in folders (default 100) folders.
# Untimed set-up per tree: one copy of the tree per tool, each committed once as the base (the probe
# makes a repository in its copy, stages and commits it; git keeps its folder outside; borg, no
# encryption, and restic make their first archive). Then for every tool one measured commit of fresh
# edits gives the bytes its repository grew by and its peak RSS. Timed, each run after fresh edits
# (untimed before each run; L: 16 scattered byte edits and 4 KiB inserted near the start; S: rewritten
# of the files get new bytes of the same size; then the folder's file system is synced): the probe
# (open the stores, stage the root as the file stage does, commit, flush the stores synced; with
# KESTRINE_COMMIT_PROBE_SYNCFS=1 also sync their whole file system, which writes back what other
# programs left dirty there and so is not the default) against
# `git add -A && git commit`, `borg create` and `restic backup`. Medians, ratios, peak RSS and bytes
# added are printed. restic's repositories are of version 2 (compressed).
# tree B, Debian Blender's own save series (bench/kestrine_realize/blender_save_series.py, objects
# objects, default 3,000; needs Debian's blender, for this benchmark only): save 0 is the base and
# every fresh edit is the tool's next save of the series, one small artist edit each.
# KINDS picks the trees (default "B L S"; B is skipped with a note when blender is missing).
# PROFILE=perf records one probe commit of each tree (perf record -g, needs linux-perf) and prints
# the report's top lines; PROFILE=strace counts its sync calls.
# The three-way text merge has its own benchmark: bench/kestrine_text_merge/run.sh.
# Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
blend_mib=${2:-245}
files=${3:-10000}
folders=${4:-100}
rewritten=${5:-1000}
runs=${6:-5}
# BASELINE_PROBE: another build's kestrine_commit_probe, measured as one more tool in the same run
# (the before of a change against its after).
baseline=${BASELINE_PROBE:+$(realpath "$BASELINE_PROBE")}
objects=${OBJECTS:-3000}
kinds=${KINDS:-B L S}
probe=$(realpath "$build/bin/kestrine_commit_probe")
[ -x "$probe" ] || { echo "build the kestrine_commit_probe target first" >&2; exit 1; }
for tool in git borg restic python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-commit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}
export BORG_BASE_DIR="$work/borg-home" BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

make_tree() {  # kind folder
  mkdir -p "$2"
  if [ "$1" = B ]; then
    # Enough saves that no series wraps: the measured commit, every round and the profile take one.
    blender -b --factory-startup --python "$here/../kestrine_realize/blender_save_series.py" -- \
      "$work/series" $((runs + 4)) "$objects" >"$work/blender.log" 2>&1 || { tail -20 "$work/blender.log" >&2; exit 1; }
    cp "$work/series/save-00.blend" "$2/scene.blend"
  elif [ "$1" = L ]; then
    "$probe" blend "$2/scene.blend" $((blend_mib << 20))
  else
    python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$2" "$files" "$folders" 24
  fi
  find "$2" -type f -exec touch -d '10 seconds ago' {} +
}

# Fresh edits on every call (the generator is seeded from the system), then
# the folder's file system is synced so that no write-back runs into the
# timed command.
cat >"$work/edit.py" <<'PY'
import os, random, sys
kind, root, rewritten = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random()
files = sorted(os.path.join(d, f) for d, ds, fs in os.walk(root) for f in fs if ".kestrine" not in d.split(os.sep))
if kind == "B":
    # The tool's next save; its number is kept beside the tree.
    import shutil
    counter = root.rstrip(os.sep) + ".next"
    save = int(open(counter).read()) if os.path.exists(counter) else 1
    series = os.path.join(os.path.dirname(root.rstrip(os.sep)), "series")
    shutil.copyfile(os.path.join(series, f"save-{save:02}.blend"), os.path.join(root, "scene.blend"))
    open(counter, "w").write(str(save + 1))
elif kind == "L":
    path = files[0]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for _ in range(16):
        data[rng.randrange(len(data))] = rng.randrange(256)
    at = 4096 + rng.randrange(1 << 20)
    data[at:at] = rng.randbytes(4096)
    with open(path, "r+b") as out:
        out.write(data)
else:
    for path in rng.sample(files, min(rewritten, len(files))):
        size = os.path.getsize(path)
        with open(path, "wb") as out:
            out.write(rng.randbytes(size))
PY
edit() { echo "python3 $work/edit.py $1 $2 $rewritten && sync -f $2"; }  # kind folder -> command

peak_rss() {  # prepare-command command -> KiB
  bash -c "$1" >/dev/null 2>&1
  /usr/bin/time -f "%M" -o "$work/rss" bash -c "$2" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  cat "$work/rss"
}

# rounds.py runs prepare+command pairs: prints each command's median in ms.
cat >"$work/rounds.py" <<'PY'
import statistics, subprocess, sys, time
runs, pairs = int(sys.argv[1]), sys.argv[2:]
tools = [(pairs[i], pairs[i + 1]) for i in range(0, len(pairs), 2)]
times = [[] for _ in tools]
for r in range(runs + 1):
    order = list(range(len(tools)))
    if r % 2: order.reverse()
    for t in order:
        prepare, command = tools[t]
        subprocess.run(["bash", "-c", prepare], check=True, stdout=subprocess.DEVNULL)
        start = time.perf_counter()
        done = subprocess.run(["bash", "-c", command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ms = (time.perf_counter() - start) * 1000
        if done.returncode != 0:
            sys.exit(f"{command} failed: {done.stderr.decode(errors='replace')[-2000:]}")
        if r > 0: times[t].append(ms)
print(" ".join("%.1f" % statistics.median(t) for t in times))
PY

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
size_of() { du -sb "$1" | cut -f1; }

for kind in $kinds; do
  if [ "$kind" = B ] && ! command -v blender >/dev/null; then
    echo "tree B skipped: blender is missing (apt-get install -y --no-install-recommends blender)" >&2
    continue
  fi
  base="$work/base-$kind"
  make_tree "$kind" "$base"
  count=$(find "$base" -type f | wc -l)
  bytes=$(size_of "$base")
  for tool in kestrine git borg restic ${baseline:+baseline}; do cp -a "$base" "$work/$tool-$kind"; done
  rm -rf "$base"

  kt="$work/kestrine-$kind"
  "$probe" init "$kt" >/dev/null
  gt="$work/git-$kind"
  git="git --git-dir=$work/git-$kind.git --work-tree=$gt"
  $git init -q
  $git config gc.auto 0
  $git config maintenance.auto false
  $git add -A
  $git commit -qm base
  bt="$work/borg-$kind"
  borg init -e none "$work/borg-$kind.repo" >/dev/null 2>&1
  rt="$work/restic-$kind"
  restic init -q --repository-version 2 -r "$work/restic-$kind.repo" >/dev/null

  names=("kestrine stage+commit" "git add+commit" "borg create" "restic backup")
  cmds=("$probe commit $kt"
        "$git add -A && $git commit -qm edit"
        "cd $bt && borg create $work/borg-$kind.repo::{now:%Y-%m-%dT%H:%M:%S.%f} ."
        "restic -q -r $work/restic-$kind.repo backup $rt")
  trees=("$kt" "$gt" "$bt" "$rt")
  repos=("$kt/.kestrine" "$work/git-$kind.git" "$work/borg-$kind.repo" "$work/restic-$kind.repo")
  if [ -n "$baseline" ]; then
    "$baseline" init "$work/baseline-$kind" >/dev/null
    names+=("kestrine baseline")
    cmds+=("$baseline commit $work/baseline-$kind")
    trees+=("$work/baseline-$kind")
    repos+=("$work/baseline-$kind/.kestrine")
  fi
  # borg's and restic's first archive of the base.
  bash -c "${cmds[2]}" >/dev/null 2>&1
  bash -c "${cmds[3]}" >/dev/null

  # One measured commit of fresh edits per tool: bytes added and peak RSS.
  rss=() added=()
  for i in "${!names[@]}"; do
    before=$(size_of "${repos[$i]}")
    rss[$i]=$(peak_rss "$(edit "$kind" "${trees[$i]}")" "${cmds[$i]}")
    [ "$i" != 0 ] || steps=$(tail -n 1 "$work/out")
    added[$i]=$(( $(size_of "${repos[$i]}") - before ))
  done

  # Rounds alternate the tools' order (forward, then backward); the first round is not counted.
  args=()
  for i in "${!names[@]}"; do args+=("$(edit "$kind" "${trees[$i]}")" "${cmds[$i]}"); done
  read -r -a m <<<"$(python3 "$work/rounds.py" "$runs" "${args[@]}")"

  # The probe's last commit holds the folder's bytes: nothing left to stage.
  "$probe" commit "$kt" >/dev/null 2>"$work/err" && { echo "tree $kind: a second commit found changes" >&2; exit 1; }
  grep -q "NothingStaged" "$work/err" || { cat "$work/err" >&2; exit 1; }

  printf 'tree %s (%d files, %d bytes), %s runs\n' "$kind" "$count" "$bytes" "$runs"
  printf '  %-22s %10s %8s %14s %16s\n' tool "median ms" "/kestrine" "peak RSS KiB" "bytes added"
  for i in "${!names[@]}"; do
    printf '  %-22s %10.1f %8s %14s %16s\n' "${names[$i]}" "${m[$i]}" "$(ratio "${m[$i]}" "${m[0]}")" \
      "${rss[$i]}" "${added[$i]}"
  done
  printf '  (the measured probe commit: %s)\n' "$steps"
  case "${PROFILE:-}" in
    perf)
      bash -c "$(edit "$kind" "$kt")"
      perf record -q -g -o "$work/perf.data" "$probe" commit "$kt" >/dev/null 2>&1
      perf report -i "$work/perf.data" --no-children -g none --sort dso,symbol --percent-limit 1 --stdio 2>/dev/null |
        grep -v "^#" | grep -v "^$" | cut -c1-150 | head -40
      rm -f "$work/perf.data" ;;
    strace)
      bash -c "$(edit "$kind" "$kt")"
      strace -f -c -e trace=fsync,fdatasync,syncfs,sync_file_range -o "$work/strace" "$probe" commit "$kt" >/dev/null
      cat "$work/strace" ;;
  esac
  rm -rf "$work"/*-"$kind" "$work"/*-"$kind".git "$work"/*-"$kind".repo "$work"/*-"$kind".next "$work/series"
done

