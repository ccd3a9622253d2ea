#!/usr/bin/env bash
# Usage: bench/kestrine_repository/run.sh [build-folder] [files] [folders] [rounds] [keep-folder]
# Repository open and verification against git on one tree, page cache warm, hyperfine in
# rounds whose order alternates; medians of every run. The tree: files (default 100,000) of 1-16 KiB random bytes in
# folders (default 1,000), committed once by `kestrine-probe` and by git (its folder outside the
# tree). Timed, same run:
#   (1) open with `Read` + verify state without healing (kestrine_verify_probe) vs `git fsck --full`;
#   (2) open with `Write` + release: lock, configuration, identity files, instance and both stores
#       (kestrine_repository_open_probe) vs `git status --porcelain` on the unchanged tree.
# With keep-folder the tree is made there once and kept for later runs; else it lives under
# $TMPDIR and is removed at the end.
set -euo pipefail
. "$(dirname "$0")/../common/alternated_rounds.sh"
build=${1:-build}
files=${2:-100000}
folders=${3:-1000}
runs=${4:-4}  # rounds of 5 runs each side
keep=${5:-}
open_probe=$(realpath "$build/bin/kestrine_repository_open_probe")
verify_probe=$(realpath "$build/bin/kestrine_verify_probe")
driver=$(realpath "$build/bin/kestrine-probe")
for p in "$open_probe" "$verify_probe" "$driver"; do
  [ -x "$p" ] || { echo "build kestrine_repository_open_probe, kestrine_verify_probe and kestrine-probe first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }
if [ -n "$keep" ]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-repository-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
tree="$work/tree"
gitdir="$work/git"
git="git --git-dir=$gitdir --work-tree=$tree"

if [ ! -f "$work/made" ]; then
  rm -rf "$tree" "$gitdir"
  python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$tree" "$files" "$folders" 22 --folder-digits 4 --os-random
  "$driver" init "$tree" >/dev/null
  "$driver" commit "$tree" -m tree >/dev/null
  $git init -q
  $git config user.email bench@example.invalid
  $git config user.name bench
  $git config gc.auto 0
  echo ".kestrine/" >"$gitdir/info/exclude"
  $git add -A
  $git commit -qm tree
  touch "$work/made"
fi
"$verify_probe" "$tree" >/dev/null || { echo "the repository does not verify" >&2; exit 1; }
"$open_probe" "$tree" >/dev/null || { echo "the repository does not open" >&2; exit 1; }
$git status --porcelain >/dev/null

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }


read -r ours theirs n <<<"$(alternated_rounds "$work/verify" "$runs" ours "$verify_probe $tree" theirs "$git fsck --full")"
printf '(1) verify  %9.2f ms  git fsck --full        %9.2f ms  ratio %s  (%d runs each)  peak RSS ours %s KiB, git %s KiB\n' \
  "$ours" "$theirs" "$(python3 -c "print('%.3f' % ($ours / $theirs))")" "$n" "$(rss "$verify_probe" "$tree")" \
  "$(rss $git fsck --full)"

read -r ours theirs n <<<"$(alternated_rounds "$work/open" "$((runs * 2))" ours "$open_probe $tree" theirs "$git status --porcelain")"
printf '(2) open    %9.2f ms  git status --porcelain %9.2f ms  ratio %s  (%d runs each)  peak RSS ours %s KiB, git %s KiB\n' \
  "$ours" "$theirs" "$(python3 -c "print('%.3f' % ($ours / $theirs))")" "$n" "$(rss "$open_probe" "$tree")" \
  "$(rss $git status --porcelain)"

# What (2) spends outside the open: the same probe timed by its own clock over 10 opens in one
# process (the last one's time, median of 5 processes), and the probe's start-up and exit alone
# (its usage message: loading its shared libraries).
inner=$(for k in 1 2 3 4 5; do "$open_probe" "$tree" 10 | awk '{print $2}'; done | sort -n | sed -n 3p)
hyperfine -N -i --warmup 1 --runs 20 --export-json "$work/startup.json" "$open_probe" >/dev/null 2>&1
startup=$(python3 -c "import json,statistics; print('%.2f' % (statistics.median(json.load(open('$work/startup.json'))['results'][0]['times']) * 1000))")
printf '(2) in-process open + release %s ms; the probe'"'"'s start-up and exit alone %s ms\n' "$inner" "$startup"
