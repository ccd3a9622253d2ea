# Shared by the benchmark scripts; sourced, not run.

# Runs each tool's command after its untimed set-up, round after round, the
# order reversed every other round; the first round warms the page cache and
# is not counted. Arguments: the runs, then name, set-up and command of each
# tool; prints each tool's median in milliseconds, in the order given. With
# --round-ratio first (two tools), it prints after the two medians their ratio
# first/second and the median of each round's own ratio (the two runs of a
# round meet the same load on a shared machine).
alternated_medians() {
  python3 - "$@" <<'PY'
import shlex, statistics, subprocess, sys, time
args = sys.argv[1:]
round_ratio = args[0] == "--round-ratio"
if round_ratio:
    args = args[1:]
runs = int(args[0])
tools = [args[i:i + 3] for i in range(1, len(args), 3)]
if round_ratio and len(tools) != 2:
    sys.exit("alternated_medians: --round-ratio takes two tools, not %d" % len(tools))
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
medians = [statistics.median(t) for t in times]
line = " ".join("%.1f" % m for m in medians)
if round_ratio:
    line += " %.2f %.2f" % (medians[0] / medians[1], statistics.median(x / y for x, y in zip(*times)))
print(line)
PY
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
