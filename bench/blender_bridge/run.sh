#!/usr/bin/env bash
# Round trips on the kept stream against the raw blocking client of the same fake extension:
# ROUNDS alternated runs of each (each its own process), medians of the time per round trip and
# the throughput ratio ours / raw (goal >= 1.0). BASELINE=<another build's blender_bridge_bench>
# adds that build's kept stream runs to the same alternation (as BaselineKeptStream[Pool]).
# Usage: [BASELINE=path] bench/blender_bridge/run.sh [build-dir] [rounds]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-9}"

cmake --build "$BUILD" --target blender_bridge_bench >/dev/null
BENCH="$BUILD/bin/blender_bridge_bench"
[ -x "$BENCH" ] || BENCH="$BUILD/bench/blender_bridge/blender_bridge_bench"

BASELINE="${BASELINE:-}"
for _ in $(seq "$ROUNDS"); do
  for name in RawBlockingClient ExecuteKeptStream ExecuteKeptStreamPool; do
    "$BENCH" --benchmark_filter="^BM_${name}\$|^BM_${name}/" --benchmark_min_time=0.5 2>/dev/null |
      awk -v name="$name" '$1 ~ "^BM_" {print name, $2, $4}'
    if [ -n "$BASELINE" ] && [ "$name" != RawBlockingClient ]; then
      "$BASELINE" --benchmark_filter="^BM_${name}\$|^BM_${name}/" --benchmark_min_time=0.5 2>/dev/null |
        awk -v name="Baseline${name#Execute}" '$1 ~ "^BM_" {print name, $2, $4}'
    fi
  done
done | python3 -c '
import statistics, sys
runs = {}
for line in sys.stdin:
    name, real, cpu = line.split()
    runs.setdefault(name, []).append((float(real), float(cpu)))
median = {name: statistics.median(r for r, _ in values) for name, values in runs.items()}
for name, values in runs.items():
    cpu = statistics.median(c for _, c in values)
    print(f"  {name:22} median {median[name] / 1000:7.1f} us per round trip (cpu {cpu / 1000:.1f} us), {len(values)} runs")
for name in ("ExecuteKeptStream", "ExecuteKeptStreamPool", "BaselineKeptStream", "BaselineKeptStreamPool"):
    if name in median:
        ratio = median["RawBlockingClient"] / median[name]
        print(f"  ratio {name} / raw (round trips per second): {ratio:.2f} (goal >= 1.00)")
'
