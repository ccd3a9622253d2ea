#!/usr/bin/env bash
# File info with hashing of one large file that differs from its stored
# version, against `b3sum` of the same file. Both are run as programs,
# alternated, page cache warm; medians, ratio and peak RSS.
#   bench/kestrine_ops/run_info.sh [build folder] [runs] [size in MB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-21}
big_mb=${3:-245}

cmake --build "$build" -j 4 --target kestrine_ops_probe >/dev/null
probe=$(realpath "$build/bin/kestrine_ops_probe")
. "$here/alternate.sh"
command -v b3sum >/dev/null || { echo "b3sum is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-info-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

big="$work/big"
make_info_tree "$big_mb" "$big"

ours=("$probe" info "$big" model.blend)
peer=(b3sum "$big/model.blend")
alternate info b3sum
