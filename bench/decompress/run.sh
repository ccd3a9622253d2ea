#!/usr/bin/env bash
# Usage: bench/decompress/run.sh [build-folder] [size-MiB] [small-size-MiB]
# Builds a tree of mixed files (default 1024 MiB) under $TMPDIR, packs it with GNU tar (gzip) and
# zip, then unpacks each archive with GNU tar / unzip and with decompress_bench in the same run,
# reporting wall time and peak RSS (/usr/bin/time). A second, smaller tree (default 128 MiB)
# shows whether our peak RSS stays flat as the archive grows. Everything is removed at the end.
set -euo pipefail
build=${1:-build}
size=${2:-1024}
small=${3:-128}
bench=$(realpath "$build/bin/decompress_bench")
[ -x "$bench" ] || { echo "build the decompress_bench target first" >&2; exit 1; }
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-decompress-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

measure() {  # label command...
  local label=$1
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  read -r seconds rss_kib <"$work/time"
  printf '%-28s %8.2f s %10d KiB peak RSS\n' "$label" "$seconds" "$rss_kib"
  rm -rf "$work/out"
}

for mib in "$size" "$small"; do
  rm -rf "$work/src" && mkdir "$work/src"
  echo "== $mib MiB: $(python3 "$here/make_data.py" "$work/src" "$mib")"
  tar -czf "$work/data.tar.gz" -C "$work/src" .
  (cd "$work/src" && zip -qr "$work/data.zip" .)
  rm -rf "$work/src"
  ls -l "$work/data.tar.gz" "$work/data.zip" | awk '{print "   " $5 " bytes " $9}'
  if [ "$mib" = "$size" ]; then
    measure "GNU tar -xzf" tar -xzf "$work/data.tar.gz" -C "$work/out"
    measure "ours .tar.gz" "$bench" "$work/data.tar.gz" "$work/out"
    measure "unzip -q" unzip -q "$work/data.zip" -d "$work/out"
    measure "ours .zip" "$bench" "$work/data.zip" "$work/out"
  else
    measure "ours .tar.gz (small)" "$bench" "$work/data.tar.gz" "$work/out"
    measure "ours .zip (small)" "$bench" "$work/data.zip" "$work/out"
  fi
  rm -f "$work/data.tar.gz" "$work/data.zip"
done
