#!/usr/bin/env bash
# Usage: bench/kestrine_realize/run_small_trees.sh [build-folder] [runs] [small-files] [mixed-files] [mixed-MiB]
# Restores of trees of many small files, `kestrine-probe restore` against `git checkout` between
# the same two commits, page cache warm, the two alternated in one run (the order reversed every
# other round, the first round not counted); medians and the ratio kestrine/git per row.
# Tree S: small-files (default 20,000) files of 1-4 KiB random bytes in folders of 100, and
# keep.txt. Tree M: mixed-files (default 5,000) such files and one file of mixed-MiB (default 64)
# MiB. For each tree three revisions are committed to both tools: the whole tree, the tree cut to
# keep.txt (the one-file revision), and one round's changes over the whole tree (a tenth of the
# small files rewritten at their size, a twentieth removed, a twentieth added). Rows, each from
# the first revision named to the second (the untimed set-up goes the other way):
#   to one file   the whole tree -> the one-file revision (every small file deleted)
#   write back    the one-file revision -> the whole tree (every file written)
#   one round     the whole tree -> one round's changes
# Every restore ends on exactly the tree git checks out (compared after the runs). Everything
# lives under $TMPDIR and is removed at the end.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
small=${3:-20000}
mixed=${4:-5000}
mixed_mib=${5:-64}
probe=$(realpath "$build/bin/kestrine-probe")
[ -x "$probe" ] || { echo "build the kestrine-probe target first" >&2; exit 1; }
command -v git >/dev/null || { echo "git is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
revision_of() { python3 -c 'import json,sys; line=json.load(sys.stdin); sys.exit(line["error"]) if not line["ok"] else print(line["revision"])'; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-small-trees-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}

make_tree() {  # folder files big-MiB
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, files, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(93)
os.makedirs(root, exist_ok=True)
with open(os.path.join(root, "keep.txt"), "w") as out:
    out.write("the one file kept\n")
for i in range(files):
    folder = os.path.join(root, f"d{i // 100:04}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i % 100:02}.bin"), "wb") as out:
        out.write(rng.randbytes(rng.randint(1024, 4096)))
if big:
    with open(os.path.join(root, "scene.blend"), "wb") as out:
        for _ in range(big):
            out.write(rng.randbytes(1 << 20))
PY
  find "$1" -path "$1/.kestrine" -prune -o -type f -exec touch -d '10 seconds ago' {} +
}

cut_to_one() {  # folder
  find "$1" -mindepth 1 -maxdepth 1 ! -name keep.txt ! -name .kestrine ! -name .git -exec rm -rf {} +
}

one_round() {  # folder
  python3 - "$1" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(9393)
files = sorted(os.path.join(d, f) for d, ds, fs in os.walk(root) for f in fs
               if f.endswith(".bin") and ".kestrine" not in d.split(os.sep) and ".git" not in d.split(os.sep))
for path in files[::10]:
    size = os.path.getsize(path)
    with open(path, "wb") as out:
        out.write(rng.randbytes(size))
for path in files[5::20]:
    os.remove(path)
for n, path in enumerate(files[7::20]):
    with open(os.path.join(os.path.dirname(path), f"new{n:05}.bin"), "wb") as out:
        out.write(rng.randbytes(rng.randint(1024, 4096)))
PY
  sleep 0.1  # the commit's clock past the new files' times, so that it records them
}

. "$(dirname "${BASH_SOURCE[0]}")/../common/alternated_medians.sh"

for kind in S M; do
  if [ "$kind" = S ]; then files=$small; big=0; else files=$mixed; big=$mixed_mib; fi
  tree="$work/tree-$kind"
  gittree="$work/gittree-$kind"
  gitdir="$work/git-$kind"
  make_tree "$tree" "$files" "$big"
  git="git --git-dir=$gitdir --work-tree=$gittree"
  "$probe" init "$tree" >/dev/null
  whole=$("$probe" commit "$tree" -m whole | revision_of)
  cp -a "$tree" "$gittree" && rm -rf "$gittree/.kestrine"
  $git init -q
  $git config user.email bench@example.invalid
  $git config user.name bench
  $git config gc.auto 0
  $git config maintenance.auto false
  $git add -A && $git commit -qm whole
  git_whole=$($git rev-parse HEAD)
  cut_to_one "$tree"
  cut_to_one "$gittree"
  one=$("$probe" commit "$tree" -m one | revision_of)
  $git add -A && $git commit -qm one
  git_one=$($git rev-parse HEAD)
  "$probe" restore "$tree" "$whole" >/dev/null
  $git checkout -q "$git_whole"
  one_round "$tree"
  round=$("$probe" commit "$tree" -m round | revision_of)
  rm -rf "$gittree" && mkdir -p "$gittree"
  (cd "$tree" && tar --exclude=.kestrine -cf - .) | (cd "$gittree" && tar -xf -)
  $git add -A && $git commit -qm round
  git_round=$($git rev-parse HEAD)
  printf 'tree %s (%d small files%s)\n' "$kind" "$files" "$([ "$big" = 0 ] || echo ", one of $big MiB")"
  for row in "to one file:$whole:$one:$git_whole:$git_one" "write back:$one:$whole:$git_one:$git_whole" \
             "one round:$whole:$round:$git_whole:$git_round"; do
    IFS=: read -r name from to git_from git_to <<<"$row"
    read -r -a m <<<"$(alternated_medians "$runs" \
      "kestrine $name" "$probe restore $tree $from" "$probe restore $tree $to" \
      "git $name" "$git checkout -q $git_from" "$git checkout -q $git_to")"
    diff -rq --exclude=.kestrine "$tree" "$gittree" >/dev/null || { echo "tree $kind, $name: the trees differ" >&2; exit 1; }
    printf '  %-12s kestrine %9.1f ms   git %9.1f ms   ratio %s\n' "$name" "${m[0]}" "${m[1]}" "$(ratio "${m[0]}" "${m[1]}")"
  done
  rm -rf "$tree" "$gittree" "$gitdir"
done
