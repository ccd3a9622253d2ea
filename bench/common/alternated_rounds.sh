# Shared by the benchmark scripts; sourced, not run.

# alternated_rounds <json-prefix> <rounds> <name> <command> [<name> <command>]...
# Rounds of hyperfine over the commands (one warm-up and 5 runs of each per round), the order
# reversed every other round, so that neither side always runs on a cache the other warmed and a
# host whose load drifts weighs on both alike. Prints each command's median over every run of every
# round, in milliseconds, in the order given, then the runs per command.
alternated_rounds() {
  local out=$1 rounds=$2
  shift 2
  local -a forward=("$@") backward=()
  local i
  for ((i = ${#forward[@]} - 2; i >= 0; i -= 2)); do backward+=("${forward[i]}" "${forward[i + 1]}"); done
  local round
  for round in $(seq 1 "$rounds"); do
    local -a order=("${forward[@]}")
    if [ $((round % 2)) -eq 0 ]; then order=("${backward[@]}"); fi
    local -a args=()
    for ((i = 0; i < ${#order[@]}; i += 2)); do args+=(-n "${order[i]}" "${order[i + 1]}"); done
    hyperfine -N --warmup 1 --runs 5 --export-json "$out.$round" "${args[@]}" >/dev/null
  done
  local -a names=()
  for ((i = 0; i < ${#forward[@]}; i += 2)); do names+=("${forward[i]}"); done
  python3 - "$out" "$rounds" "${names[@]}" <<'PY'
import json, statistics, sys
base, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
times = {name: [] for name in names}
for r in range(1, rounds + 1):
    for result in json.load(open(f"{base}.{r}"))["results"]:
        times[result["command"]] += result["times"]
print(" ".join("%.2f" % (statistics.median(times[name]) * 1000) for name in names), len(times[names[0]]))
PY
}
