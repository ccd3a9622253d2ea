#!/usr/bin/env bash
# Usage: bench/kestrine_clone/run.sh [build-folder] [files] [folders] [runs]
# Cloning a committed tree into an empty folder, page cache warm, the tools alternated in the
# same run. Tree A: files (default 100,000) of 1-16 KiB random bytes in folders (default 1,000).
# Untimed set-up: a repository made in the tree, the tree staged and committed; a git repository
# of the same tree (outside it) committed. Timed, alternated: `kestrine_clone_probe clone` of the
# committed state into an empty folder (opening the stores included) against
# `git worktree add` of the commit into an empty folder. Medians, the ratio and peak RSS are
# printed. Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
build=${1:-build}
files=${2:-100000}
folders=${3:-1000}
runs=${4:-5}
probe=$(realpath "$build/bin/kestrine_clone_probe")
[ -x "$probe" ] || { echo "build the kestrine_clone_probe target first" >&2; exit 1; }
for tool in git /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-clone-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}

mkdir -p "$work/tree"
python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$work/tree" "$files" "$folders" 24
state=$("$probe" init "$work/tree")
git init -q "$work/git"
# No background repack while the tools are timed: the repository is packed once, before.
git -C "$work/git" config gc.auto 0
cp -r "$work/tree/." "$work/git/"
rm -rf "$work/git/.kestrine"
git -C "$work/git" add -A
git -C "$work/git" -c user.name=bench -c user.email=bench@example.test commit -qm tree
git -C "$work/git" gc -q  # packed, as a repository in use is (untimed)

ours=() theirs=() ours_rss=() theirs_rss=()
measure() {  # label command...
  local out start end
  start=$(date +%s.%N)
  out=$( { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -1 )
  end=$(date +%s.%N)
  echo "$(python3 -c "print(($end - $start) * 1000)") $out"
}
for run in $(seq 1 "$runs"); do
  rm -rf "$work/ours" "$work/theirs"
  git -C "$work/git" worktree prune
  sync
  if [ $((run % 2)) -eq 1 ]; then
    read -r t m < <(measure "$probe" clone "$work/tree" "$state" "$work/ours"); ours+=("$t"); ours_rss+=("$m")
    read -r t m < <(measure git -C "$work/git" worktree add -q --detach "$work/theirs" HEAD); theirs+=("$t"); theirs_rss+=("$m")
  else
    read -r t m < <(measure git -C "$work/git" worktree add -q --detach "$work/theirs" HEAD); theirs+=("$t"); theirs_rss+=("$m")
    read -r t m < <(measure "$probe" clone "$work/tree" "$state" "$work/ours"); ours+=("$t"); ours_rss+=("$m")
  fi
done
cmp_count=$(cd "$work/ours" && find . -type f | wc -l)
echo "files cloned: $cmp_count (tree: $files)"
diff -r -q --exclude=.git "$work/ours" "$work/theirs" >/dev/null && echo "trees equal" || echo "TREES DIFFER"
python3 - "${ours[*]}" "${theirs[*]}" "${ours_rss[*]}" "${theirs_rss[*]}" <<'PY'
import statistics, sys
ours, theirs, ours_rss, theirs_rss = ([float(x) for x in a.split()] for a in sys.argv[1:5])
o, t = statistics.median(ours), statistics.median(theirs)
print(f"clone_revision median {o:.0f} ms, git worktree add median {t:.0f} ms, ratio {o / t:.2f}")
print(f"peak RSS: ours {max(ours_rss) / 1024:.0f} MiB, git {max(theirs_rss) / 1024:.0f} MiB")
PY
