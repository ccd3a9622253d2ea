# Shared by the ops benchmarks; sourced, not run.

. "$(dirname "${BASH_SOURCE[0]}")/../common/alternated_rounds.sh"

# Runs the commands in the arrays `ours` and `peer` in alternated rounds (at
# least `runs` runs of each, page cache warm), then prints the medians, their
# ratio, the load and both peak RSS. `work` is a scratch folder; $1 names the
# case, $2 the peer.
alternate() {
  local name=$1 peer_name=$2
  local mo mp n
  read -r mo mp n <<<"$(alternated_rounds "$work/alternate-$name" $(((runs + 4) / 5)) ours "${ours[*]}" peer "${peer[*]}")"
  rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
  echo "$name $n runs (load $(cut -d' ' -f1 /proc/loadavg)): ours median $mo ms, $peer_name median $mp ms, ratio $(python3 -c "print('%.2f' % ($mo / $mp))")"
  echo "peak RSS: ours $(rss "${ours[@]}") KiB, $peer_name $(rss "${peer[@]}") KiB"
}

# A working copy at $2 holding one file of $1 MB of random bytes, committed
# by the probe `probe`, then 4 KiB rewritten in its middle.
make_info_tree() {
  local big_mb=$1 big=$2
  mkdir -p "$big"
  head -c $((big_mb * 1000 * 1000)) /dev/urandom > "$big/model.blend"
  "$probe" init "$big" >/dev/null
  python3 - "$big/model.blend" <<'PY'
import os, sys
with open(sys.argv[1], "r+b") as out:
    out.seek(os.path.getsize(sys.argv[1]) // 2)
    out.write(os.urandom(4096))
PY
}
