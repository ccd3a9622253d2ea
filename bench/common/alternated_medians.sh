# Shared by the benchmark scripts; sourced, not run.

# Runs each tool's command after its untimed set-up, round after round, the
# order reversed every other round; the first round warms the page cache and
# is not counted. Arguments: the runs, then name, set-up and command of each
# tool; prints each tool's median in milliseconds, in the order given.
alternated_medians() {
  python3 - "$@" <<'PY'
import shlex, statistics, subprocess, sys, time
runs = int(sys.argv[1])
tools = [sys.argv[i:i + 3] for i in range(2, len(sys.argv), 3)]
times = [[] for _ in tools]
quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
for r in range(runs + 1):
    order = list(range(len(tools))) if r % 2 == 0 else list(reversed(range(len(tools))))
    for i in order:
        _, prepare, command = tools[i]
        subprocess.run(["bash", "-c", prepare], **quiet)
        start = time.perf_counter()
        subprocess.run(shlex.split(command), **quiet)
        if r > 0:
            times[i].append((time.perf_counter() - start) * 1000)
print(" ".join("%.1f" % statistics.median(t) for t in times))
PY
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
