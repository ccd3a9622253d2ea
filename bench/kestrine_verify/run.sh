#!/usr/bin/env bash
# Usage: bench/kestrine_verify/run.sh [build-folder] [files] [folders] [runs]
# Repository verification against `git fsck --full`, page cache warm, hyperfine. The tree: files
# (default 100,000) of 1-16 KiB random bytes in folders (default 1,000). Untimed set-up:
# `kestrine-probe init` and `commit` of the tree; git (its folder outside the tree) init, add -A,
# commit. Timed: the probe (open without write access, verify the immutable store without
# healing and the anchored state) against git fsck --full. Everything lives under $TMPDIR and is
# removed at the end.
set -euo pipefail
build=${1:-build}
files=${2:-100000}
folders=${3:-1000}
runs=${4:-10}
probe=$(realpath "$build/bin/kestrine_verify_probe")
driver=$(realpath "$build/bin/kestrine-probe")
[ -x "$probe" ] && [ -x "$driver" ] || { echo "build the kestrine_verify_probe and kestrine-probe targets first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
gitdir="$work/git"

python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$tree" "$files" "$folders" 22 --folder-digits 4 --os-random
"$driver" init "$tree" >/dev/null
"$driver" commit "$tree" -m tree >/dev/null
git="git --git-dir=$gitdir --work-tree=$tree"
$git init -q
$git config user.email bench@example.invalid
$git config user.name bench
$git config gc.auto 0
echo ".kestrine/" >"$gitdir/info/exclude"
$git add -A
$git commit -qm tree
"$probe" "$tree" >/dev/null || { echo "the repository does not verify" >&2; exit 1; }

hyperfine --warmup 2 --runs "$runs" --export-json "$work/verify.json" \
  -n "verify" "$probe $tree" -n "git fsck --full" "$git fsck --full" >/dev/null
read -r ours theirs <<<"$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.1f" % (x["median"]*1000) for x in r))' "$work/verify.json")"
ratio=$(python3 -c "print('%.2f' % ($ours / $theirs))")
/usr/bin/time -f "%M" -o "$work/rss-git" $git fsck --full >/dev/null 2>&1 || true
printf '%d files in %d folders  verify %8.1f ms  git fsck --full %8.1f ms  ratio %s  peak RSS verify %s KiB, git %s KiB\n' \
  "$files" "$folders" "$ours" "$theirs" "$ratio" "$("$probe" "$tree" | sed 's/.*rss_kib //')" "$(cat "$work/rss-git")"
