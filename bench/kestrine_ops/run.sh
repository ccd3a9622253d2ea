#!/usr/bin/env bash
# Usage: bench/kestrine_ops/run.sh [build-folder] [files] [folders] [changed] [big-MB] [runs]
# The file operations against their named peers, page cache warm, hyperfine, medians.
# (1) file stage of the root with scan after `changed` files (default 1,000) of tree A (files,
#     default 100,000, of 1-16 KiB in folders, default 1,000; committed) were rewritten with the
#     same size, against `git add -A` on the same tree (git's folder outside it). Before each run
#     the stage is undone (staged anchor dropped; `git reset -q`), so every run stages the change.
# (3) file info with hashing of one big-MB file (default 245) that differs from its stored
#     version, against `b3sum` of the same file.
# Peak RSS from /usr/bin/time. Everything lives under $TMPDIR and is removed at the end.
# OPS_CASES picks the cases: "1" runs case (1) only, "3" case (3) only (default: "1 3").
set -euo pipefail
build=${1:-build}
files=${2:-100000}
folders=${3:-1000}
changed=${4:-1000}
big_mb=${5:-245}
runs=${6:-10}
cases=" ${OPS_CASES:-1 3} "
probe=$(realpath "$build/bin/kestrine_ops_probe")
. "$(dirname "$0")/alternate.sh"
[ -x "$probe" ] || { echo "build the kestrine_ops_probe target first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }
command -v b3sum >/dev/null || { echo "b3sum is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-ops-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median_of() {  # json -> "median-ms ..."
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.1f" % (x["median"]*1000) for x in r))' "$1"
}
peak_rss() {  # command... -> KiB
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
  cat "$work/rss"
}

# ---- (1) file stage vs git add -A on tree A
if [[ "$cases" == *" 1 "* ]]; then  # (the body is not indented: it holds here-documents)
tree="$work/tree"
python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$tree" "$files" "$folders" 22 --folder-digits 4 --os-random
find "$tree" -type f -exec touch -d '10 seconds ago' {} +
"$probe" init "$tree" >/dev/null
export GIT_DIR="$work/git" GIT_WORK_TREE="$tree"
git init -q
printf '.kestrine/\n' > "$GIT_DIR/info/exclude"
git add -A && git -c user.email=b@x -c user.name=b commit -qm tree
python3 - "$tree" "$changed" <<'PY'
import os, sys
root, changed = sys.argv[1], int(sys.argv[2])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if ".kestrine" not in d)
step = max(1, len(files) // changed)
for path in files[::step][:changed]:
    size = os.path.getsize(path)
    with open(path, "r+b") as out:
        out.write(os.urandom(size))
PY
"$probe" stage "$tree"
hyperfine -N -w 1 -r "$runs" --export-json "$work/stage.json" \
  --prepare "$probe unstage $tree" "$probe stage $tree" \
  --prepare "git reset -q" "git add -A"
read -r ours git_ms <<<"$(median_of "$work/stage.json")"
"$probe" unstage "$tree" >/dev/null
rss_ours=$(peak_rss "$probe" stage "$tree")
git reset -q
rss_git=$(peak_rss git add -A)
unset GIT_DIR GIT_WORK_TREE
echo "stage: ours ${ours} ms, git add -A ${git_ms} ms, ratio $(python3 -c "print('%.2f' % ($ours/$git_ms))"), peak RSS ${rss_ours} KiB vs ${rss_git} KiB"
fi

[[ "$cases" == *" 3 "* ]] || exit 0

# ---- (3) file info with hashing vs b3sum
big="$work/big"
make_info_tree "$big_mb" "$big"
"$probe" info "$big" model.blend
hyperfine -N -w 1 -r "$runs" --export-json "$work/info.json" "$probe info $big model.blend" "b3sum $big/model.blend"
read -r info_ms b3_ms <<<"$(median_of "$work/info.json")"
rss_info=$(peak_rss "$probe" info "$big" model.blend)
rss_b3=$(peak_rss b3sum "$big/model.blend")
echo "info: ours ${info_ms} ms, b3sum ${b3_ms} ms, ratio $(python3 -c "print('%.2f' % ($info_ms/$b3_ms))"), peak RSS ${rss_info} KiB vs ${rss_b3} KiB"
