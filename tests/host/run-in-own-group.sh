#!/bin/bash
# Runs a host test in a process group of its own and, once it has ended (a crash included),
# ends every process still left in that group. A web-view helper ends by itself when its host
# dies, but not one that a test had stopped, nor anything else a crashed test started.
set -m
"$@" &
test_pid=$!
trap 'kill -TERM -- -$test_pid 2>/dev/null' INT TERM HUP

wait $test_pid
status=$?

kill -TERM -- -$test_pid 2>/dev/null
exit $status
