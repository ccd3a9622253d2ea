#!/usr/bin/env bash
# Usage: bench/kestrine_scan/run.sh [build-folder] [files-A] [folders-A] [files-B] [MiB-per-file-B] [rounds]
# The working-directory scan against `git status --porcelain`, page cache warm, hyperfine in rounds
# (default 4, 5 runs of each side per round) whose order alternates; medians of every run.
# Tree A: files-A files (default 100,000) of 1-16 KiB random bytes in folders-A folders (default
# 1,000); tree B: files-B files (default 20) of MiB-per-file-B MiB (default 64). File times are set
# 10 s back. Untimed set-up per tree: the tree stored as a state, one recording scan, stores
# flushed; git (its folder outside the tree) init, add -A, commit, one status; then a sync, so that
# the write-back of the set-up (a gigabyte and more) does not run beside the timed runs (again
# after the change). Timed: the probe (open the stores, read the stored state as base and working
# state, scan in a recording mode, write no state, print the counts) against git status, unchanged
# and with 1% changed (A: 1% of the files rewritten with the same size; B: 1% of one file's bytes,
# mid-file). The unchanged run fails unless every file is settled by its time and none is read.
# Then the floor of any scan of the tree, against git status in the same run: the probe's bare
# listing (every folder listed with the facts of its files, nothing else) on 1 thread and on one
# per processor (the scan's workers: the probe runs on the library's own runtime). Everything
# lives under $TMPDIR and is removed at the end.
set -euo pipefail
. "$(dirname "$0")/../common/alternated_rounds.sh"
build=${1:-build}
files_a=${2:-100000}
folders_a=${3:-1000}
files_b=${4:-20}
mib_b=${5:-64}
rounds=${6:-4}
workers=${KESTRINE_MAX_THREADS:-$(nproc)}
probe=$(realpath "$build/bin/kestrine_scan_probe")
[ -x "$probe" ] || { echo "build the kestrine_scan_probe target first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_tree() {  # kind folder
  python3 - "$1" "$2" "$files_a" "$folders_a" "$files_b" "$mib_b" <<'PY'
import os, random, sys
kind, root, files_a, folders_a, files_b, mib_b = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
rng = random.Random(22)
if kind == "A":
    per = max(1, files_a // folders_a)
    for d in range(folders_a):
        folder = os.path.join(root, f"d{d:04}")
        os.makedirs(folder, exist_ok=True)
        for f in range(per):
            with open(os.path.join(folder, f"f{f:04}.bin"), "wb") as out:
                out.write(os.urandom(rng.randint(1024, 16384)))
else:
    os.makedirs(root, exist_ok=True)
    for f in range(files_b):
        with open(os.path.join(root, f"big{f:02}.bin"), "wb") as out:
            for _ in range(mib_b):
                out.write(os.urandom(1 << 20))
PY
  find "$2" -type f -exec touch -d '10 seconds ago' {} +
}

change_tree() {  # kind folder
  python3 - "$1" "$2" <<'PY'
import os, sys
kind, root = sys.argv[1], sys.argv[2]
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if ".kestrine" not in d)
if kind == "A":
    for path in files[:: 100]:
        size = os.path.getsize(path)
        with open(path, "r+b") as out:
            out.write(os.urandom(size))
else:
    path = files[0]
    size = os.path.getsize(path)
    with open(path, "r+b") as out:
        out.seek(size // 2)
        out.write(os.urandom(size // 100))
PY
}

peak_rss() {  # command... -> KiB
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
  cat "$work/rss"
}

for kind in A B; do
  tree="$work/tree-$kind"
  stores="$work/stores-$kind"
  gitdir="$work/git-$kind"
  mkdir -p "$stores"
  make_tree "$kind" "$tree"
  files=$(find "$tree" -type f -not -path '*/.kestrine/*' | wc -l)
  "$probe" store "$tree" "$stores" >/dev/null
  git="git --git-dir=$gitdir --work-tree=$tree"
  $git init -q
  $git config user.email bench@example.invalid
  $git config user.name bench
  $git config gc.auto 0
  $git config maintenance.auto false
  echo ".kestrine/" >"$gitdir/info/exclude"
  $git add -A
  $git commit -qm tree
  $git status --porcelain >/dev/null
  "$probe" scan "$tree" "$stores" "$files" >/dev/null || { echo "tree $kind: the unchanged scan read files" >&2; exit 1; }
  for case in unchanged changed; do
    if [ "$case" = changed ]; then change_tree "$kind" "$tree"; fi
    sync
    read -r ours theirs _ <<<"$(alternated_rounds "$work/$kind-$case" "$rounds" \
      scan "$probe scan $tree $stores" git "$git status --porcelain")"
    ratio=$(python3 -c "print('%.2f' % ($ours / $theirs))")
    printf 'tree %s (%d files) %-9s  scan %8.1f ms  git status %8.1f ms  ratio %s  peak RSS scan %s KiB, git %s KiB\n' \
      "$kind" "$files" "$case" "$ours" "$theirs" "$ratio" \
      "$(peak_rss "$probe" scan "$tree" "$stores")" "$(peak_rss $git status --porcelain)"
  done
  read -r one all theirs _ <<<"$(alternated_rounds "$work/$kind-floor" "$rounds" \
    one "$probe list $tree 1" all "$probe list $tree $workers" git "$git status --porcelain")"
  printf 'tree %s listing floor: 1 thread %8.1f ms, %s threads %8.1f ms, git status %8.1f ms  ratio (%s threads) %s\n' \
    "$kind" "$one" "$workers" "$all" "$theirs" "$workers" "$(python3 -c "print('%.2f' % ($all / $theirs))")"
  "$probe" scan "$tree" "$stores" | sed "s/^/tree $kind counts after the change: /"
  rm -rf "$tree" "$stores" "$gitdir" || true
done
