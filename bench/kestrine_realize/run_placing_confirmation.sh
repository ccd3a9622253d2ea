#!/usr/bin/env bash
# Usage: bench/kestrine_realize/run_placing_confirmation.sh build-folder baseline-build-folder [runs] [small-files] [large-files] [large-MiB]
# What confirming each placing in the record of an operation's writes costs: the same writes by two
# builds' `kestrine-probe`, this build's and a baseline's (a build of the revision before the
# confirmations), alternated in one run (the order reversed every other round, the first round not
# counted), page cache warm; per row the medians, their ratio build/baseline, and the median of each
# round's own ratio (the two runs of a round meet the same load on a shared machine).
# The tree: small-files (default 5,000) files of 1-4 KiB random bytes in folders of 100, large-files
# (default 3) files of large-MiB (default 32) MiB, and keep.txt. Rows:
#   merge         a merge of a branch that rewrote every file but keep.txt, which this side edited
#                 (every file written through the merge's record), on a fresh copy of the tree
#   write back    a restore from the one-file revision (keep.txt alone) to the whole tree (every
#                 file written through the restore's record)
# Each row's result is compared between the two builds. Everything lives under $TMPDIR and is
# removed at the end.
set -euo pipefail
build=${1:?the build folder}
base_build=${2:?the baseline build folder}
runs=${3:-7}
small=${4:-5000}
large=${5:-3}
large_mib=${6:-32}
probe=$(realpath "$build/bin/kestrine-probe")
baseline=$(realpath "$base_build/bin/kestrine-probe")
for p in "$probe" "$baseline"; do [ -x "$p" ] || { echo "$p: build the kestrine-probe target first" >&2; exit 1; }; done
revision_of() { python3 -c 'import json,sys; line=json.load(sys.stdin); sys.exit(line["error"]) if not line["ok"] else print(line["revision"])'; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-placing-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}

fill() {  # folder seed: every file but keep.txt given new random bytes (made where missing)
  python3 - "$1" "$2" "$small" "$large" "$large_mib" <<'PY'
import os, random, sys
root, seed, small, large, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
for i in range(small):
    folder = os.path.join(root, f"d{i // 100:04}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i % 100:02}.bin"), "wb") as out:
        out.write(rng.randbytes(rng.randint(1024, 4096)))
for i in range(large):
    with open(os.path.join(root, f"scene{i}.blend"), "wb") as out:
        for _ in range(mib):
            out.write(rng.randbytes(1 << 20))
PY
  find "$1" -path "$1/.kestrine" -prune -o -type f -exec touch -d '10 seconds ago' {} +
}

. "$(dirname "${BASH_SOURCE[0]}")/../common/alternated_medians.sh"

tree="$work/tree"
mkdir -p "$tree"
echo "the one file kept" >"$tree/keep.txt"
fill "$tree" 1
"$probe" init "$tree" >/dev/null
whole=$("$probe" commit "$tree" -m whole | revision_of)
"$probe" branch "$tree" side >/dev/null
"$probe" switch "$tree" side >/dev/null
fill "$tree" 2
"$probe" commit "$tree" -m side >/dev/null
"$probe" switch "$tree" main >/dev/null
echo "the one file kept, edited here" >"$tree/keep.txt"
sleep 0.1
"$probe" commit "$tree" -m here >/dev/null
pristine="$work/pristine"
cp -a "$tree" "$pristine"
printf 'tree: %d files of 1-4 KiB, %d of %d MiB\n' "$small" "$large" "$large_mib"

# merge: each run on a fresh copy of the tree before the merge, made untimed.
read -r -a m <<<"$(alternated_medians --round-ratio "$runs" \
  "confirmed" "rm -rf $work/a && cp -a $pristine $work/a" "$probe merge $work/a side" \
  "baseline" "rm -rf $work/b && cp -a $pristine $work/b" "$baseline merge $work/b side")"
diff -rq --exclude=.kestrine "$work/a" "$work/b" >/dev/null || { echo "merge: the two builds' trees differ" >&2; exit 1; }
printf '  %-11s build %9.1f ms   baseline %9.1f ms   ratio %s   per round %s\n' "merge" "${m[@]}"

# write back: the one-file revision made once, each tool's copy set to it untimed before each run.
"$probe" restore "$tree" "$whole" >/dev/null
find "$tree" -mindepth 1 -maxdepth 1 ! -name keep.txt ! -name .kestrine -exec rm -rf {} +
one=$("$probe" commit "$tree" -m one | revision_of)
rm -rf "$work/a" "$work/b"
cp -a "$tree" "$work/a"
cp -a "$tree" "$work/b"
read -r -a m <<<"$(alternated_medians --round-ratio "$runs" \
  "confirmed" "$probe restore $work/a $one" "$probe restore $work/a $whole" \
  "baseline" "$baseline restore $work/b $one" "$baseline restore $work/b $whole")"
diff -rq --exclude=.kestrine "$work/a" "$work/b" >/dev/null || { echo "write back: the two builds' trees differ" >&2; exit 1; }
printf '  %-11s build %9.1f ms   baseline %9.1f ms   ratio %s   per round %s\n' "write back" "${m[@]}"
