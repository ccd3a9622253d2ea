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
# bench/checkpoint_engine/run.sh restore-check [build-folder] [blend-MiB] [rounds]: the restore of
# checkpoint 1 as the program makes it (the restore, then its own check of the repository) in two
# histories of checkpoints of new bytes (each scene other bytes throughout, default 64 MiB), one of
# 2 and one of 24, against `git checkout <rev> -- scene.blend` of the first commit of a git
# repository holding the same scenes; `rounds` (default 5) rounds, the tools and the histories
# alternating, the newest scene put back (untimed) before each. Printed per history: the median
# whole restore (process start to end), its restore and check parts, git's median and the ratio;
# then how much ours grows from 2 to 24 checkpoints (goal <= 1.20).
#
# bench/checkpoint_engine/run.sh memory [build-folder] [blend-MiB]: the peak memory (resident and
# anonymous, sampled from /proc every 20 ms) of a turn (the head dedupe's comparison and the
# commit) and of a restore on one large scene (default 1024 MiB): the first turn, an edited
# second turn, an unchanged third turn, and the restore of the first checkpoint.
#
# The retention case (also alone, with `retention` as the fourth argument): RETENTION_TURNS
# (default 60) turns of the same edits in one engine, as the program runs them, once without the
# retention pass and once with it after every turn (keep RETENTION_KEEP, default 30). In the run
# with the pass, the same scene is backed up every turn by `borg create` (--compression zstd,6, the
# level of our store), `restic backup` (repository version 2, --compression auto) and `git add &&
# git commit`, after our turn on odd turns and before it on even ones. Printed: the median commit
# time of each run, the median time of the retention pass on the turns that drop a checkpoint and
# its share of the commit time (goal <= 0.25), the median whole turn (commit and pass) against each
# peer's, each store's blocks on disk after the last turn (ours with and without the working copy's
# scene) with ratios to restic's and borg's, and the median (of three, alternating) time to restore
# the oldest checkpoint kept against `git checkout` of the same turn's commit (the file edited again,
# untimed, before every round after the first). RETENTION_PEERS=0 leaves the peers out.
set -euo pipefail
if [ "${1:-}" = restore-check ]; then
  build=${2:-build}
  blend_mib=${3:-64}
  rounds=${4:-5}
  probe=$(realpath "$build/bin/checkpoint_engine_probe")
  [ -x "$probe" ] || { echo "build the checkpoint_engine_probe target first" >&2; exit 1; }
  for tool in git python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-restore-check.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync} KESTRINE_USE_SERVICE=0 KESTRINE_GLOBAL_PATH="$work/kestrine-global"
  mkdir -p "$work/home"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1
  export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
  counts=(2 24)
  for count in "${counts[@]}"; do
    d="$work/history-$count"
    mkdir -p "$d/ours" "$d/git"
    git -C "$d/git" init -q
    for n in $(seq 1 "$count"); do
      "$probe" blend "$d/ours/scene.blend" $((blend_mib << 20)) $((100 * count + n))
      cp "$d/ours/scene.blend" "$d/git/scene.blend"
      "$probe" commit "$d/store" "$d/ours/scene.blend" "$n" >/dev/null
      git -C "$d/git" add scene.blend
      git -C "$d/git" commit -qm "t$n"
    done
    cp "$d/ours/scene.blend" "$d/newest.blend"
    git -C "$d/git" rev-list --max-parents=0 HEAD >"$d/first-commit"
    echo "history of $count: store $(du -sb "$d/store" | cut -f1) bytes, git $(du -sb "$d/git/.git" | cut -f1) bytes" >&2
  done
  : >"$work/times.txt"
  for round in $(seq 1 "$rounds"); do
    order=(ours git)
    [ $((round % 2)) -eq 0 ] && order=(git ours)
    histories=("${counts[@]}")
    [ $((round % 2)) -eq 0 ] && histories=(24 2)
    for count in "${histories[@]}"; do
      d="$work/history-$count"
      for name in "${order[@]}"; do
        cp "$d/newest.blend" "$d/$name/scene.blend"
        sync
        s=$(date +%s%N)
        case $name in
          ours) parts=$("$probe" restore-checked "$d/store" "$d/ours/scene.blend" 1 | cut -d' ' -f2-) ;;
          git) git -C "$d/git" checkout -q "$(cat "$d/first-commit")" -- scene.blend; parts="" ;;
        esac
        e=$(date +%s%N)
        echo "$count $name $(( (e - s) / 1000000 )) $parts" >>"$work/times.txt"
      done
      cmp -s "$d/ours/scene.blend" "$d/git/scene.blend" || { echo "the restored scenes differ" >&2; exit 1; }
    done
  done
  python3 - "$work/times.txt" "$blend_mib" <<'RESTORECHECK'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
def median(values): return statistics.median(float(v) for v in values)
print("restore of checkpoint 1 (%s MiB scenes of new bytes), median of %d rounds" % (sys.argv[2], len([r for r in rows if r[0] == "2" and r[1] == "git"])))
print("%-12s %10s %12s %10s %8s %12s" % ("checkpoints", "ours ms", "restore ms", "check ms", "git ms", "ours / git"))
whole = {}
for count in ("2", "24"):
    ours = [r for r in rows if r[0] == count and r[1] == "ours"]
    git = [r for r in rows if r[0] == count and r[1] == "git"]
    # "restore <ms> check <ms> health <h>" after the whole time
    whole[count] = median(r[2] for r in ours)
    restore = median(r[4] for r in ours)
    check = median(r[6] for r in ours)
    health = sorted(set(r[8] for r in ours))
    git_ms = median(r[2] for r in git)
    print("%-12s %10.0f %12.0f %10.0f %8.0f %12.2f   health %s" % (count, whole[count], restore, check, git_ms, whole[count] / git_ms, ",".join(health)))
print("ours from 2 to 24 checkpoints: x%.2f (goal <= 1.20)" % (whole["24"] / whole["2"]))
RESTORECHECK
  exit 0
fi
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
# The peers see only the bench's folder: their home, caches and configuration live there, their
# repositories are unencrypted (borg) or keyed with a bench-only password (restic).
mkdir -p "$work/home"
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1
export BORG_BASE_DIR="$work/borg-home" BORG_PASSPHRASE=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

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

retention_case() {
  local keep=${RETENTION_KEEP:-30} rturns=${RETENTION_TURNS:-60} peers=${RETENTION_PEERS:-1} k d
  for k in 0 "$keep"; do
    d="$work/retention-$k"
    mkdir -p "$d"
    "$probe" blend "$d/ship.blend" $((blend_mib << 20))
    if [ "$k" -gt 0 ] && [ "$peers" = 1 ]; then
      borg init -e none "$d/borg-repo" >/dev/null
      restic init -q --repository-version 2 -r "$d/restic-repo" >/dev/null
      git init -q --bare "$d/git-repo"
      # One turn of the peers on the scene as our turn left it, each timed, in alternating order.
      cat >"$d/peers.sh" <<PEERS
#!/usr/bin/env bash
set -euo pipefail
turn=\$1
cd "$d"
order=(borg restic git)
[ \$((turn % 2)) -eq 0 ] && order=(git restic borg)
for name in "\${order[@]}"; do
  s=\$(date +%s%N)
  case \$name in
    borg) borg create --compression zstd,6 "$d/borg-repo::t\$turn" ship.blend ;;
    restic) restic backup -q --compression auto -r "$d/restic-repo" ship.blend >/dev/null ;;
    git) git --git-dir="$d/git-repo" --work-tree="$d" add ship.blend
         git --git-dir="$d/git-repo" --work-tree="$d" commit -qm "t\$turn" ;;
  esac
  e=\$(date +%s%N)
  echo "\$name \$turn \$(( (e - s) / 1000000 ))" >>"$d/peers.txt"
done
echo "\$turn \$(git --git-dir="$d/git-repo" rev-parse HEAD)" >>"$d/git-commits.txt"
PEERS
      chmod +x "$d/peers.sh"
      "$probe" turns "$d/store" "$d/ship.blend" "$rturns" "$k" "$d/peers.sh" >"$d/turns.txt"
    else
      "$probe" turns "$d/store" "$d/ship.blend" "$rturns" "$k" >"$d/turns.txt"
    fi
  done
  d="$work/retention-$keep"
  # The blocks each store holds (obliterated payloads leave holes); ours also without the working
  # copy's scene, which the peers' repositories do not hold.
  du -s -B1 "$d/store" | cut -f1 >"$d/size"
  du -s -B1 "$d"/store/*/repo/scene.blend | cut -f1 >"$d/scene-size"
  du -s -B1 "$work/retention-0/store" | cut -f1 >"$work/retention-0/size"
  local name
  if [ "$peers" = 1 ]; then
    for name in borg restic git; do du -s -B1 "$d/$name-repo" | cut -f1 >"$d/$name-size"; done
  fi
  # The oldest kept checkpoint brought back three times, alternating with `git checkout` of the
  # same turn's commit; the scene is edited again (untimed) before every round after the first.
  local round oldest_seq="" commit s e
  : >"$d/restores.txt"
  for round in 1 2 3; do
    local order=(ours git)
    [ "$peers" = 1 ] || order=(ours)
    [ $((round % 2)) -eq 0 ] && [ "$peers" = 1 ] && order=(git ours)
    for name in "${order[@]}"; do
      [ "$round" -gt 1 ] && python3 "$work/edit.py" "$d/ship.blend"
      sync
      case $name in
        ours)
          s=$(date +%s%N)
          oldest_seq=$("$probe" restore-oldest "$d/store" "$d/ship.blend" | cut -d' ' -f2)
          e=$(date +%s%N) ;;
        git)
          # The oldest kept checkpoint is the first turn the pass keeps: turns - keep + 1.
          commit=$(awk -v t=$((rturns - keep + 1)) '$1 == t {print $2}' "$d/git-commits.txt")
          s=$(date +%s%N)
          git --git-dir="$d/git-repo" --work-tree="$d" checkout -q "$commit" -- ship.blend
          e=$(date +%s%N) ;;
      esac
      echo "$name $(( (e - s) / 1000000 ))" >>"$d/restores.txt"
    done
  done
  python3 - "$work/retention-0" "$d" "$keep" "$rturns" "$peers" "$oldest_seq" <<'RETENTION'
import os, statistics, sys
without_dir, with_dir, keep, count, peers, oldest = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1", sys.argv[6]
def turns(folder):
    return [tuple(map(float, line.split()[1:])) for line in open(folder + "/turns.txt") if line.startswith("turn ")]
def number(path):
    return int(open(path).read())
without, with_retention = turns(without_dir), turns(with_dir)
plain = statistics.median(c for _, c, _ in without)
dropping = [(c, r) for n, c, r in with_retention if n > keep]
commit = statistics.median(c for c, _ in dropping)
retention = statistics.median(r for _, r in dropping)
whole = statistics.median(c + r for c, r in dropping)
print("retention case: %d turns, keep %d, the same scene every turn" % (count, keep))
print("  commit ms without retention (median)   %8.0f" % plain)
print("  commit ms with retention (median)      %8.0f" % commit)
print("  retention pass ms (median, %d turns)   %8.0f" % (len(dropping), retention))
print("  retention / commit                     %8.2f (goal <= 0.25)" % (retention / commit))
# A pass that obliterates a batch of dropped checkpoints' content at once costs more than the ones
# between: the means count every pass's share.
mean_commit = statistics.mean(c for c, _ in dropping)
mean_retention = statistics.mean(r for _, r in dropping)
print("  retention pass ms (mean), slowest      %8.0f %8.0f" % (mean_retention, max(r for _, r in dropping)))
print("  retention / commit, means              %8.2f" % (mean_retention / mean_commit))
print("  turn ms, commit and pass (median)      %8.0f" % whole)
ours = number(with_dir + "/size")
scene = number(with_dir + "/scene-size")
print("  ours store bytes on disk, without the pass  %d" % number(without_dir + "/size"))
print("  ours store bytes on disk                    %d (%d without the working copy's scene)" % (ours, ours - scene))
restores = {}
for line in open(with_dir + "/restores.txt"):
    name, ms = line.split()
    restores.setdefault(name, []).append(float(ms))
ours_restore = statistics.median(restores["ours"])
print("  restore of the oldest kept checkpoint (number %s) ms (median)  %8.0f" % (oldest, ours_restore))
if peers:
    peer_times = {}
    for line in open(with_dir + "/peers.txt"):
        name, turn, ms = line.split()
        if int(turn) > keep: peer_times.setdefault(name, []).append(float(ms))
    for name in ("borg", "restic", "git"):
        median = statistics.median(peer_times[name])
        print("  %-6s turn ms (median, same turns)    %8.0f   ours/%s %.2f" % (name, median, name, whole / median))
    for name in ("restic", "borg", "git"):
        size = number(with_dir + "/%s-size" % name)
        print("  %-6s repository bytes on disk   %14d   ours/%s %.2f, without the working copy's scene %.2f"
              % (name, size, name, ours / size, (ours - scene) / size))
    git_restore = statistics.median(restores["git"])
    print("  git checkout of the same turn ms (median)  %8.0f   ours/git restore %.2f" % (git_restore, ours_restore / git_restore))
RETENTION
}
if [ "$mode" = retention ]; then
  retention_case
  exit 0
fi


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
