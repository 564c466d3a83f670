#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb picks a free display number itself), with
# the openbox window manager when --wm is given, and stops both afterwards.
#   on-own-display.sh [--wm] WIDTHxHEIGHT command [args...]
set -euo pipefail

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

for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "on-own-display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
unset XAUTHORITY

if [ "$with_wm" = 1 ]; then
  command -v openbox >/dev/null || { echo "on-own-display: openbox is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  # A loaded machine can take many seconds to start it; the loop ends as soon as it is up.
  started=$SECONDS
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    if ! kill -0 "$wm_pid" 2>/dev/null || [ $((SECONDS - started)) -ge 120 ]; then
      echo "on-own-display: openbox did not start within $((SECONDS - started)) s; its log:" >&2
      cat "$work/openbox.log" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

status=0
"$@" || status=$?
exit "$status"
