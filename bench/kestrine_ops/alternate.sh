# Shared by the ops benchmarks; sourced, not run.

# Runs the commands in the arrays `ours` and `peer` one after the other,
# `runs` times, after one warm-up of each (page cache warm), then prints the
# medians, their ratio, the load and both peak RSS. `work` is a scratch
# folder; $1 names the case, $2 the peer.
alternate() {
  local name=$1 peer_name=$2
  "${ours[@]}" >/dev/null; "${peer[@]}" >/dev/null
  now() { date +%s%N; }
  : >"$work/ours.txt"; : >"$work/peer.txt"
  for _ in $(seq 1 "$runs"); do
    t0=$(now); "${ours[@]}" >/dev/null; t1=$(now); "${peer[@]}" >/dev/null; t2=$(now)
    echo $(( (t1 - t0) / 1000 )) >>"$work/ours.txt"
    echo $(( (t2 - t1) / 1000 )) >>"$work/peer.txt"
  done
  rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
  python3 - "$work/ours.txt" "$work/peer.txt" "$(rss "${ours[@]}")" "$(rss "${peer[@]}")" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$name" "$peer_name" <<'PY'
import statistics, sys
ours = [int(x) for x in open(sys.argv[1])]
peer = [int(x) for x in open(sys.argv[2])]
mo, mp = statistics.median(ours), statistics.median(peer)
name, peer_name = sys.argv[6], sys.argv[7]
print(f"{name} {len(ours)} runs (load {sys.argv[5]}): ours median {mo/1000:.1f} ms, {peer_name} median {mp/1000:.1f} ms, ratio {mo/mp:.2f}")
print(f"peak RSS: ours {sys.argv[3]} KiB, {peer_name} {sys.argv[4]} KiB")
PY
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
