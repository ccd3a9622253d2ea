#!/bin/bash
# Runs every test of a build COUNT times, in parallel and in a random order each round, and
# lists the tests that failed with how often. A flaky test shows up here long before it
# fails someone's unrelated change. Exits 0 only when every run of every test passed.
#
# Usage: tests/loop.sh [-n COUNT] [-j JOBS] [-R REGEX] [-E REGEX] [-k] [BUILD_DIR]
#   -n COUNT  rounds (default 50)
#   -j JOBS   tests run at once (default: the number of processors)
#   -R/-E     only / not the tests matching REGEX (as ctest)
#   -k        keep the output of every round, not only of the failing ones
#   BUILD_DIR the configured and built tree (default: build)
# The output of each failing round is kept under a fresh folder in $TMPDIR, named at the end.
set -u

count=50
jobs=$(nproc)
include=()
exclude=()
keep_all=0
while getopts "n:j:R:E:kh" option; do
  case $option in
    n) count=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R) include=(-R "$OPTARG") ;;
    E) exclude=(-E "$OPTARG") ;;
    k) keep_all=1 ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-build}

if ! [[ $count =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "loop.sh: COUNT and JOBS are positive numbers" >&2
  exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "loop.sh: $build is not a configured build folder" >&2
  exit 2
fi
build=$(cd "$build" && pwd)

logs=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-loop.XXXXXX") || exit 1
failed_list=$build/Testing/Temporary/LastTestsFailed.log
declare -A failures=()
failed_rounds=0
started=$SECONDS

total=$(cd "$build" && ctest -N "${include[@]}" "${exclude[@]}" | sed -n 's/^Total Tests: //p')
echo "loop.sh: $total tests x $count rounds, $jobs at once, in $build"

for ((round = 1; round <= count; round++)); do
  rm -f "$failed_list"
  log=$logs/round-$round.log
  (cd "$build" && ctest -j "$jobs" --schedule-random --output-on-failure "${include[@]}" "${exclude[@]}") >"$log" 2>&1
  status=$?
  if [ $status -eq 0 ]; then
    [ $keep_all -eq 1 ] || rm -f "$log"
    printf 'round %d/%d: ok\n' "$round" "$count"
    continue
  fi
  failed_rounds=$((failed_rounds + 1))
  names=()
  if [ -f "$failed_list" ]; then
    # Lines are "<number>:<name>".
    while IFS=: read -r _ name; do
      [ -n "$name" ] && names+=("$name")
    done <"$failed_list"
  fi
  if [ ${#names[@]} -eq 0 ]; then
    names=("(ctest exited with $status; see the log)")
  fi
  for name in "${names[@]}"; do
    failures[$name]=$((${failures[$name]:-0} + 1))
  done
  printf 'round %d/%d: FAILED %s (log: %s)\n' "$round" "$count" "${names[*]}" "$log"
done

elapsed=$((SECONDS - started))
echo
if [ ${#failures[@]} -eq 0 ]; then
  echo "loop.sh: all $total tests passed $count times (${elapsed} s)"
  [ $keep_all -eq 1 ] || rmdir "$logs" 2>/dev/null
  exit 0
fi
echo "loop.sh: $failed_rounds of $count rounds failed (${elapsed} s); failures per test:"
for name in "${!failures[@]}"; do
  printf '  %4d/%d  %s\n' "${failures[$name]}" "$count" "$name"
done | sort -k3
echo "logs: $logs"
exit 1
