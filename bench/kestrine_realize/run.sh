#!/usr/bin/env bash
# Usage: bench/kestrine_realize/run.sh [build-folder] [blend-MiB] [files] [folders] [rewritten] [runs]
# Realizing a working copy from an edited state back to the original, page cache warm, the tools
# alternated in the same run.
# Tree L: one .blend-like file of blend-MiB MiB (default 245, the storage benchmark's generator);
# edited in 64 scattered 4 KiB spots. Tree S: files (default 10,000) of 1-16 KiB random bytes in
# folders (default 100) folders; rewritten (default 1,000) of them get new bytes of the same size.
# Untimed set-up per tree: a repository made in the tree, the tree staged and anchored as state A,
# a git copy of the tree (its folder outside) committed as A; for L also a borg and a restic
# archive of A. Then the edits: staged and anchored as state B, committed to git as B.
# Timed, each from the edited state back to A: `kestrine-probe restore` of A (the library's sync:
# open the stores, verify that the tree holds B, realize the changes, move the anchor) against
# `git checkout`
# between the two commits; for L
# also `borg extract` and `restic restore` of A over the edited file. Every run's set-up
# (untimed) puts the edited state back (a restore of the head B, which leaves
# nothing staged). Medians, ratios and peak RSS are printed. kestrine_realize_probe only writes
# the .blend-like file; bench/kestrine_realize/run_blender.sh measures a real Blender save series.
# Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
build=${1:-build}
blend_mib=${2:-245}
files=${3:-10000}
folders=${4:-100}
rewritten=${5:-1000}
runs=${6:-5}
generator=$(realpath "$build/bin/kestrine_realize_probe")
[ -x "$generator" ] || { echo "build the kestrine_realize_probe target first" >&2; exit 1; }
probe=$(realpath "$build/bin/kestrine-probe")
[ -x "$probe" ] || { echo "build the kestrine-probe target first" >&2; exit 1; }
# With BASELINE set to another build folder, that build's kestrine-probe restores the same
# working copy too, in the same alternation (a before/after comparison in one run).
baseline=${BASELINE:+$(realpath "$BASELINE/bin/kestrine-probe")}
revision_of() { python3 -c 'import json,sys; line=json.load(sys.stdin); sys.exit(line["error"]) if not line["ok"] else print(line["revision"])'; }
for tool in git borg restic /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-realize-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}
export BORG_BASE_DIR="$work/borg-home" BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"

make_tree() {  # kind folder
  mkdir -p "$2"
  if [ "$1" = L ]; then
    "$generator" blend "$2/scene.blend" $((blend_mib << 20))
  else
    python3 "$(dirname "${BASH_SOURCE[0]}")/../common/small_tree.py" "$2" "$files" "$folders" 24
  fi
  find "$2" -type f -exec touch -d '10 seconds ago' {} +
}

edit_tree() {  # kind folder
  python3 - "$1" "$2" "$rewritten" <<'PY'
import os, random, sys
kind, root, rewritten = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(2424)
files = sorted(os.path.join(d, f) for d, ds, fs in os.walk(root) for f in fs if ".kestrine" not in d.split(os.sep))
if kind == "L":
    path = files[0]
    size = os.path.getsize(path)
    with open(path, "r+b") as out:
        for spot in range(64):
            out.seek((size // 64) * spot + rng.randrange(max(1, size // 64 - 4096)))
            out.write(rng.randbytes(4096))
else:
    step = max(1, len(files) // rewritten)
    for path in files[::step][:rewritten]:
        size = os.path.getsize(path)
        with open(path, "wb") as out:
            out.write(rng.randbytes(size))
PY
}

peak_rss() {  # prepare-command command -> KiB
  bash -c "$1" >/dev/null 2>&1
  /usr/bin/time -f "%M" -o "$work/rss" bash -c "exec $2" >/dev/null 2>&1 || true
  cat "$work/rss"
}

. "$(dirname "${BASH_SOURCE[0]}")/../common/alternated_medians.sh"

for kind in L S; do
  tree="$work/tree-$kind"
  gitdir="$work/git-$kind"
  gittree="$work/gittree-$kind"
  make_tree "$kind" "$tree"
  count=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | cut -f1)
  cp -a "$tree" "$gittree"
  "$probe" init "$tree" >/dev/null
  a=$("$probe" commit "$tree" -m A | revision_of)
  git="git --git-dir=$gitdir --work-tree=$gittree"
  $git init -q
  $git config user.email bench@example.invalid
  $git config user.name bench
  $git config gc.auto 0
  $git config maintenance.auto false
  $git add -A
  $git commit -qm A
  git_a=$($git rev-parse HEAD)
  if [ "$kind" = L ]; then
    borg init -e none "$work/borg" >/dev/null 2>&1
    (cd "$gittree" && borg create "$work/borg::A" scene.blend >/dev/null 2>&1)
    restic init -q -r "$work/restic" >/dev/null
    (cd "$gittree" && restic -q -r "$work/restic" backup scene.blend >/dev/null)
    cp "$tree/scene.blend" "$work/scene-A.blend"
  fi

  edit_tree "$kind" "$tree"
  rm -rf "$gittree" && mkdir -p "$gittree"
  (cd "$tree" && tar --exclude=.kestrine -cf - .) | (cd "$gittree" && tar -xf -)
  b=$("$probe" commit "$tree" -m B | revision_of)
  $git add -A
  $git commit -qm B
  git_b=$($git rev-parse HEAD)
  [ "$a" != "$b" ] || { echo "tree $kind: the edits made no new state" >&2; exit 1; }
  # The probe's timed run goes B -> A; its set-up goes A -> B (the head), so start at A.
  "$probe" restore "$tree" "$a" >/dev/null
  if [ "$kind" = L ]; then cp "$gittree/scene.blend" "$work/scene-B.blend"; fi

  realize_prep="$probe restore $tree $b"
  realize_cmd="$probe restore $tree $a"
  git_prep="$git checkout -q $git_b"
  git_cmd="$git checkout -q $git_a"
  args=("kestrine restore $kind" "$realize_prep" "$realize_cmd"
        "git checkout $kind" "$git_prep" "$git_cmd")
  if [ "$kind" = L ]; then
    mkdir -p "$work/borg-out" "$work/restic-out"
    borg_prep="cp $work/scene-B.blend $work/borg-out/scene.blend"
    borg_cmd="bash -c 'cd $work/borg-out && borg extract $work/borg::A'"
    restic_prep="cp $work/scene-B.blend $work/restic-out/scene.blend"
    restic_cmd="restic -q -r $work/restic restore latest --target $work/restic-out"
    args+=("borg extract $kind" "$borg_prep" "$borg_cmd"
           "restic restore $kind" "$restic_prep" "$restic_cmd")
  fi
  if [ -n "$baseline" ]; then
    args+=("kestrine baseline $kind" "$baseline restore $tree $b" "$baseline restore $tree $a")
  fi
  read -r -a m <<<"$(alternated_medians "$runs" "${args[@]}")"

  # Every tool ended on A: the same bytes as the original.
  $git diff --quiet "$git_a" || { echo "tree $kind: git did not reach A" >&2; exit 1; }
  diff -rq --exclude=.kestrine "$tree" "$gittree" >/dev/null || { echo "tree $kind: realize did not reach A" >&2; exit 1; }
  if [ "$kind" = L ]; then
    cmp -s "$work/scene-A.blend" "$work/borg-out/scene.blend" || { echo "borg did not reach A" >&2; exit 1; }
    cmp -s "$work/scene-A.blend" "$work/restic-out/scene.blend" || { echo "restic did not reach A" >&2; exit 1; }
  fi

  printf 'tree %s (%d files, %d bytes)\n' "$kind" "$count" "$bytes"
  printf '  kestrine restore        %9.1f ms  peak RSS %s KiB  (%s)\n' "${m[0]}" \
    "$(peak_rss "$realize_prep" "$realize_cmd")" "$("$probe" restore "$tree" "$b" >/dev/null && "$probe" restore "$tree" "$a")"
  printf '  git checkout            %9.1f ms  peak RSS %s KiB  ratio kestrine/git %s\n' "${m[1]}" \
    "$(peak_rss "$git_prep" "$git_cmd")" "$(ratio "${m[0]}" "${m[1]}")"
  if [ "$kind" = L ]; then
    printf '  borg extract            %9.1f ms  peak RSS %s KiB  ratio kestrine/borg %s\n' "${m[2]}" \
      "$(peak_rss "$borg_prep" "$borg_cmd")" "$(ratio "${m[0]}" "${m[2]}")"
    printf '  restic restore          %9.1f ms  peak RSS %s KiB  ratio kestrine/restic %s\n' "${m[3]}" \
      "$(peak_rss "$restic_prep" "$restic_cmd")" "$(ratio "${m[0]}" "${m[3]}")"
  fi
  if [ -n "$baseline" ]; then
    printf '  kestrine baseline       %9.1f ms  ratio baseline/git %s, kestrine/baseline %s\n' "${m[-1]}" \
      "$(ratio "${m[-1]}" "${m[1]}")" "$(ratio "${m[0]}" "${m[-1]}")"
  fi
  rm -rf "$tree" "$gittree" "$gitdir" "$work/borg" "$work/restic" "$work"/*-out "$work"/scene-*.blend || true
done
