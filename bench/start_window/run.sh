#!/usr/bin/env bash
# Start → window drawn: the program against a bare WebKitGTK window loading the same page
# (the frontend's index.html), both under one virtual X display. Each is timed from spawn to its
# first page loaded: the program logs "[webview] window main finished loading its first page" on
# standard output, the bare window prints "loaded". The program starts in one prepared profile
# (a first start made it; every timed start is a user's next start) and is ended with SIGTERM.
# Alternated, ROUNDS rounds each, medians and their ratio (goal <= 1.1). BASELINE=<another build's
# vellumo> adds that program to the same alternation, in its own prepared profile. Each one's own
# process's CPU time to its first page (not its web processes') is shown too, medians: a loaded
# host moves it far less than the time.
# Usage: [BASELINE=path] bench/start_window/run.sh [build-dir] [rounds]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-7}"

cmake --build "$BUILD" --target vellumo bare_webkit_window >/dev/null
PROGRAM="$BUILD/bin/vellumo"
BARE="$BUILD/bin/bare_webkit_window"
[ -x "$BARE" ] || BARE="$BUILD/bench/start_window/bare_webkit_window"
PAGE="file://$ROOT/frontend/index.html"

WORK="$(mktemp -d -p "${BENCH_WORK_PARENT:-${TMPDIR:-/tmp}}")"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/tests/with_display.sh" python3 - "$PROGRAM" "$BARE" "$PAGE" "$WORK" "$ROUNDS" "${BASELINE:-}" <<'PY'
import os, select, signal, statistics, subprocess, sys, time

program, bare, page, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
baseline = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else None
def profile_in(work):
  return {
    "HOME": f"{work}/home", "XDG_DATA_HOME": f"{work}/data", "XDG_STATE_HOME": f"{work}/state",
    "XDG_CONFIG_HOME": f"{work}/config", "XDG_CACHE_HOME": f"{work}/cache", "XDG_RUNTIME_DIR": f"{work}/runtime",
    "VELLUMO_CREDENTIAL_BACKEND": "file", "VELLUMO_BLENDER_SEARCH_PATH": "",
    "VELLUMO_BLENDER_SYSTEM_PREFIX": f"{work}/system", "VELLUMO_BLENDER_PROCESS_SCOPE": work,
  }
profile = profile_in(work)
baseline_profile = profile_in(f"{work}/baseline")
for folder in list(profile.values()) + list(baseline_profile.values()):
    if folder.startswith(work):
        os.makedirs(folder, mode=0o700, exist_ok=True)

def cpu_ms(pid):
    # The CPU time of the process's threads so far (scheduler statistics, nanoseconds): less
    # moved by other load on the host than the time to the first page.
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stats:
                total += int(stats.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e6

cpu = {}
def timed(argv, env, marker, end_signal):
    started = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    seen = None
    pending = b""
    deadline = started + 60
    while seen is None and time.monotonic() < deadline:
        ready, _, _ = select.select([child.stdout], [], [], 1.0)
        if not ready:
            if child.poll() is not None:
                break
            continue
        chunk = os.read(child.stdout.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        if marker in pending:
            seen = time.monotonic() - started
            cpu.setdefault(argv[0], []).append(cpu_ms(child.pid))
        pending = pending[-4096:]
    if child.poll() is None:
        os.killpg(child.pid, end_signal)
    try:
        child.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    try:
        os.killpg(child.pid, signal.SIGKILL)  # the web processes it started
    except ProcessLookupError:
        pass
    if seen is None:
        sys.exit(f"run.sh: {argv[0]} never reported its first page")
    return seen * 1000.0

env_program = dict(os.environ, **profile)
env_bare = dict(os.environ, HOME=f"{work}/bare-home", XDG_CACHE_HOME=f"{work}/bare-cache")
ours_marker = b"window main finished loading its first page"
timed([program], env_program, ours_marker, signal.SIGTERM)  # the first start makes the profile
timed([bare, page], env_bare, b"loaded", signal.SIGTERM)
env_baseline = dict(os.environ, **baseline_profile)
if baseline:
    timed([baseline], env_baseline, ours_marker, signal.SIGTERM)
ours, peer, base = [], [], []
for _ in range(rounds):
    ours.append(timed([program], env_program, ours_marker, signal.SIGTERM))
    peer.append(timed([bare, page], env_bare, b"loaded", signal.SIGTERM))
    if baseline:
        base.append(timed([baseline], env_baseline, ours_marker, signal.SIGTERM))
o, p = statistics.median(ours), statistics.median(peer)
print(f"start to first page, {rounds} rounds alternated (ms)")
print(f"  bare WebKitGTK window: median {p:.1f}  all {' '.join(f'{x:.0f}' for x in peer)}")
print(f"  vellumo:               median {o:.1f}  all {' '.join(f'{x:.0f}' for x in ours)}")
if base:
    b = statistics.median(base)
    print(f"  baseline vellumo:      median {b:.1f}  all {' '.join(f'{x:.0f}' for x in base)}")
    print(f"  ratio baseline / bare: {b / p:.2f}")
print(f"  ratio vellumo / bare: {o / p:.2f} (goal <= 1.10)")
# Each program's own process (not its web processes), from spawn to its first page.
cpu_p, cpu_o = statistics.median(cpu[bare][1:]), statistics.median(cpu[program][1:])
print(f"  CPU of the process to its first page (ms): bare {cpu_p:.1f}, vellumo {cpu_o:.1f}"
      + (f", baseline {statistics.median(cpu[baseline][1:]):.1f}" if baseline else "") + f"; ratio {cpu_o / cpu_p:.2f}")
PY
