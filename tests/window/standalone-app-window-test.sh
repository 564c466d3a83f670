#!/usr/bin/env bash
# The built standalone application's main window, seen from the X server under the openbox
# window manager (run through on-own-display.sh --wm): the native title bar with minimise,
# maximise and close, and none of JUCE's own title bar with its "Options" button. Keeps a
# screenshot in the artefact folder. The product page cannot load here (no network); the
# web view shows its error page, which does not matter.
#   standalone-app-window-test.sh <application binary> <artefact folder>
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/waits.sh"

app=$1
artefacts=$2
mkdir -p "$artefacts"

home=$(mktemp -d)
app_pid=""
failures=0

# The web view's child process outlives an application that is killed, so a run that could
# not close the window stops both by their ids.
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    local children
    children=$(pgrep -P "$app_pid" || true)
    kill "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    for child in $children; do kill "$child" 2>/dev/null; done
  fi
  rm -rf "$home"
}
trap cleanup EXIT

check() {
  local what=$1; shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

# The application window: visible, ours, and holding the web view's window.
find_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" --name '^Gorvel TESK$' 2>/dev/null); do
    if xwininfo -children -id "$w" 2>/dev/null | grep -qE '^ +[1-9][0-9]* child'; then
      echo "$w"
      return 0
    fi
  done
  return 1
}

# The window once it is there, or nothing once the application has ended.
window_or_app_gone() {
  window=$(find_window) || ! kill -0 "$app_pid" 2>/dev/null
}

quit_wait_ms=$(app_quit_wait_ms) || exit 1
echo "waits: window $(hang_guard_ms 60000) ms, quit $quit_wait_ms ms ($(usable_cores) cores, sanitizer build: ${GORVEL_SANITIZER_BUILD:-0})"

# Its settings file goes to the temporary home.
HOME="$home" "$app" >"$home/app.log" 2>&1 &
app_pid=$!

window=""
wait_until "$(hang_guard_ms 60000)" window_or_app_gone
if [ -z "$window" ]; then
  echo "FAILED: no application window appeared"
  tail -20 "$home/app.log"
  exit 1
fi

# Past the window fix-up (250 ms after the set-up), and time for the error page to show.
sleep_ms $((250 + $(hang_guard_ms 1750)))
window=$(find_window) || { echo "FAILED: the application window went away"; exit 1; }

hints=$(xprop -id "$window" _MOTIF_WM_HINTS | sed -n 's/.*= //p' | tr -d ' ')
IFS=, read -r _ functions decorations _ <<<"$hints"
frame=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')
IFS=, read -r _ _ frame_top _ <<<"$frame"
geometry=$(xwininfo -id "$window")
child_windows=$(xwininfo -children -id "$window" | grep -E '^ +0x[0-9a-f]+ ')

echo "window $window: _MOTIF_WM_HINTS $hints, _NET_FRAME_EXTENTS $frame"
echo "child windows:"; echo "$child_windows"

has_bits() { [ -n "$1" ] && [ $(( $1 & $2 )) -eq "$2" ]; }

# JUCE asks for the window manager's decorations only when the native title bar is on:
# title (0x08), minimise (0x20) and maximise (0x40); close (0x20), minimise (0x08) and
# maximise (0x10) among the functions. Without it, the decorations are 0.
check "the window asks for a native title bar with minimise and maximise buttons" has_bits "${decorations:-}" $((0x08 | 0x20 | 0x40))
check "the window allows minimise, maximise and close" has_bits "${functions:-}" $((0x08 | 0x10 | 0x20))
check "the window manager draws a title bar above it" test "${frame_top:-0}" -gt 0

# JUCE's own title bar, where the wrapper's "Options" button sits, would take the top of
# the window: the web view's window fills the whole window from its top-left corner instead.
width=$(sed -n 's/.*Width: //p' <<<"$geometry")
height=$(sed -n 's/.*Height: //p' <<<"$geometry")
check "no title bar of JUCE's own: the web view fills the window" grep -qE "  ${width}x${height}\+0\+0 " <<<"$child_windows"
check "the window is 1440 x 900" test "$width x $height" = "1440 x 900"

import -window root "$artefacts/standalone-window.png" && echo "screenshot: $artefacts/standalone-window.png"

# Closed as a user does (Alt+F4 asks openbox to close the focused window): the application
# saves its state and quits, and its web view process ends with it.
children=$(pgrep -P "$app_pid" || true)
xdotool windowactivate --sync "$window" >/dev/null 2>&1
xdotool key alt+F4
closed_at=$(now_ms)
app_has_quit() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_until "$quit_wait_ms" app_has_quit
check "closing the window quits the application" app_has_quit
echo "the application quit $(($(now_ms) - closed_at)) ms after Alt+F4 (allowed: $quit_wait_ms ms)"
left=$children
none_left() {
  left=$(for child in $left; do kill -0 "$child" 2>/dev/null && echo "$child"; done)
  [ -z "$left" ]
}
wait_until "$(hang_guard_ms 5000)" none_left
check "no process of the application is left" test -z "$left"
[ -n "$left" ] && ps -o pid,stat,etime,args -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')"
for child in $left; do kill "$child" 2>/dev/null; done

echo "$((7 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
