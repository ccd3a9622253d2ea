#!/bin/bash
# Runs a command under its own virtual X display: Xvfb picks a free display number itself
# (-displayfd), so any number of GUI tests can start at once without racing for ":99" the
# way `xvfb-run -a` does. The server ends with the command; the command's status is ours.
# Usage: with_display.sh <program> [args...]
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/with-display.XXXXXX") || exit 1
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the display number to the pipe once it accepts connections.
mkfifo "$work/displayfd" || exit 1
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

display=
if ! read -r -t 30 display <"$work/displayfd" || [ -z "$display" ]; then
  echo "with_display: Xvfb did not report a display within 30 s" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$display"
unset WAYLAND_DISPLAY
"$@"
