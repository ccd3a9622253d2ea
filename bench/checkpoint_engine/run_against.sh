#!/usr/bin/env bash
# Usage: bench/checkpoint_engine/run_against.sh <build> <baseline-build> [blend-MiB] [rounds]
# One build against another (the after of a store change against its before), on the same disk,
# in one run: each row runs the two builds' probes in turn, the order reversed every round, the
# first round not counted. Rows:
#   turn             `checkpoint_engine_probe turn` (the head dedupe's comparison, then the commit)
#                    of one .blend-like scene (default 64 MiB) after the bench's small edits (16
#                    scattered bytes and one 4 KiB insert, untimed, then the file synced);
#   restore          `checkpoint_engine_probe restore` of checkpoint 1 (with its pre-restore commit)
#                    after the same edits;
#   repository commit `kestrine_commit_probe commit` of a tree of small files (2,000 files of
#                    1-16 KiB in 100 folders, 200 of them rewritten, untimed, before each): the
#                    stores' puts of many groups and their synced flush, in a process of its own;
#   store put+flush  `kestrine_stores`' puts into a new store and its synced flush (STORE_PAYLOADS,
#                    default 4,000, of 16 KiB), its other stores' rows ignored.
# Each build keeps its own stores and scenes. Printed per row: each build's median ms, the ratio
# of the medians (build / baseline) and the spread of the per-round ratios (minimum, quartiles,
# maximum), then the sync, rename and write calls of one more operation of each build
# (strace -c -f, when strace is there; the store row's count its other stores' children too).
# `rounds` defaults to 12. Everything lives under $TMPDIR
# (default /tmp: name a folder on the disk the stores are meant for, not a tmpfs, or the syncs
# cost nothing; the script prints the file system it ran on) and is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { sed -n 2,3p "$0" >&2; exit 2; }
build=$1
baseline=$2
blend_mib=${3:-64}
rounds=${4:-12}
payloads=${STORE_PAYLOADS:-4000}
for b in "$build" "$baseline"; do
  for p in checkpoint_engine_probe kestrine_commit_probe kestrine_stores; do
    [ -x "$b/bin/$p" ] || { echo "build the $p target in $b first" >&2; exit 1; }
  done
done
command -v python3 >/dev/null || { echo "python3 is missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-against.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KESTRINE_IO_BACKEND=${KESTRINE_IO_BACKEND:-psync} KESTRINE_USE_SERVICE=0
echo "on $(df -T "$work" | awk 'NR == 2 {print $1 " (" $2 ")"}') under $work"
python3 - "$(realpath "$build")" "$(realpath "$baseline")" "$work" "$blend_mib" "$rounds" "$payloads" \
  "$here/../common/small_tree.py" <<'PY'
import os, random, re, shutil, statistics, subprocess, sys, time
build, baseline, work, blend_mib, rounds, payloads, small_tree = sys.argv[1:8]
blend_mib, rounds, payloads = int(blend_mib), int(rounds), int(payloads)
sides = {"new": build, "old": baseline}
rng = random.Random()
quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE}

def run(argv, env=None):
    done = subprocess.run(argv, env=env, **quiet)
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), done.stderr.decode(errors="replace")[-2000:]))

def timed(argv, env=None, output=False):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, capture_output=True)
    ms = (time.perf_counter() - start) * 1000
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), done.stderr.decode(errors="replace")[-2000:]))
    return (ms, done.stdout.decode()) if output else ms

def sync_file(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)

def edit_scene(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for _ in range(16):
        data[rng.randrange(len(data))] = rng.randrange(256)
    at = 4096 + rng.randrange(1 << 20)
    data[at:at] = rng.randbytes(4096)
    with open(path, "r+b") as out:
        out.write(data)
    sync_file(path)

def rewrite_files(root, count):
    files = sorted(os.path.join(d, f) for d, ds, fs in os.walk(root) for f in fs if ".kestrine" not in d.split(os.sep))
    for path in rng.sample(files, min(count, len(files))):
        size = os.path.getsize(path)
        with open(path, "wb") as out:
            out.write(rng.randbytes(size))
        sync_file(path)

def env_of(side):
    return dict(os.environ, KESTRINE_GLOBAL_PATH=os.path.join(work, side, "global"))

# Each side's scene, engine store and small tree, made and committed once (untimed).
for side, b in sides.items():
    d = os.path.join(work, side)
    os.makedirs(d)
    run([b + "/bin/checkpoint_engine_probe", "blend", d + "/ship.blend", str(blend_mib << 20)])
    run([b + "/bin/checkpoint_engine_probe", "commit", d + "/store", d + "/ship.blend", "1"], env_of(side))
    run(["python3", small_tree, d + "/tree", "2000", "100", "24"])
    for dirpath, _, names in os.walk(d + "/tree"):
        for name in names:
            os.utime(os.path.join(dirpath, name), (time.time() - 10, time.time() - 10))
    run([b + "/bin/kestrine_commit_probe", "init", d + "/tree"])
turn_number = {side: 1 for side in sides}

def turn(side):
    d = os.path.join(work, side)
    edit_scene(d + "/ship.blend")
    turn_number[side] += 1
    return [sides[side] + "/bin/checkpoint_engine_probe", "turn", d + "/store", d + "/ship.blend", str(turn_number[side])]

def restore(side):
    d = os.path.join(work, side)
    edit_scene(d + "/ship.blend")
    return [sides[side] + "/bin/checkpoint_engine_probe", "restore", d + "/store", d + "/ship.blend", "1"]

def commit(side):
    d = os.path.join(work, side)
    rewrite_files(d + "/tree", 200)
    return [sides[side] + "/bin/kestrine_commit_probe", "commit", d + "/tree"]

def store(side):
    d = os.path.join(work, side, "stores")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return [sides[side] + "/bin/kestrine_stores", d, str(payloads), "16384", "8"]

def store_ms(stdout):
    rate = float(re.search(r"^kestrine\s+(\d+)", stdout, re.M).group(1))
    return payloads / rate * 1000

rows = [("turn", turn, None), ("restore", restore, None), ("repository commit", commit, None),
        ("store put+flush", store, store_ms)]
print("%d MiB scene, %d rounds alternated (the first not counted), new: %s, old: %s" % (blend_mib, rounds, build, baseline))
print("%-18s %10s %10s %9s   %s" % ("row", "new ms", "old ms", "new/old", "per-round new/old: min q1 median q3 max"))
for name, prepare, parse in rows:
    times = {side: [] for side in sides}
    for r in range(rounds + 1):
        order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
        for side in order:
            argv = prepare(side)
            if parse:
                ms = parse(timed(argv, env_of(side), True)[1])
            else:
                ms = timed(argv, env_of(side))
            if r > 0:
                times[side].append(ms)
    ratios = sorted(n / o for n, o in zip(times["new"], times["old"]))
    q = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
    new, old = statistics.median(times["new"]), statistics.median(times["old"])
    print("%-18s %10.1f %10.1f %9.3f   %.3f %.3f %.3f %.3f %.3f" % (name, new, old, new / old, ratios[0], q[0], q[1], q[2], ratios[-1]))
    sys.stdout.flush()

if shutil.which("strace"):
    print("system calls of one more operation of each row (strace -c -f): new / old")
    calls = "fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2,pwrite64,write"
    for name, prepare, _ in rows:
        counts = {}
        for side in ("old", "new"):
            argv = prepare(side)
            out = os.path.join(work, "strace-" + side)
            subprocess.run(["strace", "-f", "-c", "-e", "trace=" + calls, "-o", out] + argv, env=env_of(side),
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            counts[side] = {}
            for line in open(out):
                fields = line.split()
                if len(fields) >= 5 and fields[-1] in calls.split(","):
                    counts[side][fields[-1]] = int(fields[3])
        kinds = {"syncs": ("fsync", "fdatasync", "syncfs", "sync_file_range"), "renames": ("rename", "renameat", "renameat2"),
                 "writes": ("pwrite64", "write")}
        print("  %-18s %s" % (name, "   ".join("%s %d / %d" % (k, sum(counts["new"].get(c, 0) for c in v),
                                                               sum(counts["old"].get(c, 0) for c in v)) for k, v in kinds.items())))
PY
