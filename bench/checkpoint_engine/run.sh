#!/usr/bin/env bash
# Usage: bench/checkpoint_engine/run.sh [build-folder] [blend-MiB] [turns] [all|retention]
# Per-turn checkpoints of one .blend-like file (default 245 MiB, the storage benchmarks' generator)
# through `commit_checkpoint`, against a copy of the same file kept by `borg create` (no
# encryption), `restic backup` (repository version 2) and `git add -A && git commit`. Every turn
# (default 16) makes small edits first (16 scattered bytes and one 4 KiB insert, untimed, then the
# file system is synced); the tools are timed in alternating order. Printed: the median time per
# commit and its ratio to borg's, each store's size after the last turn, the median time (of three) to bring back
# revision 1 (our restore, which includes its pre-restore commit; `borg extract`, `restic restore`,
# `git checkout`) and each tool's peak RSS over its commits. Everything lives under $TMPDIR and is
# removed at the end.
#
# bench/checkpoint_engine/run.sh memory [build-folder] [blend-MiB]: the peak memory (resident and
# anonymous, sampled from /proc every 20 ms) of a turn (the head dedupe's comparison and the
# commit) and of a restore on one large scene (default 1024 MiB): the first turn, an edited
# second turn, an unchanged third turn, and the restore of the first checkpoint.
#
# The retention case (also alone, with `retention` as the fourth argument): RETENTION_TURNS
# (default 60) turns of the same edits in one engine, as the program runs them, once without the
# retention pass and once with it after every turn (keep RETENTION_KEEP, default 30). Printed: the
# median commit time of each, the median time of the retention pass on the turns that drop a
# checkpoint and its share of the commit time (goal <= 0.25), each store's size after the last turn,
# and the time to restore the oldest checkpoint kept.
set -euo pipefail
if [ "${1:-}" = memory ]; then
  build=${2:-build}
  blend_mib=${3:-1024}
  probe=$(realpath "$build/bin/checkpoint_engine_probe")
  [ -x "$probe" ] || { echo "build the checkpoint_engine_probe target first" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-checkpoint-memory.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync} KESTRINE_USE_SERVICE=0 KESTRINE_GLOBAL_PATH="$work/kestrine-global"
  peak() {  # label command...: runs it, prints its peak resident and anonymous memory
    local label=$1 pid rss=0 anon=0 h a start end
    shift
    start=$(date +%s%N)
    "$@" >/dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      h=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status" 2>/dev/null || true)
      a=$(awk '/^RssAnon/{print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$h" ] && [ "$h" -gt "$rss" ] && rss=$h
      [ -n "$a" ] && [ "$a" -gt "$anon" ] && anon=$a
      sleep 0.02
    done
    wait "$pid"
    end=$(date +%s%N)
    printf "%-22s %10s %14s %14s\n" "$label" "$(( (end - start) / 1000000 ))" "$(( rss / 1024 ))" "$(( anon / 1024 ))"
  }
  "$probe" blend "$work/ship.blend" $((blend_mib << 20))
  printf "%-22s %10s %14s %14s\n" "$blend_mib MiB scene" "ms" "peak RSS MiB" "peak anon MiB"
  peak "first turn" "$probe" turn "$work/store" "$work/ship.blend" 1
  python3 - "$work/ship.blend" <<'EDIT'
import sys
with open(sys.argv[1], "r+b") as f:
    for at in (4096, 300 << 20, 700 << 20):
        f.seek(at); data = f.read(16); f.seek(at); f.write(bytes(b ^ 0x55 for b in data))
EDIT
  sync -f "$work/ship.blend"
  peak "edited turn" "$probe" turn "$work/store" "$work/ship.blend" 2
  peak "unchanged turn" "$probe" turn "$work/store" "$work/ship.blend" 3
  peak "restore of the first" "$probe" restore "$work/store" "$work/ship.blend" 1
  exit 0
fi
build=${1:-build}
blend_mib=${2:-245}
turns=${3:-16}
mode=${4:-all}
probe=$(realpath "$build/bin/checkpoint_engine_probe")
[ -x "$probe" ] || { echo "build the checkpoint_engine_probe target first" >&2; exit 1; }
for tool in git borg restic python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-checkpoint-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync} KESTRINE_USE_SERVICE=0 KESTRINE_GLOBAL_PATH="$work/kestrine-global"
export BORG_BASE_DIR="$work/borg-home" BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

retention_case() {
  local keep=${RETENTION_KEEP:-30} rturns=${RETENTION_TURNS:-60} k d s e
  for k in 0 "$keep"; do
    d="$work/retention-$k"
    mkdir -p "$d"
    "$probe" blend "$d/ship.blend" $((blend_mib << 20))
    "$probe" turns "$d/store" "$d/ship.blend" "$rturns" "$k" >"$d/turns.txt"
    du -s -B1 "$d/store" | cut -f1 >"$d/size"  # the blocks held: obliterated payloads leave holes
  done
  d="$work/retention-$keep"
  s=$(date +%s%N)
  "$probe" restore-oldest "$d/store" "$d/ship.blend" >/dev/null
  e=$(date +%s%N)
  python3 - "$work/retention-0" "$d" "$keep" "$rturns" $(( (e - s) / 1000000 )) <<'RETENTION'
import statistics, sys
def turns(folder):
    return [tuple(map(float, line.split()[1:])) for line in open(folder + "/turns.txt") if line.startswith("turn ")]
without, with_retention, keep, count, restore_ms = turns(sys.argv[1]), turns(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
plain = statistics.median(c for _, c, _ in without)
dropping = [(c, r) for n, c, r in with_retention if n > keep]
commit = statistics.median(c for c, _ in dropping)
retention = statistics.median(r for _, r in dropping)
size = lambda folder: int(open(folder + "/size").read())
print("retention case: %d turns, keep %d" % (count, keep))
print("  commit ms without retention (median)   %8.0f" % plain)
print("  commit ms with retention (median)      %8.0f" % commit)
print("  retention pass ms (median, %d turns)   %8.0f" % (len(dropping), retention))
print("  retention / commit                     %8.2f (goal <= 0.25)" % (retention / commit))
print("  store bytes on disk without / with     %d / %d" % (size(sys.argv[1]), size(sys.argv[2])))
print("  restore of the oldest kept checkpoint  %8s ms" % restore_ms)
RETENTION
}
if [ "$mode" = retention ]; then
  retention_case
  exit 0
fi

cat >"$work/edit.py" <<'PY'
import random, sys
path = sys.argv[1]
rng = random.Random()
with open(path, "rb") as f:
    data = bytearray(f.read())
for _ in range(16):
    data[rng.randrange(len(data))] = rng.randrange(256)
at = 4096 + rng.randrange(1 << 20)
data[at:at] = rng.randbytes(4096)
with open(path, "wb") as out:
    out.write(data)
PY

names=(ours borg restic git)
for name in "${names[@]}"; do mkdir -p "$work/$name"; done
"$probe" blend "$work/ours/ship.blend" $((blend_mib << 20))
for name in borg restic git; do cp "$work/ours/ship.blend" "$work/$name/ship.blend"; done
store="$work/store"
borg init -e none "$work/borg-repo"
restic init -q --repository-version 2 -r "$work/restic-repo" >/dev/null
git -C "$work/git" init -q

commit_cmd() {  # name turn
  case $1 in
    ours) echo "$probe commit $store $work/ours/ship.blend $2" ;;
    borg) echo "cd $work/borg && borg create $work/borg-repo::t$2 ship.blend" ;;
    restic) echo "cd $work/restic && restic backup -q -r $work/restic-repo ship.blend" ;;
    git) echo "cd $work/git && git add -A && git commit -qm t$2" ;;
  esac
}

declare -A times rss
for turn in $(seq 1 "$turns"); do
  order=("${names[@]}")
  if [ $((turn % 2)) -eq 0 ]; then order=(git restic borg ours); fi
  for name in "${order[@]}"; do
    [ "$turn" -gt 1 ] && python3 "$work/edit.py" "$work/$name/ship.blend"
    sync -f "$work/$name/ship.blend"
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" bash -c "$(commit_cmd "$name" "$turn")" >/dev/null
    end=$(date +%s%N)
    times[$name]+="$(( (end - start) / 1000000 )) "
    peak=$(cat "$work/rss")
    [ "${rss[$name]:-0}" -lt "$peak" ] && rss[$name]=$peak
  done
done

median() { python3 -c "import statistics,sys; print('%.0f' % statistics.median(map(float, sys.argv[1:])))" $1; }
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
declare -A med size
for name in "${names[@]}"; do med[$name]=$(median "${times[$name]}"); done
size[ours]=$(du -sb "$store" | cut -f1)
size[borg]=$(du -sb "$work/borg-repo" | cut -f1)
size[restic]=$(du -sb "$work/restic-repo" | cut -f1)
size[git]=$(du -sb "$work/git/.git" | cut -f1)

# Revision 1 is brought back three times, the tools alternating; before every round after the
# first, the scene each tool restores over is edited again (untimed) and the peers' extraction
# folders are emptied, so that every round does the whole work. The median is printed.
declare -A back backs
timed() { local s e; s=$(date +%s%N); bash -c "$1" >/dev/null; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
first=$(restic snapshots -q -r "$work/restic-repo" --json | python3 -c "import json,sys; print(sorted(json.load(sys.stdin), key=lambda s: s['time'])[0]['id'])")
first_git=$(git -C "$work/git" rev-list --max-parents=0 HEAD)
restore_cmd() {  # name
  case $1 in
    ours) echo "$probe restore $store $work/ours/ship.blend 1" ;;
    borg) echo "cd $work/borg-out && borg extract $work/borg-repo::t1" ;;
    restic) echo "restic restore -q -r $work/restic-repo $first --target $work/restic-out" ;;
    git) echo "cd $work/git && git checkout -q $first_git -- ship.blend" ;;
  esac
}
for round in 1 2 3; do
  order=("${names[@]}")
  if [ $((round % 2)) -eq 0 ]; then order=(git restic borg ours); fi
  for name in "${order[@]}"; do
    case $name in
      ours|git) [ "$round" -gt 1 ] && python3 "$work/edit.py" "$work/$name/ship.blend" ;;
      borg|restic) rm -rf "$work/$name-out" && mkdir -p "$work/$name-out" ;;
    esac
    sync
    backs[$name]+="$(timed "$(restore_cmd "$name")") "
  done
done
for name in "${names[@]}"; do back[$name]=$(median "${backs[$name]}"); done

printf "%-7s %12s %10s %14s %12s %12s\n" tool "commit ms" "÷ borg" "store bytes" "restore ms" "peak KiB"
for name in "${names[@]}"; do
  printf "%-7s %12s %10s %14s %12s %12s\n" "$name" "${med[$name]}" "$(ratio "${med[$name]}" "${med[borg]}")" \
    "${size[$name]}" "${back[$name]}" "${rss[$name]}"
done
# Our store by kind: the working copy's scene (the library's working tree, beside the repository
# data, like the source files the peers read), the repository's fragment packfiles, its other
# immutable data (bucket indexes), its mutable data (states, heads), the turn files, and the
# project's own files (project.json and the other JSON files, thumbnails, scene graphs).
kinds() {
  python3 - "$store" <<'KINDS'
import os, sys
totals = {}
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(folder, name)
        parts = os.path.relpath(path, sys.argv[1]).split(os.sep)
        rest = parts[1:]
        if rest[:2] == ["repo", "scene.blend"]: kind = "working-copy scene"
        elif rest[:2] == ["repo", "turns"]: kind = "turn files"
        elif rest[:3] == ["repo", ".kestrine", "immutable"]: kind = "packfiles" if "pack" in rest else "immutable indexes"
        elif rest[:3] == ["repo", ".kestrine", "mutable"]: kind = "mutable (states)"
        elif rest[:2] == ["repo", ".kestrine"]: kind = "repository other"
        else: kind = "project files"
        totals[kind] = totals.get(kind, 0) + os.lstat(path).st_size
for kind, size in sorted(totals.items(), key=lambda item: -item[1]):
    print("  %-20s %14d" % (kind, size))
KINDS
}
echo "our store by kind:"
kinds
without_scene=$(( size[ours] - $(stat -c %s "$store"/*/repo/scene.blend) ))
echo "ours without the working-copy scene: $without_scene bytes, ÷ restic $(ratio "$without_scene" "${size[restic]}")"
echo "ours/borg commit $(ratio "${med[ours]}" "${med[borg]}") (goal <= 0.75); ours/restic store $(ratio "${size[ours]}" "${size[restic]}") (goal <= 1.0); ours/git restore $(ratio "${back[ours]}" "${back[git]}") (goal <= 1.0)"
retention_case
