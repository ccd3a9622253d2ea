#!/usr/bin/env bash
# Usage: bench/kestrine_realize/run_blender.sh [build-folder] [saves] [objects] [runs]
# Restoring the middle save of a real Blender save series: `kestrine-probe restore` against
# `git checkout <rev> -- scene.blend`, in the same run, alternated, page cache warm.
#
# Needs Debian's blender, for this benchmark only (never for the tests):
#   apt-get install -y --no-install-recommends blender
# The series comes from blender_save_series.py (run as `blender -b --python`): a scene of
# objects (default 3,000) saved saves times (default 9) with small edits between saves.
# Untimed set-up: every save is copied to scene.blend and committed, by kestrine-probe in its
# working copy and by git in its own (git's folder outside the tree, no gc). Timed, runs times
# (default 7), each tool's turn alternating which goes first: put the newest save back
# (kestrine: restore of the head, which leaves nothing staged; git: checkout of the last
# commit), then restore the middle save. Both results are compared with the middle save.
# Medians, the ratio kestrine/git and each tool's peak RSS are printed. With RENAME_PEER=1 a
# third tool joins the alternation, `cp` of the save beside the file and `mv` over it: what the
# file system itself charges for replacing the file by rename (the write-out the rename forces,
# the old file's blocks freed, with a discard where the file system is mounted with one), the
# part of ours git never pays: it leaves the new file's pages dirty and unlinks an old file that
# never had blocks. Off by default: its write-outs share the disk with the other tools' runs.
# With BASELINE set to
# another build folder, that build's kestrine-probe restores too, in the same alternation, on a
# working copy of its own (a before/after comparison in one run).
# Profile one restore of ours: PROFILE=perf (perf record, needs linux-perf) or PROFILE=callgrind
# (valgrind); the report's top lines are printed. With PHASES=1, runs more restores of ours after
# the timed ones and prints the median of each of its steps (kestrine-probe's KESTRINE_PROBE_PHASES).
# Everything lives under $TMPDIR and is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
saves=${2:-9}
objects=${3:-3000}
runs=${4:-7}
probe=$(realpath "$build/bin/kestrine-probe")
[ -x "$probe" ] || { echo "build the kestrine-probe target first" >&2; exit 1; }
for tool in blender git python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (blender: apt-get install -y --no-install-recommends blender)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-blender-realize.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync}
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

blender -b --factory-startup --python "$here/blender_save_series.py" -- "$work/series" "$saves" "$objects" \
  >"$work/blender.log" 2>&1 || { tail -20 "$work/blender.log" >&2; exit 1; }

kt="$work/kestrine" gt="$work/gittree"
mkdir -p "$kt" "$gt"
git="git --git-dir=$work/git --work-tree=$gt"
$git init -q
$git config gc.auto 0
$git config maintenance.auto false
"$probe" init "$kt" >/dev/null
baseline=${BASELINE:+$(realpath "$BASELINE/bin/kestrine-probe")}
bt="$work/baseline"
if [ -n "$baseline" ]; then mkdir -p "$bt" && "$baseline" init "$bt" >/dev/null; fi
kestrine_revs=() git_revs=() baseline_revs=()
for save in "$work"/series/save-*.blend; do
  cp "$save" "$kt/scene.blend"
  cp "$save" "$gt/scene.blend"
  kestrine_revs+=("$("$probe" commit "$kt" -m "$(basename "$save")" | python3 -c 'import json,sys; print(json.load(sys.stdin)["revision"])')")
  $git add -A && $git commit -qm "$(basename "$save")"
  git_revs+=("$($git rev-parse HEAD)")
  if [ -n "$baseline" ]; then
    cp "$save" "$bt/scene.blend"
    baseline_revs+=("$("$baseline" commit "$bt" -m "$(basename "$save")" | python3 -c 'import json,sys; print(json.load(sys.stdin)["revision"])')")
  fi
done
middle=$(( saves / 2 ))
middle_file=$(printf '%s/series/save-%02d.blend' "$work" "$middle")
last=$(( saves - 1 ))

python3 - "$probe" "$kt" "$work/git" "$gt" "${kestrine_revs[$middle]}" "${kestrine_revs[$last]}" \
  "${git_revs[$middle]}" "${git_revs[$last]}" "$middle_file" "$runs" "$baseline" "$bt" \
  "${baseline_revs[$middle]:-}" "${baseline_revs[$last]:-}" <<'PY'
import filecmp, os, statistics, subprocess, sys, time
probe, kt, gitdir, gt, k_mid, k_last, g_mid, g_last, middle_file, runs, baseline, bt, b_mid, b_last = sys.argv[1:]
rename_peer = os.environ.get("RENAME_PEER", "")
git = ["git", f"--git-dir={gitdir}", f"--work-tree={gt}"]
def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
def timed(cmd):
    start = time.perf_counter()
    run(cmd)
    return (time.perf_counter() - start) * 1000
tools = {
    "kestrine restore": ([probe, "restore", kt, k_last], [probe, "restore", kt, k_mid], os.path.join(kt, "scene.blend")),
    "git checkout": (git + ["checkout", g_last, "--", "scene.blend"], git + ["checkout", g_mid, "--", "scene.blend"],
                     os.path.join(gt, "scene.blend")),
}
# The file system's own cost of putting a file back by rename, with nothing
# decoded or checked: copy the save beside the file, rename it over (what a
# restore that keeps the old file whole until a new one replaces it cannot do
# with less; where the file system frees blocks with a discard, the rename
# waits for the old file's).
rt = os.path.join(os.path.dirname(middle_file), "..", "replaced")
last_file = os.path.join(os.path.dirname(middle_file), sorted(os.listdir(os.path.dirname(middle_file)))[-1])
def replace_by_rename(source):
    target = os.path.join(rt, "scene.blend")
    return ["sh", "-c", f'cp "{source}" "{target}.tmp" && mv -f "{target}.tmp" "{target}"']
if rename_peer == "1":
    os.makedirs(rt, exist_ok=True)
    tools["cp + rename"] = (replace_by_rename(last_file), replace_by_rename(middle_file), os.path.join(rt, "scene.blend"))
if baseline:
    tools["kestrine baseline"] = ([baseline, "restore", bt, b_last], [baseline, "restore", bt, b_mid],
                                  os.path.join(bt, "scene.blend"))
times = {name: [] for name in tools}
order = list(tools)
for r in range(int(runs) + 1):  # the first round warms the page cache and is not counted
    for name in (order if r % 2 == 0 else order[::-1]):
        back, restore, result = tools[name]
        run(back)
        ms = timed(restore)
        if not filecmp.cmp(result, middle_file, shallow=False):
            sys.exit(f"{name} did not restore the middle save")
        if r > 0:
            times[name].append(ms)
size = os.path.getsize(middle_file)
print(f"blender save series: middle save {size} bytes, {runs} runs alternated")
med = {name: statistics.median(t) for name, t in times.items()}
for name, t in times.items():
    print(f"  {name:18} median {med[name]:8.1f} ms  (min {min(t):.1f}, max {max(t):.1f})")
print(f"  ratio kestrine/git {med['kestrine restore'] / med['git checkout']:.2f}")
if "cp + rename" in med:
    print(f"  ratio kestrine/(cp + rename) {med['kestrine restore'] / med['cp + rename']:.2f}")
if baseline:
    print(f"  ratio baseline/git {med['kestrine baseline'] / med['git checkout']:.2f}, "
          f"kestrine/baseline {med['kestrine restore'] / med['kestrine baseline']:.2f}")
PY

# Peak RSS of one restore each.
"$probe" restore "$kt" "${kestrine_revs[$last]}" >/dev/null
/usr/bin/time -f "%M" -o "$work/rss" "$probe" restore "$kt" "${kestrine_revs[$middle]}" >/dev/null
echo "  kestrine restore peak RSS $(cat "$work/rss") KiB"
$git checkout -q "${git_revs[$last]}" -- scene.blend
/usr/bin/time -f "%M" -o "$work/rss" $git checkout -q "${git_revs[$middle]}" -- scene.blend
echo "  git checkout peak RSS $(cat "$work/rss") KiB"

if [ "${PHASES:-}" = 1 ]; then
  for _ in $(seq "$runs"); do
    "$probe" restore "$kt" "${kestrine_revs[$last]}" >/dev/null
    KESTRINE_PROBE_PHASES=1 "$probe" restore "$kt" "${kestrine_revs[$middle]}" 2>&1 >/dev/null | tr '\n' ' '
    echo
  done | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin if line.strip()]
steps = rows[0][0::2]
print("  steps of our restore (medians, ms): " +
      ", ".join("%s %.2f" % (step, statistics.median(float(r[2 * i + 1]) for r in rows)) for i, step in enumerate(steps)))'
fi

case "${PROFILE:-}" in
  perf)
    "$probe" restore "$kt" "${kestrine_revs[$last]}" >/dev/null
    perf record -q -g -o "$work/perf.data" "$probe" restore "$kt" "${kestrine_revs[$middle]}" >/dev/null 2>&1
    perf report -i "$work/perf.data" --no-children -g none --sort dso,symbol --percent-limit 1 --stdio 2>/dev/null | grep -v "^#" | grep -v "^$" | cut -c1-150 | head -40 ;;
  callgrind)
    "$probe" restore "$kt" "${kestrine_revs[$last]}" >/dev/null
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$probe" restore "$kt" \
      "${kestrine_revs[$middle]}" >/dev/null 2>&1
    callgrind_annotate "$work/callgrind.out" 2>/dev/null | head -40 ;;
esac
