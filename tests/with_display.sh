#!/bin/bash
# Runs a command under its own virtual X display: Xvfb picks a free display number itself
# (-displayfd), so any number of GUI tests can start at once without racing for ":99" the
# way `xvfb-run -a` does. The server ends with the command; the command's status is ours.
# The server never resets (-noreset): a server that resets once its last client has gone drops
# the connections still in their set-up, so a program starting while the previous test's
# program (or its web processes) is leaving would fail to open the display.
# An Xvfb that ends before the command is reported on standard error (when, with its status
# and its log); with WITH_DISPLAY_LOG_DIR set, the X server's log is also kept there.
# Usage: with_display.sh <program> [args...]
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/with-display.XXXXXX") || exit 1
xvfb_pid=
watcher_pid=
cleanup() {
  if [ -n "$watcher_pid" ]; then
    kill "$watcher_pid" 2>/dev/null
    wait "$watcher_pid" 2>/dev/null
  fi
  if [ -n "$xvfb_pid" ]; then
    if kill -0 "$xvfb_pid" 2>/dev/null; then
      kill "$xvfb_pid" 2>/dev/null
      wait "$xvfb_pid" 2>/dev/null
    else
      wait "$xvfb_pid" 2>/dev/null
      echo "with_display: Xvfb (pid $xvfb_pid, display :${display:-?}) had ended before the command, status $?" >&2
      cat "$work/xvfb.log" >&2
    fi
  fi
  if [ -n "${WITH_DISPLAY_LOG_DIR:-}" ] && [ -d "${WITH_DISPLAY_LOG_DIR}" ]; then
    cp "$work/xvfb.log" "${WITH_DISPLAY_LOG_DIR}/xvfb-$$-${display:-none}.log" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the display number to the pipe once it accepts connections.
mkfifo "$work/displayfd" || exit 1
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

display=
if ! read -r -t 30 display <"$work/displayfd" || [ -z "$display" ]; then
  echo "with_display: Xvfb did not report a display within 30 s" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

# Tells the moment the server ends while the command still runs (the status comes at the end:
# only this shell can wait for it).
(
  while kill -0 "$xvfb_pid" 2>/dev/null; do sleep 0.2; done
  echo "with_display: Xvfb (pid $xvfb_pid, display :$display) ended while the command runs, at $(date +%T.%N)" >&2
) &
watcher_pid=$!

export DISPLAY=":$display"
unset WAYLAND_DISPLAY
"$@"
