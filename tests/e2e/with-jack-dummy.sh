#!/usr/bin/env bash
# Runs a command with a JACK server of its own on jackd2's dummy driver (48 kHz, 256-sample
# periods), so audio blocks run without sound hardware. The server gets a name of its own,
# passed on in JACK_DEFAULT_SERVER, and is stopped afterwards.
#   with-jack-dummy.sh command [args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/waits.sh"

command -v jackd >/dev/null || { echo "with-jack-dummy: jackd is not installed (Debian package jackd2)" >&2; exit 1; }

export JACK_DEFAULT_SERVER="gorvel-e2e-$$"
export JACK_NO_AUDIO_RESERVATION=1

log=$(mktemp)
jackd_pid=""
# How the server ends is not the command's result: under set -e a failed wait here would replace
# the exit status.
cleanup() {
  if [ -n "$jackd_pid" ]; then kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT

# SIGPIPE ignored (which exec keeps): jackd writes to the socket of a client that a test killed,
# and a jackd that SIGPIPE ends leaves its entry in JACK's server registry; after a few of those
# no JACK server starts on the machine any more ("Too many servers already active").
(trap '' PIPE; exec jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256) >"$log" 2>&1 &
jackd_pid=$!

if ! jack_wait -s "$JACK_DEFAULT_SERVER" -w -t "$(hang_guard_s 10)" >/dev/null 2>&1; then
  echo "with-jack-dummy: the JACK server did not start" >&2
  cat "$log" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
