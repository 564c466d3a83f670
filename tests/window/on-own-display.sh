#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb picks a free display number itself), with
# the openbox window manager when --wm is given, and stops both afterwards.
#   on-own-display.sh [--wm] WIDTHxHEIGHT command [args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/waits.sh"

with_wm=0
if [ "${1:-}" = "--wm" ]; then with_wm=1; shift; fi
screen=$1; shift

work=$(mktemp -d)
xvfb_pid="" wm_pid=""
# How the servers end is not the command's result: under set -e a failed wait here would replace
# the exit status.
cleanup() {
  stop "$wm_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
stop() {  # <pid or empty>
  if [ -n "$1" ]; then kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; fi
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

# The display's number once Xvfb has written it, or the end of an Xvfb that could not start.
display_or_xvfb_gone() {
  [ -s "$work/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null
}
wait_until "$(hang_guard_ms 10000)" display_or_xvfb_gone || true
if [ ! -s "$work/display" ]; then
  echo "on-own-display: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
unset XAUTHORITY

if [ "$with_wm" = 1 ]; then
  command -v openbox >/dev/null || { echo "on-own-display: openbox is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  # A loaded machine can take many seconds to start it; the wait ends as soon as it is up.
  wm_is_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wm_is_up_or_gone() { wm_is_up || ! kill -0 "$wm_pid" 2>/dev/null; }
  started=$SECONDS
  wait_until "$(hang_guard_ms 120000)" wm_is_up_or_gone || true
  if ! wm_is_up; then
    echo "on-own-display: openbox did not start within $((SECONDS - started)) s; its log:" >&2
    cat "$work/openbox.log" >&2
    exit 1
  fi
fi

status=0
"$@" || status=$?
exit "$status"
