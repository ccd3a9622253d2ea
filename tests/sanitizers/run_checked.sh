#!/bin/bash
# Runs one test of a sanitized build and fails it when any process of the run wrote a sanitizer
# report: the test binary itself or a child it started (a fake server, a helper program), whose
# exit status the test may never look at. Every report goes to a file in a folder of this run's
# own (the sanitizers' log_path, passed down through the environment), and is printed here.
# Usage: run_checked.sh <program> [args...]
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi

reports=$(mktemp -d "${TMPDIR:-/tmp}/sanitizer-reports.XXXXXX") || exit 1
trap 'rm -rf "$reports"' EXIT
for name in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
  if [ -n "${!name:-}" ]; then
    export "$name=${!name}:log_path=$reports/report"
  fi
done

"$@"
status=$?

found=0
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  found=1
  echo "==== sanitizer report of process ${report##*.}"
  cat "$report"
done
if [ "$found" -ne 0 ]; then
  echo "run_checked.sh: a process of this test wrote a sanitizer report" >&2
  [ "$status" -eq 0 ] && status=1
fi
exit "$status"
